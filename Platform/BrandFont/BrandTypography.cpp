#include "Platform/BrandFont/BrandTypography.h"

#include <QFontDatabase>
#include <QStringList>
#include <mutex>

// The font files live in this library's resources; a static library's resources
// are registered explicitly.
static void registerBrandFontResources() { Q_INIT_RESOURCE(brand_fonts); }

namespace brintovale::BrandTypography {

namespace {
bool registration()
{
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        registerBrandFontResources();
        for (const char *name : {"Outfit-Regular", "Outfit-SemiBold", "Outfit-Bold"})
            if (QFontDatabase::addApplicationFont(QStringLiteral(":/BrandFonts/%1.ttf").arg(QLatin1String(name))) >= 0)
                registered = true;
    });
    return registered;
}
} // namespace

QFont brandFont(qreal pointSize)
{
    registration();
    QFont font(QStringLiteral("Outfit"));
    font.setPointSizeF(pointSize);
    return font;
}

bool isRegistered() { return registration(); }

void releaseUnusedFontEngines()
{
    static const bool resources = [] {
        registerBrandFontResources();
        return true;
    }();
    Q_UNUSED(resources);
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/BrandFonts/Outfit-Regular.ttf"));
    if (id >= 0)
        QFontDatabase::removeApplicationFont(id);
    // The list of families is built again now rather than by the next text laid out.
    (void)QFontDatabase::families();
}

} // namespace brintovale::BrandTypography
