// The real application on a headless KWin (the session: KdeSession.h): the rows of
// the modes whose keys KDE's own shortcut service gives, as an English user
// reads them.
#include "tests/WaylandEndToEnd/KdeSession.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

// The desktop bound Meta+Alt+Space for the assistant and Meta+Shift+Space for
// translating. The shortcut rows keep showing the application's own keys, which
// nothing reads on this desktop, so under each row the user reads the key the
// desktop gives the mode and where to change it, never only "click to edit".
TEST_F(KdeEndToEnd, TheAssistantAndTranslateRowsNameTheKeysTheDesktopBoundForThem)
{
    ASSERT_NO_FATAL_FAILURE(start(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},
                        "com.brintovale.appLanguage": {"type": "string", "value": "en"}})"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("KDE shortcut service state=bound dictate=Meta+Space translate=Meta+Shift+Space "
                                              "askAnything=Meta+Alt+Space"),
                               kStateMs))
        << app.logText().toStdString();

    ASSERT_TRUE(press(QStringLiteral("AI Assistant"))) << "no AI Assistant page in the sidebar";
    const QString hint = QStringLiteral("Click a shortcut to edit it.*");
    EXPECT_TRUE(holds(hint, QStringLiteral("This mode's key comes from KDE's global shortcut service (Meta+Alt+Space)")))
        << ui("text", hint).toStdString();
    EXPECT_TRUE(ui("text", hint).contains(QStringLiteral("System Settings → Shortcuts → Brintovale → \"AI Assistant\"")))
        << ui("text", hint).toStdString();

    ASSERT_TRUE(press(QStringLiteral("Voice Input / Translation")));
    const QString line = QStringLiteral("This mode's key comes from*");
    EXPECT_TRUE(holds(line, QStringLiteral("(Meta+Shift+Space)"))) << ui("text", line).toStdString();
    EXPECT_TRUE(ui("text", line).contains(QStringLiteral("\"Translate\""))) << ui("text", line).toStdString();

    // Another key given to the action from outside, as System Settings gives one through the
    // service: the row follows at once.
    auto setTranslateKey = [](int key) {
        QProcess gdbus;
        gdbus.start(QStringLiteral("gdbus"),
                    {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("org.kde.kglobalaccel"),
                     QStringLiteral("--object-path"), QStringLiteral("/kglobalaccel"), QStringLiteral("--method"),
                     QStringLiteral("org.kde.KGlobalAccel.setForeignShortcut"),
                     QStringLiteral("['com.brintovale.Brintovale', 'translate', 'Brintovale', 'Translate']"),
                     QStringLiteral("[%1]").arg(key)});
        return gdbus.waitForFinished(10000) && gdbus.exitCode() == 0;
    };
    ASSERT_TRUE(setTranslateKey(int(Qt::MetaModifier | Qt::ShiftModifier) | Qt::Key_T));
    EXPECT_TRUE(holds(line, QStringLiteral("(Meta+Shift+T)"))) << ui("text", line).toStdString();
    EXPECT_TRUE(setTranslateKey(int(Qt::MetaModifier | Qt::ShiftModifier) | Qt::Key_Space));
    EXPECT_EQ(quitWithSigterm(), 0);
}
