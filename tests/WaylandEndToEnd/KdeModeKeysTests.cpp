// The real application on a headless KWin (the session: KdeSession.h): the rows of
// the modes whose keys KDE's own shortcut service gives, as an English user
// reads them.
#include "tests/WaylandEndToEnd/KdeSession.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {
// Another key given to one of our actions from outside, as System Settings' Apply
// gives one through the service (setForeignShortcut).
bool giveOurActionKey(const char *action, const char *name, int key)
{
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("org.kde.kglobalaccel"),
                 QStringLiteral("--object-path"), QStringLiteral("/kglobalaccel"), QStringLiteral("--method"),
                 QStringLiteral("org.kde.KGlobalAccel.setForeignShortcut"),
                 QStringLiteral("['com.brintovale.Brintovale', '%1', 'Brintovale', '%2']").arg(QLatin1String(action), QLatin1String(name)),
                 QStringLiteral("[%1]").arg(key)});
    return gdbus.waitForFinished(10000) && gdbus.exitCode() == 0;
}
} // namespace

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
    auto setTranslateKey = [](int key) { return giveOurActionKey("translate", "Translate", key); };
    ASSERT_TRUE(setTranslateKey(int(Qt::MetaModifier | Qt::ShiftModifier) | Qt::Key_T));
    EXPECT_TRUE(holds(line, QStringLiteral("(Meta+Shift+T)"))) << ui("text", line).toStdString();
    EXPECT_TRUE(setTranslateKey(int(Qt::MetaModifier | Qt::ShiftModifier) | Qt::Key_Space));
    EXPECT_EQ(quitWithSigterm(), 0);
}

// The registration gives the service our proposals as the actions' defaults (what
// System Settings' "Defaults" restores), and a key System Settings gives the
// dictation action (its Apply is setForeignShortcut) reads at once in the voice
// page's keys row and the General page's shortcuts row, without a restart.
TEST_F(KdeEndToEnd, TheDefaultsAreRecordedAndADictationKeyChangedInSystemSettingsReadsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},
                        "com.brintovale.appLanguage": {"type": "string", "value": "en"}})"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("KDE shortcut service state=bound dictate=Meta+Space"), kStateMs))
        << app.logText().toStdString();
    // The service's own file, as KWin (started in the test's environment) writes it:
    // "action=active keys,default keys,name" under the component's group.
    const QString file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/kglobalshortcutsrc");
    auto entry = [&](const QString &action) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return QStringList();
        bool ours = false;
        for (const QByteArray &raw : f.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.startsWith(QLatin1Char('[')))
                ours = line == QStringLiteral("[com.brintovale.Brintovale]");
            else if (ours && line.startsWith(action + QLatin1Char('=')))
                return line.mid(action.size() + 1).split(QLatin1Char(','));
        }
        return QStringList();
    };
    EXPECT_TRUE(waitUntil([&] { return entry(QStringLiteral("dictate")).value(1) == QLatin1String("Meta+Space"); }, kStateMs))
        << file.toStdString() << ": dictate=" << entry(QStringLiteral("dictate")).join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(entry(QStringLiteral("cancel")).value(1), QStringLiteral("Shift+Esc"));

    auto setDictationKey = [](int key) { return giveOurActionKey("dictate", "Voice input", key); };
    ASSERT_TRUE(press(QStringLiteral("Voice Input / Translation")));
    const QString keysRow = QStringLiteral("*Keys the desktop bound*");
    ASSERT_TRUE(holds(keysRow, QStringLiteral("Voice input Meta+Space,"))) << ui("text", keysRow).toStdString();
    ASSERT_TRUE(setDictationKey(int(Qt::MetaModifier) | Qt::Key_F9));
    EXPECT_TRUE(holds(keysRow, QStringLiteral("Voice input Meta+F9,"))) << ui("text", keysRow).toStdString();
    ASSERT_TRUE(press(QStringLiteral("General")));
    EXPECT_TRUE(waitUntil([&] {
        return ui("descriptions", QStringLiteral("Global shortcuts")).contains(QStringLiteral("shortcut service (Meta+F9)"));
    }, kStateMs)) << ui("descriptions", QStringLiteral("Global shortcuts")).toStdString();
    EXPECT_TRUE(setDictationKey(int(Qt::MetaModifier) | Qt::Key_Space));
    EXPECT_EQ(quitWithSigterm(), 0);
}
