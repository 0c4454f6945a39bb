// The real application, started as a user starts it, on the test services: a
// trigger key pressed through XTest records from a microphone that plays
// synthesized speech, the stand-in recognizer answers from its test table, and
// the text is pasted into another application's field and confirmed there.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kTranscript = QStringLiteral("你好世界 hello");

struct EndToEnd : ::testing::Test {
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;

    static void SetUpTestSuite()
    {
        if (testDisplay().isEmpty())
            return;
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            pulse.reset();
        speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    }
    static void TearDownTestSuite() { pulse.reset(); }

    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
        keys = std::make_unique<XTestKeys>(testDisplay());
        ASSERT_TRUE(keys->isOpen());
    }

    // Starts the application with a fresh home and waits until its keys are watched.
    void launch()
    {
        home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = testDisplay();
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
            << app.logText().toStdString();
    }

    // The target application with its line field focused.
    void startTarget()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("DISPLAY"), testDisplay());
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        ASSERT_TRUE(target.start(buildPath(DELIVERY_TARGET_APP), {}, env, QProcess::SeparateChannels));
        ASSERT_TRUE(waitUntil([&] {
            target.command("focus line");
            return target.commandJson("dump").value(QStringLiteral("focus")).toString() == QLatin1String("line");
        }, 10000));
        QThread::msleep(300); // the focus event reaches the accessibility listener
    }

    QString lineText() { return target.commandJson("dump").value(QStringLiteral("line")).toString(); }

    // Plays the speech into the microphone and waits until it has gone in.
    void speak()
    {
        pulse->play(speech);
        ASSERT_TRUE(waitUntil([&] { return pulse->drained(); }, 20000));
        QThread::msleep(300);
    }

    int quitWithSigterm()
    {
        app.sendSignal(SIGTERM);
        return app.waitForExit(8000);
    }

    QString home;
    AppUnderTest app;
    TargetAppProcess target;
    std::unique_ptr<XTestKeys> keys;
};

QStringList recordFiles(const QString &appSupport)
{
    QStringList out;
    QDirIterator it(appSupport + QStringLiteral("/.TranscriptionRecords"), {QStringLiteral("*.json")}, QDir::Files);
    while (it.hasNext())
        out << it.next();
    return out;
}

} // namespace

TEST_F(EndToEnd, HoldToTalkPastesIntoAnotherApplicationKeepsTheRecordAndQuitsOnSigterm)
{
    launch();
    startTarget();
    const qsizetype before = app.logSize();

    keys->press("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    speak();
    keys->release("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), 5000, before));

    EXPECT_TRUE(waitUntil([&] { return lineText() == kTranscript; }, 30000))
        << "field holds: " << lineText().toStdString() << "\n" << app.logText().toStdString();
    // The model was not loaded at the press: it loaded while the user spoke and
    // took the samples recorded so far, so even this first decode uses the work.
    EXPECT_TRUE(app.logText().mid(before).contains(QStringLiteral("live recognition starts after the load")))
        << app.logText().mid(before).toStdString();
    EXPECT_TRUE(app.logText().mid(before).contains(QStringLiteral("from the live clip")))
        << app.logText().mid(before).toStdString();
    // Confirmed by the delivery that ran: a round's prepared delivery or the plain paste.
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logText().mid(before);
        return log.contains(QStringLiteral("reason=confirmed")) || log.contains(QStringLiteral("confirmed=true"));
    }, 10000)) << app.logText().toStdString();

    // The history record of the run, on disk.
    ASSERT_TRUE(waitUntil([&] { return !recordFiles(app.appSupportFolder()).isEmpty(); }, 10000));
    bool found = false;
    for (const QString &path : recordFiles(app.appSupportFolder())) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        found = found || QString::fromUtf8(f.readAll()).contains(kTranscript);
    }
    EXPECT_TRUE(found) << "no record holds the transcript";

    // Again, the model loaded before the press: the recognizer has the audio as
    // it is captured, and the recording's decode begins with those very
    // samples, so the work done while the user speaks is used.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before)) << app.logText().mid(before).toStdString();
    const qsizetype again = app.logSize();
    keys->press("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, again)) << app.logText().toStdString();
    speak();
    keys->release("Control_R");
    EXPECT_TRUE(app.waitForLog(QStringLiteral("from the live clip"), 30000, again))
        << app.logText().mid(again).toStdString();
    EXPECT_TRUE(waitUntil([&] { return lineText() == kTranscript + kTranscript; }, 30000)) << lineText().toStdString();

    // SIGTERM: the orderly quit, within its bound, exit code 0.
    EXPECT_EQ(quitWithSigterm(), 0);
    const QString log = app.logText();
    for (const char *line : {"Brintovale started successfully", "terminate signal=15", "Brintovale terminated"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line;
    // What can wait started once the first window had drawn, off the start's path.
    const qsizetype drawn = log.indexOf(QStringLiteral("Startup: first frame drawn"));
    EXPECT_GE(drawn, 0);
    for (const char *late : {"Startup: starting deferred Supabase Auth", "Resolved user PATH", "Startup: Microphone="})
        EXPECT_GT(log.indexOf(QString::fromUtf8(late)), drawn) << late;
}

TEST_F(EndToEnd, ATapStartsAndASecondTapStopsAToggleRecording)
{
    launch();
    startTarget();
    const qsizetype before = app.logSize();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("保持录音状态 (Toggle)"), 5000, before)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before));
    speak();
    keys->tap("Control_R");
    EXPECT_TRUE(waitUntil([&] { return lineText() == kTranscript; }, 30000))
        << "field holds: " << lineText().toStdString() << "\n" << app.logText().toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(EndToEnd, EscapeCancelsTheRecordingAndNothingIsPasted)
{
    launch();
    startTarget();
    const qsizetype before = app.logSize();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    pulse->play(speech);
    QThread::msleep(800);
    keys->tap("Escape");
    // A recording admitted as a continuous round is cancelled as a round (its audio
    // stays in the archive); one that runs on its own is discarded.
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logText().mid(before);
        return log.contains(QStringLiteral("cancelRequested=true outcome=cancelled"))
            || log.contains(QStringLiteral("Recording cancelled and discarded"));
    }, 5000)) << app.logText().toStdString();
    QThread::msleep(1500);
    EXPECT_EQ(lineText(), QString());
    EXPECT_FALSE(app.logText().mid(before).contains(QStringLiteral("delivery.start")));
    waitUntil([&] { return pulse->drained(); }, 20000);
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(EndToEnd, TheHUDCancelControlCancelsTheRecordingKeepsTheFocusAndHides)
{
    launch();
    startTarget();
    const qsizetype before = app.logSize();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), 5000, before));
    pulse->play(speech);
    // The capsule at the bottom centre of the 1280 x 800 screen; its cancel control on
    // the left. A hand rests on a control before it clicks.
    keys->movePointer(604, 706);
    QThread::msleep(600);
    keys->click();
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logText().mid(before);
        return log.contains(QStringLiteral("cancelRequested=true outcome=cancelled"))
            || log.contains(QStringLiteral("Recording cancelled and discarded"));
    }, 5000)) << app.logText().mid(before).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before)) << app.logText().mid(before).toStdString();
    // The field the user dictates into kept the keyboard the whole time.
    const QJsonObject state = target.commandJson("dump");
    EXPECT_EQ(state.value(QStringLiteral("focus")).toString(), QStringLiteral("line"));
    EXPECT_TRUE(state.value(QStringLiteral("active")).toBool());
    QThread::msleep(1500);
    EXPECT_EQ(lineText(), QString());
    EXPECT_FALSE(app.logText().mid(before).contains(QStringLiteral("delivery.start")));
    waitUntil([&] { return pulse->drained(); }, 20000);
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(EndToEnd, ASecondLaunchHandsItsURLToTheRunningOneAndEnds)
{
    launch();
    // The main window as it shows at start (kept where BRINTOVALE_SCREENSHOT_DIR points).
    QThread::msleep(500);
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    QProcess grab;
    QProcessEnvironment grabEnv = QProcessEnvironment::systemEnvironment();
    grabEnv.insert(QStringLiteral("DISPLAY"), testDisplay());
    grab.setProcessEnvironment(grabEnv);
    grab.start(buildPath(SCREEN_GRAB), {shots + QStringLiteral("/main-window-at-start.png")});
    EXPECT_TRUE(grab.waitForFinished(10000) && grab.exitCode() == 0);

    auto secondLaunch = [&](const QString &url) {
        QProcess second;
        second.setProcessEnvironment(app.environment());
        second.start(buildPath(BRINTOVALE_APP), {url});
        if (!second.waitForFinished(10000)) {
            second.kill();
            return -1;
        }
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    };
    qsizetype before = app.logSize();
    EXPECT_EQ(secondLaunch(QStringLiteral("brintovale://auth-callback?code=secret-code&state=s1")), 0);
    EXPECT_TRUE(app.waitForLog(QStringLiteral("open url accepted (brintovale://auth-callback)"), 5000, before))
        << app.logText().toStdString();

    before = app.logSize();
    EXPECT_EQ(secondLaunch(QStringLiteral("brintovale://elsewhere/steal?token=secret-token")), 0);
    EXPECT_TRUE(app.waitForLog(QStringLiteral("open url ignored: not an expected callback (brintovale://elsewhere)"),
                               5000, before));
    // Nothing of a URL's content reaches the log.
    EXPECT_FALSE(app.logText().contains(QStringLiteral("secret")));
    EXPECT_TRUE(app.isRunning());
    EXPECT_EQ(quitWithSigterm(), 0);
}
