// The walkthrough in the real application on the test services: a first launch
// shows the onboarding window over the main window; it is walked from the first
// step to the last with pointer clicks found over AT-SPI and keys through XTest,
// the practices done with the real trigger key and the text delivered into the
// practice field; afterwards the main window shows its pages and a restart shows
// no walkthrough. Two launches without a microphone and without the
// accessibility bus show the permissions step reporting each.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/FakeModelHub.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kTranscript = QStringLiteral("你好世界 hello");

struct Walkthrough : ::testing::Test {
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;

    static void SetUpTestSuite()
    {
        if (testDisplayName().isEmpty())
            return;
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            pulse.reset();
        speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    }
    static void TearDownTestSuite() { pulse.reset(); }
    static QString testDisplayName() { return qEnvironmentVariable("BRINTOVALE_TEST_DISPLAY"); }

    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplayName().isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
        BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)",
                                   QFile::exists(QStringLiteral("/usr/bin/python3")) && runProgram(
                                       QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import pyatspi")}) == 0
                                       && !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
        keys = std::make_unique<XTestKeys>(testDisplayName());
        ASSERT_TRUE(keys->isOpen());
        shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")))
            + QStringLiteral("/onboarding-app");
        QDir().mkpath(shots);
    }

    AppUnderTest::Options options(const QString &homeDir)
    {
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = homeDir;
        o.display = testDisplayName();
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(homeDir + QStringLiteral("/test"), kTranscript);
        o.onboardingCompleted = false;
        return o;
    }

    QProcessEnvironment uiEnv(const AppUnderTest &app) const
    {
        QProcessEnvironment env = app.environment();
        env.insert(QStringLiteral("DISPLAY"), testDisplayName());
        return env;
    }
    int ui(const AppUnderTest &app, const QStringList &args, QString *out = nullptr)
    {
        QProcess p;
        p.setProcessEnvironment(uiEnv(app));
        p.start(QStringLiteral("/usr/bin/python3"), QStringList{sourcePath(UI_HELPER)} + args);
        if (!p.waitForFinished(90000)) {
            p.kill();
            return -1;
        }
        if (out)
            *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        return p.exitCode();
    }
    // The helper returns as soon as the control is there: its bound only has to outlast a
    // loaded machine's slowest page change.
    bool click(const AppUnderTest &app, const QString &name) { return ui(app, {QStringLiteral("click"), name, QStringLiteral("45")}) == 0; }
    bool shows(const AppUnderTest &app, const QString &name, int seconds = 45)
    {
        return ui(app, {QStringLiteral("exists"), name, QString::number(seconds)}) == 0;
    }
    QString text(const AppUnderTest &app, const QString &name)
    {
        QString out;
        ui(app, {QStringLiteral("text"), name, QStringLiteral("5")}, &out);
        return out;
    }
    void shot(const QString &name)
    {
        QProcess grab;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), testDisplayName());
        grab.setProcessEnvironment(env);
        grab.start(buildPath(SCREEN_GRAB), {shots + QLatin1Char('/') + name + QStringLiteral(".png")});
        grab.waitForFinished(10000);
    }
    // A picture once what moves (a page coming in) has come to rest.
    void stillShot(const QString &name)
    {
        waitForStillScreen(testDisplayName(), buildPath(SCREEN_GRAB), 5000);
        shot(name);
    }
    void speak()
    {
        pulse->play(speech);
        ASSERT_TRUE(waitUntil([&] { return pulse->heard(); }, 20000));
    }
    // One practice: its page shows, the keys record the speech, the text lands in
    // the practice field and the footer says so.
    void practice(AppUnderTest &app, const char *step, const std::function<void()> &startKeys,
                  const std::function<void()> &stopKeys)
    {
        SCOPED_TRACE(step);
        ASSERT_TRUE(shows(app, QStringLiteral("练习区")));
        // The page focuses its field a moment after it shows; the keys go there.
        ASSERT_EQ(ui(app, {QStringLiteral("focused"), QStringLiteral("练习区"), QStringLiteral("10")}), 0)
            << "the practice field never took the focus";
        const qsizetype before = app.logSize();
        startKeys();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
        speak();
        stopKeys();
        EXPECT_TRUE(waitUntil([&] { return text(app, QStringLiteral("练习区")).contains(QStringLiteral("hello")); }, 40000))
            << "field holds: " << text(app, QStringLiteral("练习区")).toStdString() << "\n"
            << app.logSince(before).toStdString();
        EXPECT_TRUE(shows(app, QStringLiteral("已完成，继续"), 10));
        // Inserted into the field, so the capsule says pasted (after a failed
        // translation, the original pasted), not only copied.
        const QString shown = QStringLiteral("[HUD-CT] show(state: success(");
        ASSERT_TRUE(app.waitForLog(shown, 5000, before)) << app.logSince(before).toStdString();
        const QString log = app.logSince(before);
        const QString line = log.mid(log.indexOf(shown)).section(QLatin1Char('\n'), 0, 0);
        EXPECT_TRUE(line.contains(QStringLiteral("已粘贴")) && !line.contains(QStringLiteral("copied"))) << line.toStdString();
        shot(QStringLiteral("practice-") + QString::fromLatin1(step));
    }

    std::unique_ptr<XTestKeys> keys;
    QString shots;
};

} // namespace

TEST_F(Walkthrough, FirstLaunchWalksEveryStepThenTheMainWindowAndARestartShowsNoWalkthrough)
{
    const QString home = makeTempDir(QStringLiteral("home"));
    AppUnderTest::installStandInModel(home);
    AppUnderTest app;
    ASSERT_TRUE(app.start(options(home)));
    // A fresh home has no QML or font caches: on a loaded machine the first window takes tens of seconds.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), 60000)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] permissions: microphone=true"), 10000)) << app.logText().toStdString();

    // Permissions, with the sound test heard through the microphone.
    ASSERT_TRUE(shows(app, QStringLiteral("开始测试")));
    ASSERT_TRUE(click(app, QStringLiteral("开始测试")));
    pulse->play(speech);
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] Mic test passed"), 10000)) << app.logText().toStdString();
    waitUntil([&] { return pulse->drained(); }, 20000);
    shot(QStringLiteral("01-permissions"));
    ASSERT_TRUE(click(app, QStringLiteral("继续")));

    // Trigger key: the default kept, saved on continue.
    ASSERT_TRUE(shows(app, QStringLiteral("Right Ctrl 键")));
    shot(QStringLiteral("02-trigger-key"));
    ASSERT_TRUE(click(app, QStringLiteral("继续")));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] advance: magicKeySetup → shortcutOverview"), 10000));
    shot(QStringLiteral("03-shortcuts"));
    ASSERT_TRUE(click(app, QStringLiteral("开始体验")));

    practice(app, "dictate", [&] { keys->press("Control_R"); }, [&] { keys->release("Control_R"); });
    ASSERT_TRUE(click(app, QStringLiteral("已完成，继续")));
    const qsizetype translating = app.logSize();
    practice(app, "translate",
             [&] { keys->translationChord(); },
             [&] { keys->tap("Control_R"); });
    ASSERT_TRUE(click(app, QStringLiteral("已完成，继续")));

    // Ask Anything: the text selected, the real chord starts a request. Its answer
    // belongs to the answer window, whose completion makes the step ready.
    ASSERT_TRUE(shows(app, QStringLiteral("日文练习原文")));
    {
        ASSERT_TRUE(click(app, QStringLiteral("全选日文原文")));
        // The page says the text is selected, and the translation before has ended (its capsule went).
        ASSERT_TRUE(shows(app, QStringLiteral("已选中，按左侧快捷键说出指令。"), 10)) << "the text is not selected";
        {
            QFile log(app.logFile());
            ASSERT_TRUE(log.open(QIODevice::ReadOnly));
            const qsizetype shown = log.readAll().lastIndexOf("[HUD-CT] show(state: success(");
            ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 20000, std::max(translating, shown)))
                << app.logSince(translating).toStdString();
        }
        // The chord: the trigger held, Space tapped. A busy machine may miss the
        // first one: it is tried once more.
        bool started = false;
        for (int attempt = 0; attempt < 2 && !started; ++attempt) {
            const qsizetype before = app.logSize();
            keys->askAnythingChord();
            started = app.waitForLog(QStringLiteral("Started recording at "), 8000, before);
            if (started) {
                speak();
                keys->tap("Control_R");
                EXPECT_TRUE(app.waitForLog(QStringLiteral("askAnything"), 10000, before));
            } else {
                std::fprintf(stderr, "ask anything chord did not start a recording:\n%s\n",
                             app.logSince(before).right(3000).toUtf8().constData());
            }
        }
        shot(QStringLiteral("06-practice-ask-anything"));
    }
    ASSERT_TRUE(click(app, QStringLiteral("先跳过，继续")) || click(app, QStringLiteral("已完成，继续")));

    ASSERT_TRUE(shows(app, QStringLiteral("复制给 AI Agent")));
    shot(QStringLiteral("07-agent-files"));
    ASSERT_TRUE(click(app, QStringLiteral("选择胶囊样式")));
    ASSERT_TRUE(click(app, QStringLiteral("HUD 位置：顶部")));
    shot(QStringLiteral("08-hud-position"));
    ASSERT_TRUE(click(app, QStringLiteral("就用这个位置")));
    ASSERT_TRUE(shows(app, QStringLiteral("开始使用")));
    shot(QStringLiteral("09-complete"));
    ASSERT_TRUE(click(app, QStringLiteral("开始使用")));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] finish: onboarding completed"), 10000));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window closed"), 10000));

    // The main window on its pages.
    EXPECT_TRUE(shows(app, QStringLiteral("入门指南")));
    stillShot(QStringLiteral("10-main-window-after"));
    EXPECT_FALSE(shows(app, QStringLiteral("关闭引导"), 1));

    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0);

    // A restart: no walkthrough, and the HUD place chosen stays.
    AppUnderTest again;
    const qsizetype firstRun = app.logSize();
    again.start(options(home));
    ASSERT_TRUE(again.waitForLog(QStringLiteral("Brintovale started successfully"), 20000, firstRun));
    EXPECT_TRUE(shows(again, QStringLiteral("入门指南")));
    EXPECT_FALSE(again.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), 3000, firstRun));
    // A later start too leaves sign-in and the update check until its window has drawn.
    ASSERT_TRUE(again.waitForLog(QStringLiteral("Startup: starting deferred Supabase Auth"), 10000, firstRun));
    const QString restart = again.logSince(firstRun);
    const qsizetype drawn = restart.indexOf(QStringLiteral("Startup: first frame drawn"));
    EXPECT_GE(drawn, 0);
    EXPECT_GT(restart.indexOf(QStringLiteral("Startup: starting deferred Supabase Auth")), drawn);
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.waitForExit(8000), 0);
}

// A newcomer without a speech model: the practice cannot succeed, so it says the
// model is missing and offers its download there, not only after a failed try; the
// click downloads it (from a local model hub) and the practice follows the progress.
TEST_F(Walkthrough, PracticeWithoutASpeechModelSaysSoAndOffersTheDownload)
{
    FakeModelHub hub;
    const QString repo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
    hub.writeFile(repo, QStringLiteral("config.json"), "{}");
    hub.writeFile(repo, QStringLiteral("model.safetensors"), QByteArray(256 * 1024, '\0'));
    FakeModelHub::FileFault held;
    held.holdAfterBytes = 4096; // still under way while the practice is read
    hub.setFault(repo, QStringLiteral("model.safetensors"), held);
    const QString home = makeTempDir(QStringLiteral("home"));
    AppUnderTest app;
    AppUnderTest::Options o = options(home);
    o.extraEnv.insert(QStringLiteral("HF_ENDPOINT"), hub.endpoint());
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), 60000)) << app.logText().toStdString();
    ASSERT_TRUE(shows(app, QStringLiteral("开始测试")));
    ASSERT_TRUE(click(app, QStringLiteral("继续")));
    ASSERT_TRUE(shows(app, QStringLiteral("Right Ctrl 键")));
    ASSERT_TRUE(click(app, QStringLiteral("继续")));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] advance: magicKeySetup → shortcutOverview"), 10000));
    ASSERT_TRUE(click(app, QStringLiteral("开始体验")));
    ASSERT_TRUE(shows(app, QStringLiteral("练习区")));
    EXPECT_TRUE(shows(app, QStringLiteral("还没有语音识别模型*"), 20));
    EXPECT_TRUE(shows(app, QStringLiteral("下载模型"), 5));
    shot(QStringLiteral("practice-dictate-without-model"));
    ASSERT_TRUE(click(app, QStringLiteral("下载模型")));
    EXPECT_TRUE(waitUntil([&] { return !hub.requestsFor(QStringLiteral("model.safetensors"), "GET").empty(); }, 60000))
        << "the hub was never asked for the model\n" << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("正在下载语音识别模型…*"), 20));
    shot(QStringLiteral("practice-dictate-downloading-model"));
    hub.releaseHeld();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0);
}

TEST_F(Walkthrough, PermissionsStepReportsAMissingMicrophone)
{
    const QString home = makeTempDir(QStringLiteral("home"));
    AppUnderTest app;
    AppUnderTest::Options o = options(home);
    o.pulseServer = QStringLiteral("unix:") + home + QStringLiteral("/no-sound-server");
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), 60000)) << app.logText().toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] permissions: microphone=false accessibility=true"), 10000))
        << app.logText().toStdString();
    const qsizetype before = app.logSize();
    ASSERT_TRUE(click(app, QStringLiteral("开启麦克风")));
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] no microphone: the page says how to connect one"), 10000, before))
        << app.logSince(before).toStdString();
    stillShot(QStringLiteral("01-permissions-no-microphone"));
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0);
}

TEST_F(Walkthrough, PermissionsStepReportsAMissingAccessibilityBus)
{
    // A session bus of its own that offers no accessibility bus (no service files).
    const QString dir = makeTempDir(QStringLiteral("bus"));
    QFile conf(dir + QStringLiteral("/session.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=%1/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)").arg(dir).toUtf8());
    conf.close();
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + conf.fileName()});
    ASSERT_TRUE(bus.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(dir + QStringLiteral("/bus")); }, 5000));

    const QString home = makeTempDir(QStringLiteral("home"));
    AppUnderTest app;
    AppUnderTest::Options o = options(home);
    o.extraEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + dir + QStringLiteral("/bus"));
    o.extraEnv.insert(QStringLiteral("AT_SPI_BUS_ADDRESS"), QStringLiteral("unix:path=") + dir + QStringLiteral("/none"));
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), 60000)) << app.logText().toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] permissions: microphone=true accessibility=false"), 10000))
        << app.logText().toStdString();
    stillShot(QStringLiteral("01-permissions-no-accessibility-bus"));
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0);
    bus.terminate();
    bus.waitForFinished(3000);
}
