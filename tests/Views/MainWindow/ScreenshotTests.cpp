/*
 * Walks one harness window through five sidebar pages and compares a grab of each with a reference
 * picture. The outer loops set appearance and language through the settings, and shootPages
 * selects the pages and grabs them. System theme, motion and window size are pinned first, because
 * they would otherwise change the pixels. The shared WindowEnvironment is put back at the end, and
 * a run at scale 1 then asks for the one at double scale.
 */
#include <gtest/gtest.h>

#include "Models/InterfacePreferences.h"
#include "Views/Common/WindowEnvironment.h"
#include "tests/Support/ScreenshotCompare.h"
#include "WindowHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QProcess>

using namespace brintovale;
using namespace brintovale::test;

// Every page of the windows in Chinese and English, light and dark, at the default
// size (the light ones also at 2x), and in English (the longer texts) at the
// smallest size the window allows, compared with the committed references
// (BRINTOVALE_UPDATE_REFERENCES=1 writes them).
TEST(Screenshots, PagesInBothLanguagesMatchTheirReferences)
{
    WindowHarness h;
    WindowEnvironment::shared().setSystemDarkForTesting(false);
    h.settings.interface->setAppearance(AppAppearance::light);
    WindowEnvironment::shared().setReduceMotion(true); // the copy label's logos stand still
    h.show();
    h.view()->resize(1080, 760); // the offscreen screen is smaller than the window
    drainEvents();
    const struct {
        SidebarItem item;
        const char *name;
    } pages[] = {{SidebarItem::general, "general"},
                 {SidebarItem::dictateTranslate, "recording"},
                 {SidebarItem::storage, "storage"},
                 {SidebarItem::aiMCP, "ai-agent"},
                 {SidebarItem::vocabulary, "not-available"}};
    const QString references = referenceDir("tests/Views/MainWindow");
    // A picture's name joins its parts: page general, language zh, suffix -dark and scale 1 give
    // general-zh-dark@1x.
    const auto shootPages = [&](const char *language, const QString &suffix) {
        h.settings.interface->setAppLanguage(QString::fromLatin1(language));
        for (const auto &page : pages) {
            h.select(page.item);
            // The storage page is still loading its figures when it opens, so the grab waits for
            // them. A failed ASSERT here leaves this lambda, not the whole test.
            if (page.item == SidebarItem::storage) {
                auto *vm = qobject_cast<GeneralPreferencesViewModel *>(h.vm->pageContext());
                ASSERT_TRUE(vm && waitUntil([vm] { return !vm->isLoadingAudioStorage(); }));
            }
            QImage shot;
            EXPECT_TRUE(drawnMatchesReference([&] { return shot = h.view()->grabWindow(); }, references,
                                              QStringLiteral("%1-%2%3@%4x")
                                                  .arg(QString::fromLatin1(page.name), QString::fromLatin1(language), suffix)
                                                  .arg(screenshotScale())));
            // The grab is measured in device pixels: a view 1080 wide gives a picture 2160 wide at
            // scale 2.
            EXPECT_EQ(shot.width(), h.view()->width() * screenshotScale());
        }
    };
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        // Scale 1 thus takes 20 pictures in this loop and scale 2 takes 10, the light ones.
        if (appearance == AppAppearance::dark && screenshotScale() == 2)
            continue;
        h.settings.interface->setAppearance(appearance);
        const QString suffix = appearance == AppAppearance::dark ? QStringLiteral("-dark") : QString();
        for (const char *language : {"zh", "en"})
            shootPages(language, suffix);
    }
    // The loop can end in dark, and the -minimum names carry no appearance, so those shots need
    // light again.
    h.settings.interface->setAppearance(AppAppearance::light);
    if (screenshotScale() == 1) {
        const QSize minimum = h.view()->minimumSize();
        h.view()->resize(minimum);
        drainEvents();
        shootPages("en", QStringLiteral("-minimum"));
        h.view()->resize(1080, 760);
    }
    h.settings.interface->setAppLanguage(QStringLiteral("zh"));
    WindowEnvironment::shared().setSystemDarkForTesting(std::nullopt);
    WindowEnvironment::shared().setReduceMotion(false);
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();

    if (screenshotScale() == 1) {
        EXPECT_TRUE(rerunAtDoubleScale());
    }
}
