#include <gtest/gtest.h>

#include "Models/InterfacePreferences.h"
#include "Views/Common/WindowEnvironment.h"
#include "ScreenshotCompare.h"
#include "WindowHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QProcess>

using namespace brintovale;
using namespace brintovale::test;

// Every page of the windows in Chinese and English, at 1× and 2×, compared with the
// committed references (BRINTOVALE_UPDATE_REFERENCES=1 writes them).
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
            EXPECT_EQ(shot.width(), 1080 * screenshotScale());
            EXPECT_TRUE(matchesReference(
                shot, QStringLiteral("%1-%2@%3x").arg(QString::fromLatin1(page.name), QString::fromLatin1(language)).arg(screenshotScale())));
        }
    }
    h.settings.interface->setAppLanguage(QStringLiteral("zh"));
    WindowEnvironment::shared().setSystemDarkForTesting(std::nullopt);
    WindowEnvironment::shared().setReduceMotion(false);
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();

    if (screenshotScale() == 1) {
        EXPECT_TRUE(rerunAtDoubleScale());
    }
}
