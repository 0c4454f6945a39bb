#include <gtest/gtest.h>

#include "Models/InterfacePreferences.h"
#include "Views/Common/WindowEnvironment.h"
#include "WindowHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QProcess>

using namespace brintovale;
using namespace brintovale::test;

namespace {
// The scale of this run: the outer run is 1×, it starts itself once more at 2×.
int scale() { return qEnvironmentVariableIntValue("BRINTOVALE_SCREENSHOT_SCALE") == 2 ? 2 : 1; }

QString referenceDir() { return QStringLiteral(BRINTOVALE_SOURCE_DIR "/tests/Views/MainWindow/references"); }

// Same size, and at most 1.5 % of the pixels differ by more than a small amount
// (font hinting and antialiasing vary a little between runs).
::testing::AssertionResult matchesReference(const QImage &shot, const QString &name)
{
    const QString path = referenceDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    if (qEnvironmentVariableIntValue("BRINTOVALE_UPDATE_REFERENCES") == 1) {
        QDir().mkpath(referenceDir());
        shot.save(path);
        return ::testing::AssertionSuccess();
    }
    const QImage ref(path);
    if (ref.isNull())
        return ::testing::AssertionFailure() << "no reference " << path.toStdString();
    const QImage a = shot.convertToFormat(QImage::Format_RGB32);
    const QImage b = ref.convertToFormat(QImage::Format_RGB32);
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << name.toStdString() << ": size " << a.width() << "x" << a.height()
                                             << " vs " << b.width() << "x" << b.height();
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb *pa = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const QRgb *pb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (qAbs(qRed(pa[x]) - qRed(pb[x])) > 40 || qAbs(qGreen(pa[x]) - qGreen(pb[x])) > 40 ||
                qAbs(qBlue(pa[x]) - qBlue(pb[x])) > 40)
                ++differing;
    }
    const double share = double(differing) / (double(a.width()) * a.height());
    if (share > 0.015) {
        const QString out = QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral("-actual.png");
        shot.save(out);
        return ::testing::AssertionFailure() << name.toStdString() << ": " << share * 100 << "% of pixels differ; "
                                             << "actual image in " << out.toStdString();
    }
    return ::testing::AssertionSuccess();
}
} // namespace

// Every page of the windows in Chinese and English, at 1× and 2×, compared with the
// committed references (BRINTOVALE_UPDATE_REFERENCES=1 writes them).
TEST(Screenshots, PagesInBothLanguagesMatchTheirReferences)
{
    WindowHarness h;
    WindowEnvironment::shared().setSystemDarkForTesting(false);
    h.settings.interface->setAppearance(AppAppearance::light);
    h.show();
    h.view()->resize(1080, 760); // the offscreen screen is smaller than the window
    drainEvents();
    const struct {
        SidebarItem item;
        const char *name;
    } pages[] = {{SidebarItem::general, "general"},
                 {SidebarItem::dictateTranslate, "recording"},
                 {SidebarItem::storage, "storage"},
                 {SidebarItem::vocabulary, "not-available"}};
    for (const char *language : {"zh", "en"}) {
        h.settings.interface->setAppLanguage(QString::fromLatin1(language));
        for (const auto &page : pages) {
            h.select(page.item);
            if (page.item == SidebarItem::storage) {
                auto *vm = qobject_cast<GeneralPreferencesViewModel *>(h.vm->pageContext());
                ASSERT_TRUE(vm && waitUntil([vm] { return !vm->isLoadingAudioStorage(); }));
            }
            QTest::qWait(50);
            const QImage shot = h.view()->grabWindow();
            EXPECT_EQ(shot.width(), 1080 * scale());
            EXPECT_TRUE(matchesReference(
                shot, QStringLiteral("%1-%2@%3x").arg(QString::fromLatin1(page.name), QString::fromLatin1(language)).arg(scale())));
        }
    }
    h.settings.interface->setAppLanguage(QStringLiteral("zh"));
    WindowEnvironment::shared().setSystemDarkForTesting(std::nullopt);
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();

    if (scale() == 1) {
        // The same pages at 2×, in a run of their own (the scale is fixed when Qt starts).
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BRINTOVALE_SCREENSHOT_SCALE"), QStringLiteral("2"));
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=Screenshots.PagesInBothLanguagesMatchTheirReferences")});
        ASSERT_TRUE(child.waitForFinished(240000));
        EXPECT_EQ(child.exitCode(), 0) << "the 2x run failed";
    }
}
