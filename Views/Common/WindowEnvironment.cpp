#include "Views/Common/WindowEnvironment.h"

#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/Settings.h"
#include "Views/Common/AccessibilityPropertiesGuard.h"
#include "Views/Common/DrawnTextAccessibility.h"
#include "Views/Common/AppSymbols.h"
#include "Views/Common/ButtonKeyActivation.h"
#include "Views/Common/FocusScrolling.h"
#include "Views/Common/SecretFieldAccessibility.h"
#include "Views/Common/SheetName.h"
#include "Views/Common/NavigationMotionGlyph.h"
#include "Views/Common/PreferencesStyle.h"
#include "Views/Common/StorageLocations.h"

#include <QEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QQmlEngine>
#include <QUrl>
#include <QUrlQuery>

namespace brintovale {

QSize sizeOnScreen(QSize designed, const QScreen *screen, QSize floor)
{
    if (!screen || QGuiApplication::platformName() == QLatin1String("offscreen"))
        return designed;
    return designed.boundedTo((screen->availableGeometry().size() - kWindowFrameAllowance).expandedTo(floor));
}

namespace {
InterfacePreferences *interface()
{
    Settings *settings = Settings::existing();
    return settings ? settings->interface.get() : nullptr;
}

void installWindowResources()
{
    static const bool installed = [] {
        AppSymbols::resourceFolder(); // the resources of this library
        NavigationMotionGlyph::loadResources();
        return true;
    }();
    Q_UNUSED(installed);
}
} // namespace

WindowEnvironment &WindowEnvironment::shared()
{
    static WindowEnvironment *env = new WindowEnvironment;
    return *env;
}

WindowEnvironment::WindowEnvironment()
{
    installWindowResources();
    m_reduceMotion = qEnvironmentVariableIntValue("BRINTOVALE_REDUCE_MOTION") == 1;
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        m_desktopPalette = QGuiApplication::palette();
        connect(this, &WindowEnvironment::appearanceChanged, this, &WindowEnvironment::applyPalette);
    }
    attachToSettings();
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        ButtonKeyActivation::install();
        FocusScrolling::install();
    }
    applyPalette();
}

void WindowEnvironment::applyPalette()
{
    if (!m_desktopPalette)
        return;
    const bool wanted = dark();
    const bool desktopDark = m_desktopPalette->color(QPalette::Window).lightness() < 128;
    const QPalette target = wanted == desktopDark ? *m_desktopPalette : PreferencesStyle::qtPalette(wanted);
    if (QGuiApplication::palette() == target)
        return;
    m_applyingPalette = true;
    QGuiApplication::setPalette(target);
    m_applyingPalette = false;
}

QString WindowEnvironment::language() const
{
    InterfacePreferences *prefs = interface();
    return prefs ? prefs->appLanguage() : L10n::language();
}

void WindowEnvironment::attachToSettings()
{
    InterfacePreferences *prefs = interface();
    if (prefs == m_attached)
        return;
    for (const QMetaObject::Connection &c : m_connections)
        disconnect(c);
    m_connections.clear();
    m_attached = prefs;
    if (!prefs)
        return;
    m_connections << connect(prefs, &InterfacePreferences::appLanguageChanged, this, &WindowEnvironment::languageChanged)
                  << connect(prefs, &InterfacePreferences::appearanceChanged, this, &WindowEnvironment::appearanceChanged);
    Q_EMIT languageChanged();
    Q_EMIT appearanceChanged();
}

bool WindowEnvironment::eventFilter(QObject *watched, QEvent *event)
{
    // The desktop's palette decides the "system" appearance.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange
        && !m_applyingPalette) {
        // A change of the desktop's own palette while it is the one in use.
        if (m_desktopPalette && QGuiApplication::palette() != PreferencesStyle::qtPalette(true)
            && QGuiApplication::palette() != PreferencesStyle::qtPalette(false))
            m_desktopPalette = QGuiApplication::palette();
        Q_EMIT appearanceChanged();
    }
    return QObject::eventFilter(watched, event);
}

bool WindowEnvironment::english() const { return L10n::isEnglish(language()); }

QString WindowEnvironment::appearance() const
{
    InterfacePreferences *prefs = interface();
    return prefs ? prefs->appearanceRaw() : QString();
}

bool WindowEnvironment::systemDark() const
{
    if (m_systemDarkOverride)
        return *m_systemDarkOverride;
    const QPalette desktop = m_desktopPalette ? *m_desktopPalette : QGuiApplication::palette();
    return desktop.color(QPalette::Window).lightness() < 128;
}

bool WindowEnvironment::dark() const
{
    InterfacePreferences *prefs = interface();
    if (!prefs)
        return systemDark();
    switch (prefs->appearance()) {
    case AppAppearance::light: return false;
    case AppAppearance::dark: return true;
    case AppAppearance::system: break;
    }
    return systemDark();
}

QVariantMap WindowEnvironment::palette() const { return PreferencesStyle::palette(dark()); }

void WindowEnvironment::setTrayAvailable(bool value)
{
    if (m_trayAvailable == value)
        return;
    m_trayAvailable = value;
    Q_EMIT trayAvailableChanged();
}

void WindowEnvironment::setReduceMotion(bool value)
{
    if (m_reduceMotion == value)
        return;
    m_reduceMotion = value;
    Q_EMIT reduceMotionChanged();
}

void WindowEnvironment::setSystemDarkForTesting(std::optional<bool> dark)
{
    m_systemDarkOverride = dark;
    Q_EMIT appearanceChanged();
}

QString WindowEnvironment::render(const QString &key, const QStringList &args, const QString &lang) const
{
    return L10n::render(key, args, lang);
}

QString WindowEnvironment::text(const QString &display, const QString &key, const QString &lang) const
{
    if (!L10n::isEnglish(lang))
        return display;
    const QString entry = L10n::translated(key, lang);
    return entry == key ? display : entry;
}

QString WindowEnvironment::iconSource(const QString &name, const QColor &color) const
{
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("c"), color.name(QColor::HexRgb).mid(1));
    if (color.alphaF() < 1.0)
        q.addQueryItem(QStringLiteral("a"), QString::number(color.alphaF(), 'f', 3));
    return QStringLiteral("image://appsymbols/") + QString::fromLatin1(QUrl::toPercentEncoding(name)) +
           QLatin1Char('?') + q.toString();
}

QString WindowEnvironment::iconAccessibleName(const QString &name) const
{
    return AppSymbols::resolve(name).accessibleName;
}

void WindowEnvironment::keepSecretFromAssistiveTools(QObject *field) const { SecretFieldAccessibility::adopt(field); }

void WindowEnvironment::install(QQmlEngine &engine)
{
    installWindowResources();
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        SecretFieldAccessibility::install();
        AccessibilityPropertiesGuard::install();
        DrawnTextAccessibility::install();
    }
    shared().attachToSettings();
    StorageLocations::shared().attachToSettings();
    engine.addImportPath(QStringLiteral("qrc:/"));
    static const bool registered = [] {
        qmlRegisterSingletonType<WindowEnvironment>("Brintovale.Environment", 1, 0, "Env",
                                                    [](QQmlEngine *, QJSEngine *) -> QObject * {
                                                        QObject *env = &WindowEnvironment::shared();
                                                        QQmlEngine::setObjectOwnership(env, QQmlEngine::CppOwnership);
                                                        return env;
                                                    });
        qmlRegisterType<NavigationMotionGlyphItem>("Brintovale.Environment", 1, 0, "NavigationMotionGlyph");
        qmlRegisterType<SheetName>("Brintovale.Environment", 1, 0, "SheetName");
        qmlRegisterSingletonType<StorageLocations>("Brintovale.Environment", 1, 0, "Locations",
                                                   [](QQmlEngine *, QJSEngine *) -> QObject * {
                                                       QObject *l = &StorageLocations::shared();
                                                       QQmlEngine::setObjectOwnership(l, QQmlEngine::CppOwnership);
                                                       return l;
                                                   });
        return true;
    }();
    Q_UNUSED(registered);
    if (!engine.imageProvider(QStringLiteral("appsymbols")))
        engine.addImageProvider(QStringLiteral("appsymbols"), new AppSymbolsImageProvider);
}

AppSymbolsImageProvider::AppSymbolsImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage AppSymbolsImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const qsizetype q = id.indexOf(QLatin1Char('?'));
    const QString name = QUrl::fromPercentEncoding(id.left(q < 0 ? id.size() : q).toUtf8());
    QColor color(Qt::black);
    if (q >= 0) {
        const QUrlQuery query(id.mid(q + 1));
        color = QColor(QLatin1Char('#') + query.queryItemValue(QStringLiteral("c")));
        if (query.hasQueryItem(QStringLiteral("a")))
            color.setAlphaF(query.queryItemValue(QStringLiteral("a")).toDouble());
    }
    const int edge = requestedSize.isValid() ? qMax(requestedSize.width(), requestedSize.height()) : 24;
    QImage img = AppSymbols::image(name, edge, color);
    if (size)
        *size = img.size();
    return img;
}

} // namespace brintovale
