// The real application on the test services, as a user meets it: a coding agent
// installed while the application runs is used once the agent page has rescanned,
// and cancelling its run ends the agent and its tools; a provider added without a
// keyring stays in its form and nothing of it is kept; without a tray host the main
// window carries the popover's recent entries, and its cancel stops the dictation.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kTranscript = QStringLiteral("请总结这个项目 summarize the project");

// A stand-in for the Codex command line: it keeps the instruction and its pid and
// prints Codex's JSON stream; while the home holds "codex-hang" it works on with a
// tool (a child that sleeps) whose pid it keeps too.
const char *const kFakeCodex = R"(#!/bin/sh
cat > "$HOME/codex-input.txt"
echo $$ > "$HOME/codex.pid"
printf '%s\n' '{"type":"thread.started","thread_id":"t-1"}'
printf '%s\n' '{"type":"turn.started"}'
if [ -f "$HOME/codex-hang" ]; then
  printf '%s\n' '{"type":"item.started","item":{"id":"i0","type":"command_execution","command":"sleep 300","status":"in_progress"}}'
  sleep 300 &
  echo $! > "$HOME/codex-tool.pid"
  wait $!
fi
printf '%s\n' '{"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"The project records speech."}}'
printf '%s\n' '{"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}}'
)";

bool processAlive(qint64 pid)
{
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    // A child that ended but is not reaped yet counts as gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) != "Z";
}

qint64 readPid(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
}

struct DesktopFlows : ::testing::Test {
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;

    static void SetUpTestSuite()
    {
        if (testDisplay().isEmpty())
            return;
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            pulse.reset();
        speech = synthesizeSpeech(QStringLiteral("Please summarize the project for me."));
    }
    static void TearDownTestSuite() { pulse.reset(); }

    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
        BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)",
                                   runProgram(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import pyatspi")}) == 0
                                       && !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
        keys = std::make_unique<XTestKeys>(testDisplay());
        ASSERT_TRUE(keys->isOpen());
        shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")))
            + QStringLiteral("/desktop-flows");
        QDir().mkpath(shots);
        home = makeTempDir(QStringLiteral("flows-home"));
        AppUnderTest::installStandInModel(home);
    }
    void TearDown() override
    {
        // A test skipped before its keys were opened has nothing to put back.
        if (keys)
            keys->movePointer(100, 100);
        if (app.isRunning()) {
            app.sendSignal(SIGTERM);
            app.waitForExit(15000);
        }
    }

    // The preference store as a returning user left it, with extra typed values.
    void writePreferences(const QString &extra)
    {
        const QString folder = home + QStringLiteral("/.config/Brintovale");
        QDir().mkpath(folder);
        QFile prefs(folder + QStringLiteral("/com.brintovale.app.json"));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write((QStringLiteral(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true})") + extra
                     + QStringLiteral("}"))
                        .toUtf8());
    }

    void launch(const QProcessEnvironment &extraEnv = {})
    {
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = testDisplay();
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
        o.extraEnv = extraEnv;
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
            << app.logText().toStdString();
    }

    // ui.py on the application's session bus, whose accessibility bus it reads.
    int ui(const QStringList &args, QString *out = nullptr)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), testDisplay());
        if (!sessionBus.isEmpty())
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus);
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"), QStringList{sourcePath(UI_HELPER)} + args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(2000);
            return -1;
        }
        if (out)
            *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        return p.exitCode();
    }
    bool click(const QString &name, int seconds = 15) { return ui({QStringLiteral("click"), name, QString::number(seconds)}) == 0; }
    bool shows(const QString &name, int seconds = 15) { return ui({QStringLiteral("exists"), name, QString::number(seconds)}) == 0; }
    void type(const QString &text)
    {
        runOnDisplay(testDisplay(), QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text});
    }
    // The pointer over a point of the screen and the wheel turned down.
    void wheelDown(int x, int y, int notches)
    {
        keys->movePointer(x, y);
        runOnDisplay(testDisplay(), QStringLiteral("xdotool"),
                     {QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(notches), QStringLiteral("--delay"),
                      QStringLiteral("30"), QStringLiteral("5")});
        // The page has stopped moving.
        waitForStillScreen(testDisplay(), buildPath(SCREEN_GRAB));
    }
    // A picture once what moves (a page coming in, a hover's fade) has come to rest.
    void shot(const QString &name)
    {
        grabWhenStill(testDisplay(), buildPath(SCREEN_GRAB), shots + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    void speak()
    {
        pulse->play(speech);
        ASSERT_TRUE(waitUntil([&] { return pulse->heard(); }, 20000));
    }
    // One dictation: the trigger held while the speech plays.
    void dictate()
    {
        const qsizetype before = app.logSize();
        keys->press("Control_R");
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logSince(before).toStdString();
        speak();
        keys->release("Control_R");
    }
    // One Ask Anything request: the trigger held, Space tapped, the speech, the
    // trigger again. A busy machine may miss the chord once: it is tried again.
    void ask()
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const qsizetype before = app.logSize();
            keys->askAnythingChord();
            if (app.waitForLog(QStringLiteral("Started recording at "), 8000, before)) {
                speak();
                keys->tap("Control_R");
                return;
            }
            std::fprintf(stderr, "ask anything chord did not start a recording:\n%s\n",
                         app.logSince(before).right(3000).toUtf8().constData());
        }
        FAIL() << "no Ask Anything recording started";
    }
    // An instruction whose agent works on with a tool (while the home holds "codex-hang"):
    // the pids of both once they run.
    void askAWorkingAgent(qint64 &agent, qint64 &tool)
    {
        QFile::remove(home + QStringLiteral("/codex.pid"));
        QFile::remove(home + QStringLiteral("/codex-tool.pid"));
        {
            QFile hang(home + QStringLiteral("/codex-hang"));
            ASSERT_TRUE(hang.open(QIODevice::WriteOnly));
        }
        const qsizetype before = app.logSize();
        ask();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Dispatching to Codex"), 40000, before)) << app.logSince(before).toStdString();
        ASSERT_TRUE(waitUntil([&] { return readPid(home + QStringLiteral("/codex-tool.pid")) > 0; }, 10000));
        agent = readPid(home + QStringLiteral("/codex.pid"));
        tool = readPid(home + QStringLiteral("/codex-tool.pid"));
        ASSERT_TRUE(processAlive(agent));
        ASSERT_TRUE(processAlive(tool));
    }
    // The agent's next runs end at once; a tool that outlived a failed cancel goes.
    void releaseTheAgent(qint64 tool)
    {
        QFile::remove(home + QStringLiteral("/codex-hang"));
        if (processAlive(tool))
            ::kill(pid_t(tool), SIGKILL);
    }
    void installFakeCodex()
    {
        const QString bin = home + QStringLiteral("/.local/bin");
        QDir().mkpath(bin);
        QFile codex(bin + QStringLiteral("/codex"));
        ASSERT_TRUE(codex.open(QIODevice::WriteOnly));
        codex.write(kFakeCodex);
        codex.close();
        codex.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    std::unique_ptr<XTestKeys> keys;
    QString sessionBus; // a bus of the test's own, or empty for the test session's
    QString shots;
    QString home;
    AppUnderTest app;
};

} // namespace

TEST_F(DesktopFlows, AnAgentInstalledWhileTheAppRunsIsUsedAfterARescanAndACancelEndsIt)
{
    writePreferences(QStringLiteral(R"(, "com.brintovale.agent.enabled": {"type": "bool", "value": true})"));
    launch();
    ASSERT_TRUE(click(QStringLiteral("AI 助手"), 20)) << "the main window did not show";
    // The rescan control is below the agent cards: the user scrolls down to it once the page is there.
    waitForStillScreen(testDisplay(), buildPath(SCREEN_GRAB)); // a caret may blink on: what follows checks
    wheelDown(740, 500, 15);
    ASSERT_TRUE(shows(QStringLiteral("⟳ 重新扫描")));

    // No agent yet: the instruction ends on the clipboard.
    qsizetype before = app.logSize();
    ask();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("No agent accepted the dispatch (preferred: Agent)"), 30000, before))
        << app.logSince(before).toStdString();

    // The user installs Codex where a package manager puts it and rescans on the page,
    // once the round of the instruction before has ended (its capsule stays to say why).
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), 20000, before)) << app.logSince(before).toStdString();
    installFakeCodex();
    before = app.logSize();
    ASSERT_TRUE(click(QStringLiteral("⟳ 重新扫描")));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("agents detected [Codex"), 20000, before)) << app.logSince(before).toStdString();
    shot(QStringLiteral("01-agent-page-after-rescan"));

    // The next instruction goes to the agent the page found.
    before = app.logSize();
    ask();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("Dispatch to Codex succeeded"), 40000, before)) << app.logSince(before).toStdString();
    QFile input(home + QStringLiteral("/codex-input.txt"));
    ASSERT_TRUE(input.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(input.readAll()).contains(QStringLiteral("summarize the project")));
    // The round is over before the next one.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), 20000, before)) << app.logSince(before).toStdString();

    // An agent that works on: the capsule's cancel ends it and its tool within 2 s,
    // and the next dictation starts.
    keys->movePointer(100, 100);
    before = app.logSize();
    qint64 agent = 0, tool = 0;
    askAWorkingAgent(agent, tool);
    ASSERT_FALSE(HasFatalFailure());
    shot(QStringLiteral("02-agent-working"));
    // The capsule's cancel shows at its left end while the pointer rests on it. The
    // pointer jumps there (xdotool warps it, as remote desktops do: no motion event
    // announces it) and clicks where the control is drawn.
    QString where;
    ASSERT_EQ(ui({QStringLiteral("extents"), QStringLiteral("取消处理")}, &where), 0) << "the capsule has no cancel";
    const QStringList box = where.split(QLatin1Char(' '));
    ASSERT_EQ(box.size(), 4) << where.toStdString();
    const QString x = QString::number(box[0].toInt() + box[2].toInt() / 2);
    const QString y = QString::number(box[1].toInt() + box[3].toInt() / 2);
    const qsizetype pointed = app.logSize();
    runOnDisplay(testDisplay(), QStringLiteral("xdotool"), {QStringLiteral("mousemove"), x, y});
    // The capsule has taken the hover (the pointer rests on its cancel) before the click.
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] setHovered("), 5000, pointed)) << app.logSince(pointed).toStdString();
    shot(QStringLiteral("03-agent-cancel-hover"));
    runOnDisplay(testDisplay(), QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(waitUntil([&] { return !processAlive(agent) && !processAlive(tool); }, 2000))
        << "the agent still runs 2 s after the cancel (agent " << processAlive(agent) << ", tool " << processAlive(tool) << ")\n"
        << app.logSince(before).toStdString();
    keys->movePointer(100, 100);
    releaseTheAgent(tool);
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 20000, pointed)) << app.logSince(pointed).toStdString();
    const qsizetype cancelledRound = before;
    before = app.logSize();
    dictate();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 40000, before)) << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("busy"), Qt::CaseInsensitive))
        << app.logSince(before).toStdString();
    // The router logs nothing when a cancelled dispatch returns; a later round taken (not
    // refused as busy) and over comes after it, and a dispatch the cancelled round should
    // not have made would have been logged by then.
    EXPECT_FALSE(app.logSince(cancelledRound).contains(QStringLiteral("Dispatch to Codex succeeded")))
        << app.logSince(cancelledRound).toStdString();
}

TEST_F(DesktopFlows, WithoutAKeyringANewProviderStaysInItsFormAndNothingIsKept)
{
    // A session bus of the application's own on which no keyring answers and none
    // can be started; only the accessibility bus can.
    const QString bus = makeTempDir(QStringLiteral("no-keyring-bus"));
    QDir().mkpath(bus + QStringLiteral("/services"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/share/dbus-1/services/org.a11y.Bus.service"),
                            bus + QStringLiteral("/services/org.a11y.Bus.service")));
    {
        QFile config(bus + QStringLiteral("/session.conf"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                    "<servicedir>%1/services</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                         .arg(bus)
                         .toUtf8());
    }
    // What the bus starts (the accessibility bus) keeps its sockets apart from the
    // test session's, which it would otherwise replace and remove.
    QProcess daemon;
    QProcessEnvironment daemonEnv = QProcessEnvironment::systemEnvironment();
    const QString runtime = bus + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    daemonEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    daemon.setProcessEnvironment(daemonEnv);
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + bus + QStringLiteral("/session.conf"),
                                                 QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    const auto stopDaemon = qScopeGuard([&] {
        if (app.isRunning()) {
            app.sendSignal(SIGTERM);
            app.waitForExit(15000);
        }
        daemon.terminate();
        daemon.waitForFinished(5000);
    });
    ASSERT_TRUE(waitUntil([&] { return daemon.canReadLine() || daemon.waitForReadyRead(100); }, 5000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    QProcessEnvironment env;
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    sessionBus = address;

    writePreferences({});
    launch(env);
    ASSERT_TRUE(click(QStringLiteral("AI 模型"), 20)) << "the main window did not show";
    ASSERT_TRUE(click(QStringLiteral("+ 添加配置")));
    ASSERT_TRUE(shows(QStringLiteral("渠道名称"))) << "the form did not open";
    shot(QStringLiteral("04-provider-form"));
    ASSERT_TRUE(click(QStringLiteral("渠道名称")));
    type(QStringLiteral("My Provider"));
    // The key field hides its text, and its name with it: it is the one after Base URL.
    ASSERT_TRUE(click(QStringLiteral("Base URL")));
    keys->tap("Tab");
    type(QStringLiteral("sk-test-123"));
    ASSERT_TRUE(click(QStringLiteral("模型名称")));
    type(QStringLiteral("gpt-4o-mini"));
    EXPECT_EQ(ui({QStringLiteral("holds"), QStringLiteral("模型名称"), QStringLiteral("gpt-4o-mini"), QStringLiteral("10")}), 0)
        << "the model field does not hold what was typed";
    shot(QStringLiteral("05-provider-form-filled"));
    const qsizetype before = app.logSize();
    ASSERT_TRUE(click(QStringLiteral("创建")));
    QString reason;
    EXPECT_EQ(ui({QStringLiteral("text"), QStringLiteral("API Key 未能保存到密钥环*"), QStringLiteral("10")}, &reason), 0)
        << "the form shows no reason";
    shot(QStringLiteral("06-provider-without-keyring"));
    EXPECT_TRUE(shows(QStringLiteral("创建"), 3)) << "the form closed as if the provider were saved";
    EXPECT_TRUE(app.waitForLog(QStringLiteral("saving the key of provider"), 5000, before)) << app.logSince(before).toStdString();

    // Nothing of it is kept: after a restart no provider of that name is listed.
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
    QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    const QByteArray stored = prefs.readAll();
    EXPECT_FALSE(stored.contains("My Provider")) << "a provider without its key was kept";
    EXPECT_FALSE(stored.contains("sk-test-123")) << "a key reached the preference file";
}

TEST_F(DesktopFlows, WithoutATrayHostTheMainWindowCarriesThePopoversRows)
{
    writePreferences({});
    launch();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("no system tray"), 10000)) << "the test desktop has a tray host";
    ASSERT_TRUE(shows(QStringLiteral("最近内容与状态"), 20)) << "the main window has no way to the popover's content";
    // A dictation with no field to take it: its text is kept as a recent entry.
    const qsizetype before = app.logSize();
    dictate();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 40000, before)) << app.logSince(before).toStdString();
    ASSERT_TRUE(click(QStringLiteral("最近内容与状态")));
    QString row;
    EXPECT_EQ(ui({QStringLiteral("text"), QStringLiteral("*请总结这个项目*"), QStringLiteral("10")}, &row), 0)
        << "the recent dictation is not in the window's panel";
    shot(QStringLiteral("07-popover-in-window"));
}

// The popover's "取消当前处理" stops the dictation it shows: an instruction whose agent
// works on (a tool that sleeps) ends with the agent and its tool, and nothing of it is
// delivered. Without a tray host the popover's rows are the main window's panel.
TEST_F(DesktopFlows, ThePopoversCancelEndsTheDictationItShows)
{
    installFakeCodex();
    writePreferences(QStringLiteral(R"(, "com.brintovale.agent.enabled": {"type": "bool", "value": true})"));
    launch();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("no system tray"), 10000)) << "the test desktop has a tray host";
    ASSERT_TRUE(click(QStringLiteral("最近内容与状态"), 20)) << "the main window has no way to the popover's content";
    // The panel has come in and stopped moving before the chord.
    waitForStillScreen(testDisplay(), buildPath(SCREEN_GRAB));

    const qsizetype before = app.logSize();
    qint64 agent = 0, tool = 0;
    askAWorkingAgent(agent, tool);
    ASSERT_FALSE(HasFatalFailure());
    keys->movePointer(100, 100);
    ASSERT_TRUE(shows(QStringLiteral("取消当前处理"))) << "the panel offers no cancel while the instruction runs";
    shot(QStringLiteral("09-popover-cancel"));
    const qsizetype cancelled = app.logSize();
    ASSERT_TRUE(click(QStringLiteral("取消当前处理")));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(agent) && !processAlive(tool); }, 5000))
        << "the agent still runs 5 s after the popover's cancel (agent " << processAlive(agent) << ", tool "
        << processAlive(tool) << ")\n"
        << app.logSince(before).toStdString();
    releaseTheAgent(tool);
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 20000, cancelled)) << app.logSince(cancelled).toStdString();
    shot(QStringLiteral("10-popover-after-cancel"));
    EXPECT_TRUE(app.logSince(before).contains(QStringLiteral("state=cancelled"))) << "the round did not end cancelled";
    EXPECT_FALSE(shows(QStringLiteral("取消当前处理"), 2)) << "the panel still offers a cancel after it";
    // The router logs nothing when a cancelled dispatch returns; a later round taken (not
    // refused as busy) and over comes after it, and a dispatch the cancelled round should
    // not have made would have been logged by then.
    const qsizetype later = app.logSize();
    dictate();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 40000, later)) << app.logSince(later).toStdString();
    EXPECT_FALSE(app.logSince(later).contains(QStringLiteral("busy"), Qt::CaseInsensitive)) << app.logSince(later).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("Dispatch to Codex succeeded"))) << app.logSince(before).toStdString();
}

// The recording page previews the capsule at the edge the user chose.
TEST_F(DesktopFlows, TheRecordingPagePreviewsTheCapsuleAtItsEdge)
{
    writePreferences(QStringLiteral(R"(, "com.brintovale.hudPosition": {"type": "string", "value": "左侧"})"));
    launch();
    ASSERT_TRUE(click(QStringLiteral("语音输入 / 翻译"), 20)) << "the main window did not show";
    waitForStillScreen(testDisplay(), buildPath(SCREEN_GRAB)); // a caret may blink on: what follows checks
    wheelDown(740, 500, 25);
    EXPECT_TRUE(shows(QStringLiteral("录音入口位置示意：左侧"))) << "no miniature desktop with the capsule on the left";
    keys->movePointer(100, 100);
    shot(QStringLiteral("08-recording-page-capsule"));
}
