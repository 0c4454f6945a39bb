// The real application on a headless KWin: the keys KWin's own shortcut service
// binds, pressed on KWin's seat, and the dictation command, into a GTK entry
// (the session: KdeSession.h).
#include "tests/WaylandEndToEnd/KdeSession.h"

#include <QDBusMessage>
#include <QElapsedTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {
const QString kBound = QStringLiteral("KDE shortcut service state=bound dictate=Meta+Space translate=Meta+Shift+Space "
                                      "askAnything=Meta+Alt+Space cancel=Shift+Esc");
const QString kComponent = QStringLiteral("com.brintovale.Brintovale");

// A call on KWin's shortcut service; its answer, or an error message.
QDBusMessage kglobalaccel(const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.kglobalaccel"), QStringLiteral("/kglobalaccel"),
                                                       QStringLiteral("org.kde.KGlobalAccel"), method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
}

// Whether the service holds our component active (its keys taken from the other programs).
::testing::AssertionResult ourComponentActive()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.kglobalaccel"),
                                                       QStringLiteral("/component/com_brintovale_Brintovale"),
                                                       QStringLiteral("org.kde.kglobalaccel.Component"), QStringLiteral("isActive"));
    const QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (answer.type() != QDBusMessage::ReplyMessage)
        return ::testing::AssertionFailure() << "no answer: " << answer.errorMessage().toStdString();
    if (answer.arguments().value(0).toBool())
        return ::testing::AssertionSuccess() << "active";
    return ::testing::AssertionFailure() << "inactive";
}

// Another program that holds a key for one of its own actions, while it lives.
struct OtherProgramsKey {
    QStringList action{QStringLiteral("org.example.Other"), QStringLiteral("talk"), QStringLiteral("Other"),
                       QStringLiteral("Talk")};
    explicit OtherProgramsKey(int key)
    {
        kglobalaccel(QStringLiteral("doRegister"), {action});
        kglobalaccel(QStringLiteral("setShortcut"), {action, QVariant::fromValue(QList<int>{key}), 1u});
        answer = kglobalaccel(QStringLiteral("setShortcut"), {action, QVariant::fromValue(QList<int>{key}), 2u});
    }
    ~OtherProgramsKey() { kglobalaccel(QStringLiteral("unregister"), {action.at(0), action.at(1)}); }
    QDBusMessage answer;
};
} // namespace

// Every mode and the cancel key are registered with KWin's shortcut service on
// Plasma's keys, and the keys row names what it bound and where to change it. The
// dictation key held talks and its release pastes through the remote-control
// portal, five times in a row; a tap starts and the next stops; Shift+Esc cancels;
// the dictation command works beside them, and a password entry gets nothing. The
// portal's KDE backend is never made to open System Settings.
TEST_F(KdeEndToEnd, TheDesktopsKeysHoldTapAndCancelIntoAGtkEntryAndTheCommandWorksButNotIntoAPassword)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(app.waitForLog(kBound, kStateMs)) << app.logText().toStdString();
    // The service itself has our component, which System Settings → Shortcuts lists.
    EXPECT_EQ(kglobalaccel(QStringLiteral("getComponent"), {kComponent}).type(), QDBusMessage::ReplyMessage);
    // The voice page's keys row, as the service answered.
    ui("press", QStringLiteral("语音输入 / 翻译"));
    const QString keys = ui("text", QStringLiteral("*桌面绑定的按键*"));
    EXPECT_TRUE(keys.contains(QStringLiteral("语音输入 Meta+Space，翻译 Meta+Shift+Space，AI 助手 Meta+Alt+Space，取消录音 Shift+Esc"))
                && keys.contains(QStringLiteral("系统设置 → 快捷键 → Brintovale")) && !keys.contains(QStringLiteral("门户")))
        << keys.toStdString();
    grab(QStringLiteral("kde-voice-page-keys"));
    // The permission rows reach a screen reader as their titles and explanations.
    ASSERT_TRUE(press(QStringLiteral("常规")));
    EXPECT_EQ(ui("descriptions", QStringLiteral("辅助功能")), QStringLiteral("读取输入框并自动粘贴文本"));
    EXPECT_TRUE(ui("descriptions", QStringLiteral("全局快捷键")).contains(QStringLiteral("听写键由 KDE 的全局快捷键服务提供（Meta+Space）")))
        << ui("descriptions", QStringLiteral("全局快捷键")).toStdString();

    startTarget("entry");
    // Held: the release stops and pastes. Stop → text: from the key going up to the text in the field.
    QList<qint64> stopToText;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        target.command("set entry ");
        const qsizetype before = app.logSize();
        QElapsedTimer held;
        held.start();
        ASSERT_NO_FATAL_FAILURE(down({kKeyLeftMeta, kKeySpace}));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("desktop shortcut down dictate"), kStateMs, before)) << app.logSince(before).toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
        speak();
        // A hold is a key kept down past the tap's limit (0.4 s): that is the gesture itself.
        // Past KWin's key repeat too (0.6 s): a repeated press must not count again.
        waitUntil([&] { return held.elapsed() >= 900; }, 2000);
        QElapsedTimer stop;
        stop.start();
        // Every other round Meta goes up first: Plasma 5 reports the release at the
        // first key of the chord going up.
        if (round % 2)
            ASSERT_TRUE(keyEvent(kKeyLeftMeta, false) && keyEvent(kKeySpace, false));
        else
            ASSERT_NO_FATAL_FAILURE(up({kKeyLeftMeta, kKeySpace}));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), kStateMs, before)) << app.logSince(before).toStdString();
        if (waitUntil([&] { return fieldText("entry") == kKdeTranscript; }, kStateMs))
            stopToText.append(stop.elapsed());
        EXPECT_EQ(fieldText("entry"), kKdeTranscript) << app.logSince(before).toStdString();
        EXPECT_TRUE(waitUntil([&] { return confirmedSince(before); }, kStateMs)) << app.logSince(before).toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    }
    EXPECT_EQ(stopToText.size(), 5);
    std::sort(stopToText.begin(), stopToText.end());
    QStringList figures;
    for (qint64 ms : stopToText)
        figures.append(QString::number(ms));
    std::printf("[KDE-BY-KEY] held %lld/5 stop->text ms: %s (median %lld)\n", static_cast<long long>(stopToText.size()),
                qPrintable(figures.join(QLatin1Char(' '))), static_cast<long long>(stopToText.value(stopToText.size() / 2)));

    // A tap starts a recording that the next tap stops.
    target.command("set entry ");
    qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(down({kKeyLeftMeta, kKeySpace}));
    ASSERT_NO_FATAL_FAILURE(up({kKeyLeftMeta, kKeySpace}));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
    speak();
    ASSERT_TRUE(waitUntil([&] { return app.logSince(before).contains(QStringLiteral("desktop shortcut up dictate")); }, kStateMs));
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("停止录音 (Push-to-Talk)"))) << app.logSince(before).toStdString();
    ASSERT_NO_FATAL_FAILURE(down({kKeyLeftMeta, kKeySpace}));
    ASSERT_NO_FATAL_FAILURE(up({kKeyLeftMeta, kKeySpace}));
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kKdeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();

    // Shift+Esc cancels a running recording: nothing is typed.
    target.command("set entry ");
    before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(down({kKeyLeftMeta, kKeySpace}));
    ASSERT_NO_FATAL_FAILURE(up({kKeyLeftMeta, kKeySpace}));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
    speak();
    ASSERT_NO_FATAL_FAILURE(down({kKeyLeftShift, kKeyEscape}));
    ASSERT_NO_FATAL_FAILURE(up({kKeyLeftShift, kKeyEscape}));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("desktop shortcut down cancel"), kStateMs, before)) << app.logSince(before).toStdString();
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logSince(before);
        return log.contains(QStringLiteral("cancelRequested=true outcome=cancelled"))
            || log.contains(QStringLiteral("Recording cancelled and discarded"));
    }, kStateMs)) << app.logSince(before).toStdString();
    EXPECT_EQ(fieldText("entry"), QString());

    // The dictation command, beside the keys.
    before = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    speak();
    shortcut("toggle");
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kKdeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_TRUE(waitUntil([&] { return confirmedSince(before); }, kStateMs)) << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logText().contains(QStringLiteral("nativePasteRejected")));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();

    // A password entry gets nothing.
    target.command("focus password");
    ASSERT_NO_FATAL_FAILURE(waitForFocus("password"));
    before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(down({kKeyLeftMeta, kKeySpace}));
    ASSERT_NO_FATAL_FAILURE(up({kKeyLeftMeta, kKeySpace}));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    speak();
    ASSERT_TRUE(waitUntil([&] { return app.logSince(before).contains(QStringLiteral("desktop shortcut up dictate")); }, kStateMs));
    ASSERT_NO_FATAL_FAILURE(down({kKeyLeftMeta, kKeySpace}));
    ASSERT_NO_FATAL_FAILURE(up({kKeyLeftMeta, kKeySpace}));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("reason=secure"), kStateMs, before)) << app.logSince(before).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    EXPECT_EQ(fieldText("password"), QString()) << app.logSince(before).toStdString();
    EXPECT_EQ(fieldText("entry"), kKdeTranscript);
    EXPECT_EQ(quitWithSigterm(), 0);
    // Gone, the application holds no key: Meta+Space is the other programs' again.
    EXPECT_FALSE(ourComponentActive());
    EXPECT_FALSE(openedByTheDesktop().contains(QStringLiteral("systemsettings"))) << openedByTheDesktop().toStdString();
}

// A new user's first start: the service binds the keys while the walkthrough is
// up, and its keys row then says KDE's service gives the dictation key rather than
// that Wayland gives an application no keys.
TEST_F(KdeEndToEnd, TheWalkthroughsKeysRowFollowsTheDesktopsBindingAfterItShows)
{
    ASSERT_NO_FATAL_FAILURE(start("{}"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), kStateMs)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("KDE shortcut service state=bound"), kStateMs)) << app.logText().toStdString();
    const QString row = QStringLiteral("全局快捷键与输入，*");
    EXPECT_TRUE(holds(row, QStringLiteral("听写键由 KDE 的全局快捷键服务提供（Meta+Space）"))) << ui("text", row).toStdString();
    EXPECT_FALSE(ui("text", row).contains(QStringLiteral("Wayland 下应用收不到全局按键"))) << ui("text", row).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}

// Another program already holds the dictation key: the service binds none for it,
// the keys row says no key is bound and where to set one (System Settings lists
// Brintovale), names no dialog and asks to install nothing; the portal is never
// asked, so its KDE backend opens no System Settings.
TEST_F(KdeEndToEnd, AKeyHeldByAnotherProgramReadsAsNoKeyBoundAndNothingOpensSystemSettings)
{
    // Our action is dropped first (a key it kept from an earlier start would be ours),
    // and again at the end: the service remembers the action it bound no key for as
    // one with none, and keeps it so for the later starts.
    struct ForgetOurDictationKey {
        ForgetOurDictationKey() { forget(); }
        ~ForgetOurDictationKey() { forget(); }
        static void forget() { kglobalaccel(QStringLiteral("unregister"), {kComponent, QStringLiteral("dictate")}); }
    } forgetOurs;
    OtherProgramsKey other(int(Qt::MetaModifier) | Qt::Key_Space);
    ASSERT_EQ(other.answer.type(), QDBusMessage::ReplyMessage) << other.answer.errorMessage().toStdString();
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(app.waitForLog(QStringLiteral("KDE shortcut service state=bound dictate=none translate=Meta+Shift+Space"), kStateMs))
        << app.logText().toStdString();
    ASSERT_TRUE(press(QStringLiteral("常规")));
    const QString row = ui("descriptions", QStringLiteral("全局快捷键"));
    EXPECT_TRUE(row.contains(QStringLiteral("KDE 的全局快捷键服务没有为“语音输入”绑定按键"))
                && row.contains(QStringLiteral("系统设置 → 快捷键 → Brintovale → “语音输入”"))
                && row.contains(QStringLiteral("语音输入 未设置，翻译 Meta+Shift+Space")))
        << row.toStdString();
    grab(QStringLiteral("kde-general-no-dictation-key"));
    for (const char *never : {"对话框", "安装", "重新启动 Brintovale 会再次询问"})
        EXPECT_FALSE(row.contains(QString::fromUtf8(never))) << never << ": " << row.toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
    EXPECT_FALSE(openedByTheDesktop().contains(QStringLiteral("systemsettings"))) << openedByTheDesktop().toStdString();
}

// KWin (and the shortcut service in it) stops answering for 4 s while the
// registration goes out, longer than any one call should wait: the answers that
// come late still count, the keys are bound, and the quit leaves our component
// inactive.
TEST_F(KdeEndToEnd, ARegistrationAKWinAnswersLateStillBindsTheKeys)
{
    ASSERT_NO_FATAL_FAILURE(start(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}})"));
    // The registration goes 1.5 s after the start: KWin is stopped before it, once
    // the window has drawn (a window still coming up would wait for KWin too).
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: first frame drawn"), kStateMs)) << app.logText().toStdString();
    ASSERT_FALSE(app.logText().contains(QStringLiteral("KDE shortcut service state="))) << app.logText().toStdString();
    const qint64 kwin = desktop.first()->processId();
    ASSERT_EQ(::kill(pid_t(kwin), SIGSTOP), 0);
    struct Continue {
        qint64 pid;
        ~Continue() { ::kill(pid_t(pid), SIGCONT); }
    } resume{kwin};
    const bool sent = app.waitForLog(QStringLiteral("KDE shortcut service state=starting"), kStateMs);
    QElapsedTimer stopped;
    stopped.start();
    waitUntil([&] { return stopped.elapsed() >= 4000; }, 6000);
    ::kill(pid_t(kwin), SIGCONT);
    ASSERT_TRUE(sent) << app.logText().toStdString();
    EXPECT_TRUE(app.waitForLog(kBound, kStateMs)) << app.logText().toStdString();
    EXPECT_FALSE(app.logText().contains(QStringLiteral("KDE shortcut service state=failed"))) << app.logText().toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
    EXPECT_FALSE(ourComponentActive());
}

// A quit just after the main window changed its page (its frames still coming):
// each time the process ends by itself with exit code 0.
TEST_F(KdeEndToEnd, AQuitJustAfterAPageChangeEndsCleanlyEveryTime)
{
    QuitTally quits;
    for (int round = 0, rounds = quitRounds(); round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(launch());
        const qsizetype before = app.logSize();
        ASSERT_TRUE(press(QStringLiteral("常规"))) << app.logSince(before).toStdString();
        quits.quit(app, before);
    }
    std::cout << "[figures] KWin, quits just after a page change: " << quits.figures() << std::endl;
}
