// The real application on a headless KWin (the session: KdeSession.h): the rows of
// the modes whose keys the desktop's shortcuts portal gives, as an English user
// reads them.
#include "tests/WaylandEndToEnd/KdeSession.h"

#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

// The desktop bound Alt with Right Ctrl for the assistant and Shift with it for
// translating. The shortcut rows keep showing the application's own keys, which
// nothing reads on this desktop, so under each row the user reads the key the
// desktop gives the mode and where to change it, never only "click to edit".
TEST_F(KdeEndToEnd, TheAssistantAndTranslateRowsNameTheKeysTheDesktopBoundForThem)
{
    ASSERT_NO_FATAL_FAILURE(start(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},
                        "com.brintovale.appLanguage": {"type": "string", "value": "en"}})"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound dictate=Control_R translate=SHIFT+Control_R "
                                              "askAnything=ALT+Control_R"),
                               kStateMs))
        << app.logText().toStdString();

    ASSERT_TRUE(press(QStringLiteral("AI Assistant"))) << "no AI Assistant page in the sidebar";
    const QString hint = QStringLiteral("Click a shortcut to edit it.*");
    EXPECT_TRUE(holds(hint, QStringLiteral("This mode's key comes from the desktop's global shortcuts portal (ALT+Control_R)")))
        << ui("text", hint).toStdString();
    EXPECT_TRUE(ui("text", hint).contains(QStringLiteral("\"AI Assistant\"")) && ui("text", hint).contains(QStringLiteral(
                    "In KDE Plasma: System Settings → Shortcuts → Brintovale.")))
        << ui("text", hint).toStdString();

    ASSERT_TRUE(press(QStringLiteral("Voice Input / Translation")));
    const QString line = QStringLiteral("This mode's key comes from*");
    EXPECT_TRUE(holds(line, QStringLiteral("(SHIFT+Control_R)"))) << ui("text", line).toStdString();
    EXPECT_TRUE(ui("text", line).contains(QStringLiteral("\"Translate\""))) << ui("text", line).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}
