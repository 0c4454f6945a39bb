// The real application, started as a user starts it, on the test services: a
// trigger key pressed through XTest records from a microphone that plays
// synthesized speech, the stand-in recognizer answers from its test table, and
// the text is pasted into another application's field and confirmed there.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/EndToEnd/AccessibleFocus.h"
#include "Platform/Credentials/SecretServiceCredentialStore.h"
#include "tests/Support/FakeChatCompletions.h"
#include "tests/Support/FakeModelHub.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/StallingMount.h"
#include "tests/Support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QUuid>
#include <QtEndian>
#include <QThread>
#include <csignal>
#include <iostream>
#include <gtest/gtest.h>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// A home whose walkthrough is done, in the interface language given.
bool writeOnboardedPreferences(const QString &home, const QByteArray &language)
{
    QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
    QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
    if (!prefs.open(QIODevice::WriteOnly))
        return false;
    const QByteArray json = QByteArray(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},)")
                            + R"("com.brintovale.appLanguage": {"type": "string", "value": ")" + language + "\"}}";
    return prefs.write(json) == json.size();
}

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
        startIn();
    }

    // How the application is started in the home prepared in `home`, on this run's desktop.
    AppUnderTest::Options optionsIn(const QString &transcript = kTranscript)
    {
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = testDisplay();
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), transcript);
        return o;
    }

    // Starts the application in the home prepared in `home` and waits until its keys are watched.
    void startIn(const QString &transcript = kTranscript)
    {
        ASSERT_TRUE(app.start(optionsIn(transcript)));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
            << app.logText().toStdString();
    }

    // The target's line field made the active one, as a click into it would, and so
    // on the accessibility bus, where the application looks for it.
    bool focusLine()
    {
        return waitUntil([&] {
            target.command("focus line");
            return target.commandJson("dump").value(QStringLiteral("active")).toBool();
        }, 10000) && waitForAccessibleFocus(target.pid(), QStringLiteral("line"));
    }

    // A translation spoken (the chord with Shift, ended by a tap): where the log stood
    // before it, or -1 when no recording started.
    qsizetype translateByChord()
    {
        const qsizetype from = app.logSize();
        keys->translationChord();
        if (!app.waitForLog(QStringLiteral("Started recording at "), 10000, from))
            return -1;
        speak();
        keys->tap("Control_R");
        return from;
    }

    // An Ask Anything spoken (Right Ctrl + Space, ended by a tap): as translateByChord.
    qsizetype askByChord()
    {
        const qsizetype from = app.logSize();
        keys->press("Control_R");
        QThread::msleep(100);
        keys->tap("space");
        const bool started = app.waitForLog(QStringLiteral("Started recording at "), 10000, from);
        keys->release("Control_R");
        if (!started)
            return -1;
        speak();
        keys->tap("Control_R"); // the chord started a recording that a tap ends
        return from;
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
        ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QStringLiteral("line")));
    }

    QString lineText() { return target.commandJson("dump").value(QStringLiteral("line")).toString(); }

    // The text of the application's first showing element whose name matches (see
    // ui.py), empty when none shows within the time.
    QString uiText(const QString &name, int timeoutS) { return ui("text", name, timeoutS); }
    // A click at its centre, through the pointer.
    bool uiClick(const QString &name) { return ui("click", name, 10) == QString() && lastUiExit == 0; }
    QString ui(const char *command, const QString &name, int timeoutS)
    {
        QProcess p;
        QProcessEnvironment env = app.environment();
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), QString::fromLatin1(command), name,
                                                      QString::number(timeoutS)});
        p.waitForFinished((timeoutS + 10) * 1000);
        lastUiExit = p.exitCode();
        if (lastUiExit != 0)
            std::cerr << "ui.py " << command << ": " << p.readAllStandardError().toStdString() << "\n";
        return lastUiExit == 0 ? QString::fromUtf8(p.readAllStandardOutput()).trimmed() : QString();
    }
    int lastUiExit = 0;

    // Plays the speech into the microphone and waits until it has gone in.
    void speak()
    {
        pulse->play(speech);
        ASSERT_TRUE(waitUntil([&] { return pulse->heard(); }, 20000));
    }

    // A later round toggled on and off with the speech, typed into the line: the
    // application types its rounds in turn, so once this one's text is there, a paste an
    // earlier round should not have made would have come before it.
    void typeALaterRound()
    {
        const qsizetype later = app.logSize();
        keys->tap("Control_R");
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, later)) << app.logSince(later).toStdString();
        speak();
        keys->tap("Control_R");
        EXPECT_TRUE(waitUntil([&] { return lineText() == kTranscript; }, 30000))
            << "field holds: " << lineText().toStdString() << "\n" << app.logSince(later).toStdString();
        EXPECT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), 30000, later)) << app.logSince(later).toStdString();
    }

    // The screen as it is, kept under the screenshot folder.
    // A home without a speech model, past the walkthrough, that downloads from the hub.
    bool startInFreshHome(const FakeModelHub &hub)
    {
        home = makeTempDir(QStringLiteral("home"));
        QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
        QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
        if (!prefs.open(QIODevice::WriteOnly))
            return false;
        prefs.write(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}})");
        prefs.close();
        AppUnderTest::Options o = optionsIn();
        o.extraEnv.insert(QStringLiteral("HF_ENDPOINT"), hub.endpoint());
        return app.start(o);
    }
    // The default speech model on the hub: a folder the install check takes (the
    // stand-in's), its weights big enough for a transfer to be held part way.
    static QString serveSpeechModel(FakeModelHub &hub)
    {
        const QString repo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
        const QString served = writeRecognitionModelFolder(makeTempDir(QStringLiteral("hub-model")));
        QStringList tensors;
        for (int i = 0; i < 400; ++i)
            tensors << QStringLiteral("embed.weight") + (i ? QString::number(i) : QString());
        writeSafetensors(served + QStringLiteral("/model.safetensors"), tensors);
        hub.addRepository(repo, served);
        return repo;
    }

    void shot(const QString &name)
    {
        const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")))
                            + QStringLiteral("/app-end-to-end");
        QDir().mkpath(dir);
        runOnDisplay(testDisplay(), buildPath(SCREEN_GRAB), {dir + QLatin1Char('/') + name + QStringLiteral(".png")});
    }

    // A fresh home whose user chose an OpenAI-compatible provider of their own (its
    // key under `keyID` in the keyring), with the stand-in model; started.
    void launchWithProvider(const FakeChatCompletions &provider, const QString &keyID)
    {
        home = makeTempDir(QStringLiteral("home"));
        ASSERT_TRUE(AppUnderTest::writeOwnProviderPreferences(home, provider.baseUrl(), keyID));
        AppUnderTest::installStandInModel(home);
        ASSERT_NO_FATAL_FAILURE(startIn());
    }

    // The provider's key in the session keyring under a fresh id, the target first: the
    // application's window, shown later, stays above it.
    void startTargetAndLaunchWithKeyedProvider(const FakeChatCompletions &provider)
    {
        SecretServiceCredentialStore keyring;
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        ASSERT_TRUE(keyring.write(id, provider.apiKey()).ok()) << "the keyring takes no key";
        startTarget();
        ASSERT_NO_FATAL_FAILURE(launchWithProvider(provider, id));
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
    EXPECT_TRUE(app.logSince(before).contains(QStringLiteral("live recognition starts after the load")))
        << app.logSince(before).toStdString();
    EXPECT_TRUE(app.logSince(before).contains(QStringLiteral("from the live clip")))
        << app.logSince(before).toStdString();
    // Confirmed by the delivery that ran: a round's prepared delivery or the plain paste.
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logSince(before);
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
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before)) << app.logSince(before).toStdString();
    const qsizetype again = app.logSize();
    keys->press("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, again)) << app.logText().toStdString();
    speak();
    keys->release("Control_R");
    EXPECT_TRUE(app.waitForLog(QStringLiteral("from the live clip"), 30000, again))
        << app.logSince(again).toStdString();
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

// Eight files submitted through the local API from a share that stops answering in the
// middle of each copy, all outstanding: the application keeps answering (its health
// route at once, a local WAV in under a second), a dictation still lands in the other
// application's field, and a quit is held by nothing but the reads stuck in the kernel.
TEST_F(EndToEnd, SubmissionsStuckOnADeadShareLeaveTheAPIAndDictationAnswering)
{
    const QString folder = makeTempDir(QStringLiteral("hung-share"));
    writeFloatWav(folder + QStringLiteral("/local.wav"), tone(1));
    QFile local(folder + QStringLiteral("/local.wav"));
    ASSERT_TRUE(local.open(QIODevice::ReadOnly));
    const QByteArray wav = local.readAll();
    StallingMount share;
    for (int i = 0; i < 8; ++i)
        share.addFile(QStringLiteral("hung-%1.wav").arg(i), {wav, {}, false, wav.size() / 2});
    BRINTOVALE_START_STALLING_MOUNT(share, folder);

    launch();
    startTarget();
    AgentConnection api;
    ASSERT_TRUE(waitUntil([&] {
        api = readAgentConnection(app.appSupportFolder());
        return !api.baseURL.isEmpty();
    }, 30000)) << app.logText().toStdString();
    const auto transcribe = [](const QString &file) -> QByteArray { return "{\"filePath\":\"" + file.toUtf8() + "\"}"; };
    std::vector<std::unique_ptr<QTcpSocket>> outstanding;
    for (int i = 0; i < 8; ++i) {
        outstanding.push_back(sendAgentRequest(api, "POST", "/api/v1/transcribe",
                                               transcribe(share.path(QStringLiteral("hung-%1.wav").arg(i)))));
        ASSERT_TRUE(outstanding.back()) << "the API took no connection";
    }
    ASSERT_TRUE(waitUntil([&] { return share.held() >= 8; }, 20000))
        << share.held() << " reads reached the dead part\n" << app.logText().toStdString();

    // A frozen main thread answers no route: each health check is answered promptly.
    qint64 slowestHealth = 0;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(agentRequest(api, "GET", "/api/v1/health", {}, 5000).first, 200);
        slowestHealth = std::max(slowestHealth, clock.elapsed());
    }
    EXPECT_LT(slowestHealth, 1000);
    QElapsedTimer clock;
    clock.start();
    const auto [status, reply] = agentRequest(api, "POST", "/api/v1/transcribe", transcribe(folder + "/local.wav"), 5000);
    EXPECT_EQ(status, 201) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_LT(clock.elapsed(), 1000) << "the local WAV waited behind the dead share";

    const qsizetype before = app.logSize();
    keys->press("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    speak();
    keys->release("Control_R");
    EXPECT_TRUE(waitUntil([&] { return lineText() == kTranscript; }, 30000))
        << "field holds: " << lineText().toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logSince(before);
        return log.contains(QStringLiteral("reason=confirmed")) || log.contains(QStringLiteral("confirmed=true"));
    }, 10000)) << app.logSince(before).toStdString();
    EXPECT_GE(share.held(), 8) << "the share answered meanwhile: the test proves nothing";

    // The quit does its work at once; the process ends when the kernel lets go of the
    // threads whose reads the share holds (a read already handed to a FUSE server ends
    // only with its answer), so the share gives up then.
    app.sendSignal(SIGTERM);
    EXPECT_TRUE(app.waitForLog(QStringLiteral("Brintovale terminated"), 15000, before)) << app.logSince(before).toStdString();
    share.failHeld();
    EXPECT_EQ(app.waitForExit(15000), 0);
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

// Two sentences in quick succession: the key for the second is pressed while the
// first is still on its way into the line (its translation waits for a provider
// slow to answer). The second round starts at once, and its text follows the
// first one's in the same line.
TEST_F(EndToEnd, AKeyPressedWhileTheLastRoundIsOnItsWayStartsTheNextIntoTheSameLine)
{
    FakeChatCompletions provider;
    ASSERT_NO_FATAL_FAILURE(startTargetAndLaunchWithKeyedProvider(provider));
    const QString translated = QStringLiteral("Hello world.");
    provider.setAnswer(translated);
    provider.holdAnswers();
    ASSERT_TRUE(focusLine());
    const qsizetype first = translateByChord();
    ASSERT_GE(first, 0) << app.logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return provider.completionRequests() >= 1; }, 40000)) << app.logSince(first).toStdString();
    const qsizetype second = app.logSize();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, second)) << app.logSince(first).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), 10000, second)) << app.logSince(second).toStdString();
    shot(QStringLiteral("recording-while-the-last-round-waits"));
    speak();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Stopped recording"), 10000, second)) << app.logSince(first).toStdString();
    EXPECT_EQ(lineText(), QString());
    provider.letAnswersGo();
    EXPECT_TRUE(waitUntil([&] { return lineText() == translated + kTranscript; }, 40000))
        << "field holds: " << lineText().toStdString() << "\n" << app.logSince(first).toStdString();
    EXPECT_TRUE(waitUntil([&] { return app.logSince(first).count(QStringLiteral("dictation.event terminal")) == 2; }, 30000))
        << app.logSince(first).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(EndToEnd, EscapeCancelsTheRecordingAndNothingIsPasted)
{
    launch();
    startTarget();
    const qsizetype before = app.logSize();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    const double atPlay = std::max(0.0, app.recordedSeconds(before));
    pulse->play(speech);
    // Cancelled with speech in the recording: some of it has reached the file.
    ASSERT_TRUE(waitUntil([&] { return app.recordedSeconds(before) >= atPlay + 0.8; }, 10000)) << app.logText().toStdString();
    keys->tap("Escape");
    // A recording admitted as a continuous round is cancelled as a round (its audio
    // stays in the archive); one that runs on its own is discarded.
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logSince(before);
        return log.contains(QStringLiteral("cancelRequested=true outcome=cancelled"))
            || log.contains(QStringLiteral("Recording cancelled and discarded"));
    }, 5000)) << app.logText().toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before)) << app.logSince(before).toStdString();
    pulse->silence();
    ASSERT_NO_FATAL_FAILURE(typeALaterRound());
    // The cancelled round pasted nothing: the line holds the later round's text alone.
    EXPECT_EQ(lineText(), kTranscript);
    EXPECT_EQ(app.logSince(before).count(QStringLiteral("dictation.event delivering")), 1) << app.logSince(before).toStdString();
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
    // It rests there until the capsule has taken the hover and its cancel control has come
    // in (its box holds still as the reveal ends), then clicks where that control is drawn.
    const qsizetype pointed = app.logSize();
    keys->movePointer(604, 706);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] setHovered("), 5000, pointed)) << app.logSince(before).toStdString();
    QString cancelBox;
    ASSERT_TRUE(waitUntil([&] {
        const QString was = cancelBox;
        cancelBox = ui("extents", QStringLiteral("取消录音"), 2);
        return !cancelBox.isEmpty() && cancelBox == was;
    }, 10000)) << "the capsule shows no cancel control";
    const QStringList box = cancelBox.split(QLatin1Char(' '));
    ASSERT_EQ(box.size(), 4) << cancelBox.toStdString();
    keys->movePointer(box[0].toInt() + box[2].toInt() / 2, box[1].toInt() + box[3].toInt() / 2);
    keys->click();
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logSince(before);
        return log.contains(QStringLiteral("cancelRequested=true outcome=cancelled"))
            || log.contains(QStringLiteral("Recording cancelled and discarded"));
    }, 5000)) << app.logSince(before).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before)) << app.logSince(before).toStdString();
    // The field the user dictates into kept the keyboard the whole time.
    const QJsonObject state = target.commandJson("dump");
    EXPECT_EQ(state.value(QStringLiteral("focus")).toString(), QStringLiteral("line"));
    EXPECT_TRUE(state.value(QStringLiteral("active")).toBool());
    pulse->silence();
    ASSERT_NO_FATAL_FAILURE(typeALaterRound());
    // The cancelled round pasted nothing: the line holds the later round's text alone.
    EXPECT_EQ(lineText(), kTranscript);
    EXPECT_EQ(app.logSince(before).count(QStringLiteral("dictation.event delivering")), 1) << app.logSince(before).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}

// Ask Anything and a translation with no language-model key: the words were heard, so
// nothing calls it a failed transcription. The answer window says in the interface
// language which key is missing and where in the application to add it; the
// translation pastes the original and the capsule and the status line say why.
TEST_F(EndToEnd, AskAnythingAndTranslationWithoutALanguageModelKeySayWhatFailedAndWhy)
{
    struct Case {
        const char *language;
        QString capsule, answer, missingKey, whereToAdd, notTranscription, translationCapsule, translationStatus, voicePage;
    };
    const QList<Case> cases = {
        {"en", QStringLiteral("Ask Anything failed:*"), QStringLiteral("*Error:*"), QStringLiteral("No Claude API key"),
         QStringLiteral("Settings → AI Models"), QStringLiteral("Transcription failed"),
         QStringLiteral("Translation failed (no API key); the original was pasted"),
         QStringLiteral("Translation failed (no API key)"), QStringLiteral("Voice Input / Translation")},
        {"zh", QStringLiteral("Ask Anything 失败：*"), QStringLiteral("*错误信息：*"), QStringLiteral("未配置 Claude API Key"),
         QStringLiteral("设置 → AI 模型"), QStringLiteral("转录失败"), QStringLiteral("翻译失败（未配置 API Key），已粘贴原文"),
         QStringLiteral("翻译失败（未配置 API Key）"), QStringLiteral("语音输入 / 翻译")},
    };
    startTarget(); // first: the application's window, shown later, stays above it
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        home = makeTempDir(QStringLiteral("home"));
        ASSERT_TRUE(writeOnboardedPreferences(home, c.language));
        AppUnderTest::installStandInModel(home);
        ASSERT_NO_FATAL_FAILURE(startIn());
        ASSERT_TRUE(focusLine());
        const qsizetype before = askByChord();
        ASSERT_GE(before, 0) << app.logText().toStdString();

        ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: error"), 30000, before))
            << app.logSince(before).toStdString();
        const QString capsule = uiText(c.capsule, 10);
        EXPECT_TRUE(capsule.contains(c.missingKey) && capsule.contains(c.whereToAdd)) << capsule.toStdString();
        EXPECT_TRUE(uiText(QStringLiteral("*") + c.notTranscription + QStringLiteral("*"), 1).isEmpty());
        const QString answer = uiText(c.answer, 10);
        EXPECT_TRUE(answer.contains(c.missingKey) && answer.contains(c.whereToAdd)) << answer.toStdString();
        runOnDisplay(testDisplay(), buildPath(SCREEN_GRAB),
                     {qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")))
                      + QStringLiteral("/ask-without-key-") + QString::fromLatin1(c.language) + QStringLiteral(".png")});
        EXPECT_EQ(lineText(), QString()); // an answer is shown, never pasted

        // A translation (the chord with Shift, ended by a tap), the error still shown.
        ASSERT_TRUE(focusLine());
        const qsizetype translating = translateByChord();
        ASSERT_GE(translating, 0) << app.logText().toStdString();
        EXPECT_TRUE(waitUntil([&] { return lineText() == kTranscript; }, 30000)) << lineText().toStdString();
        // The capsule's words (it hides by itself) as it was shown, then the voice page's status line.
        EXPECT_TRUE(app.waitForLog(QStringLiteral("show(state: success(\"") + c.translationCapsule + QStringLiteral("\""),
                                   5000, translating))
            << app.logSince(translating).toStdString();
        ASSERT_TRUE(uiClick(c.voicePage));
        EXPECT_EQ(uiText(c.translationStatus, 10), c.translationStatus);

        EXPECT_TRUE(uiText(QStringLiteral("*") + c.notTranscription + QStringLiteral("*"), 1).isEmpty());
        target.command("set line ");
        EXPECT_EQ(quitWithSigterm(), 0);
    }
}

// Language-model failures with a provider of the user's own (an OpenAI-compatible base
// URL, its key in the keyring) that answers as the chat-completions protocol documents:
// each failure kind of a translation says its own cause in the capsule and in the
// recent row (the raw transcript went out, confirmed); Ask Anything's answer window
// shows its failure text with the recovery note, never the provider's body; a provider
// that never answers shows the waiting note in the capsule within 5 s of the request,
// and the broad cancel ends the run at once with nothing pasted.
TEST_F(EndToEnd, LanguageModelFailuresSayWhyAndASilentProviderCanBeCancelledAtOnce)
{
    using B = FakeChatCompletions::Behaviour;
    FakeChatCompletions provider;
    ASSERT_NO_FATAL_FAILURE(startTargetAndLaunchWithKeyedProvider(provider));

    auto focusTarget = [&] {
        target.command("set line ");
        return focusLine();
    };

    struct Case {
        B behaviour;
        QString cause; // in the capsule and the recent row
    };
    const QList<Case> cases = {
        {B::keyRejected, QStringLiteral("API Key 被拒绝")}, {B::rateLimited, QStringLiteral("请求被限流")},
        {B::serverError, QStringLiteral("服务商出错")},     {B::malformed, QStringLiteral("回答无法读取")},
        {B::cutOff, QStringLiteral("回答中断")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cause.toStdString());
        provider.setBehaviour(c.behaviour);
        ASSERT_TRUE(focusTarget());
        const int asked = provider.completionRequests();
        const qsizetype from = translateByChord();
        ASSERT_GE(from, 0) << app.logText().toStdString();
        EXPECT_TRUE(waitUntil([&] { return lineText() == kTranscript; }, 40000)) << lineText().toStdString();
        EXPECT_GT(provider.completionRequests(), asked) << "the provider was never asked";
        EXPECT_TRUE(app.waitForLog(QStringLiteral("show(state: success(\"翻译失败（") + c.cause
                                       + QStringLiteral("），已粘贴原文\""),
                                   5000, from))
            << app.logSince(from).toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 10000, from));
    }

    // Ask Anything with the key rejected: the answer window's failure text.
    provider.setBehaviour(B::keyRejected);
    ASSERT_TRUE(focusTarget());
    const qsizetype asking = askByChord();
    ASSERT_GE(asking, 0) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: error"), 40000, asking))
        << app.logSince(asking).toStdString();
    const QString answer = uiText(QStringLiteral("*错误信息：*"), 10);
    EXPECT_TRUE(answer.startsWith(QStringLiteral("❌ Ask Anything 处理失败"))) << answer.toStdString();
    EXPECT_TRUE(answer.contains(QStringLiteral("服务商拒绝了 API Key（HTTP 401），请在设置中检查密钥"))) << answer.toStdString();
    EXPECT_TRUE(answer.contains(QStringLiteral("恢复信息："))) << answer.toStdString();
    EXPECT_FALSE(answer.contains(u'{') || answer.contains(QStringLiteral("invalid_api_key"))) << answer.toStdString();
    EXPECT_EQ(lineText(), QString());

    // A provider that takes the request and never answers.
    provider.setBehaviour(B::silent);
    ASSERT_TRUE(focusTarget());
    const int asked = provider.completionRequests();
    const qsizetype silent = translateByChord();
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(waitUntil([&] { return provider.completionRequests() > asked; }, 40000)) << "the provider was never asked";
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    const QString hint = QStringLiteral("服务商未回应，仍在等待…");
    EXPECT_TRUE(app.waitForLog(QStringLiteral("show(state: transcribing(\"") + hint, 5000, silent))
        << app.logSince(silent).toStdString();
    EXPECT_LT(sinceAsked.elapsed(), 5000);
    EXPECT_EQ(uiText(hint, 5), hint) << "the capsule does not show the note";
    // Once the capsule's widening animation is over.
    grabWhenStill(testDisplay(), buildPath(SCREEN_GRAB),
                  qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")))
                      + QStringLiteral("/language-model-silent-provider.png"));
    // The broad cancel of the window's status panel.
    ASSERT_TRUE(uiClick(QStringLiteral("最近内容与状态")));
    const qsizetype cancelling = app.logSize();
    ASSERT_TRUE(uiClick(QStringLiteral("取消当前处理")));
    QElapsedTimer sinceCancel;
    sinceCancel.start();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("show(state: cancelled"), 1000, cancelling))
        << app.logSince(cancelling).toStdString();
    EXPECT_LT(sinceCancel.elapsed(), 1000);
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, cancelling)) << app.logSince(cancelling).toStdString();

    // The recent list (still open): the failed answer's and a failed translation's rows
    // name their causes (a reader hears them too), not a failed transcription.
    runOnDisplay(testDisplay(), buildPath(SCREEN_GRAB),
                 {qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")))
                  + QStringLiteral("/language-model-failure-rows.png")});
    const QString rows = ui("descriptions", QStringLiteral("*重试转录：*"), 10);
    EXPECT_TRUE(rows.contains(QStringLiteral("Ask Anything 失败（API Key 被拒绝）"))) << rows.toStdString();
    EXPECT_TRUE(rows.contains(QStringLiteral("翻译失败（") + cases.constLast().cause + QStringLiteral("）")))
        << rows.toStdString();
    // The cancelled translation's kept recording reads cancelled, not failed.
    EXPECT_TRUE(rows.contains(QStringLiteral("处理已取消"))) << rows.toStdString();
    EXPECT_FALSE(rows.contains(QStringLiteral("转录失败"))) << rows.toStdString();

    // A quit while the silent provider holds a request open ends within its bound.
    ASSERT_TRUE(focusTarget());
    const int before = provider.completionRequests();
    ASSERT_GE(translateByChord(), 0);
    ASSERT_TRUE(waitUntil([&] { return provider.completionRequests() > before; }, 40000)) << "the provider was never asked";
    // The application works its rounds in turn: with a later one under way, a paste the
    // cancelled one should not have made would have come.
    EXPECT_EQ(lineText(), QString()) << "the cancelled run pasted";
    EXPECT_EQ(quitWithSigterm(), 0) << app.logSince(cancelling).toStdString();

    // Started again, the recent list's rows say what they said before, causes and all.
    ASSERT_NO_FATAL_FAILURE(startIn());
    ASSERT_TRUE(uiClick(QStringLiteral("最近内容与状态")));
    // The rows come first and their records' causes a moment later (the list fills in
    // what loads late): read them once every row says what it said before.
    QStringList restored;
    waitUntil([&] {
        restored = ui("descriptions", QStringLiteral("*重试转录：*"), 10).split(u'\n');
        for (const QString &row : rows.split(u'\n', Qt::SkipEmptyParts))
            if (!restored.contains(row))
                return false;
        return restored.contains(QStringLiteral("处理中断：应用已退出"));
    }, 30000);
    for (const QString &row : rows.split(u'\n', Qt::SkipEmptyParts))
        EXPECT_TRUE(restored.contains(row)) << row.toStdString() << " is not in\n" << restored.join(u'\n').toStdString();
    EXPECT_TRUE(restored.contains(QStringLiteral("Ask Anything 失败（API Key 被拒绝）"))) << restored.join(u'\n').toStdString();
    // The translation the quit cut short says so.
    EXPECT_TRUE(restored.contains(QStringLiteral("处理中断：应用已退出"))) << restored.join(u'\n').toStdString();
    // A clean quit is no crash: no record reads as one.
    for (const QString &path : recordFiles(app.appSupportFolder())) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString json = QString::fromUtf8(file.readAll());
        EXPECT_FALSE(json.contains(QStringLiteral("应用异常退出"))) << json.toStdString();
    }
    EXPECT_EQ(quitWithSigterm(), 0);
}

// An Ask Anything whose provider refused the key keeps its recording; with the key
// accepted again, a click on the capsule's retry runs that recording once more and its
// answer shows (nothing is pasted).
TEST_F(EndToEnd, TheCapsulesRetryRunsAFailedDictationsKeptRecordingAgain)
{
    using B = FakeChatCompletions::Behaviour;
    FakeChatCompletions provider;
    ASSERT_NO_FATAL_FAILURE(startTargetAndLaunchWithKeyedProvider(provider));
    provider.setBehaviour(B::keyRejected);
    ASSERT_TRUE(focusLine());
    const qsizetype asking = askByChord();
    ASSERT_GE(asking, 0) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: error"), 40000, asking))
        << app.logSince(asking).toStdString();
    const QString capsule = uiText(QStringLiteral("Ask Anything 失败：*"), 10);
    EXPECT_TRUE(capsule.endsWith(QStringLiteral(" — 录音已保存"))) << capsule.toStdString();
    shot(QStringLiteral("kept-recording-capsule-retry"));

    const QString retried = QStringLiteral("重试后的回答");
    provider.setAnswer(retried);
    provider.setBehaviour(B::answer);
    const int refused = provider.completionRequests();
    const qsizetype clicked = app.logSize();
    ASSERT_TRUE(uiClick(QStringLiteral("重试"))) << "the capsule offers no retry";
    EXPECT_TRUE(app.waitForLog(QStringLiteral("Retry requested: id="), 10000, clicked))
        << app.logSince(clicked).toStdString();
    EXPECT_TRUE(waitUntil([&] { return provider.completionRequests() > refused; }, 40000))
        << "the retry never asked the provider\n" << app.logSince(clicked).toStdString();
    EXPECT_TRUE(uiText(QStringLiteral("*") + retried + QStringLiteral("*"), 40).contains(retried))
        << app.logSince(clicked).toStdString();
    shot(QStringLiteral("kept-recording-retried-answer"));
    EXPECT_EQ(lineText(), QString()) << "an answer is shown, never pasted";
    EXPECT_EQ(quitWithSigterm(), 0);
}

// A newcomer's home without a speech model: every place that says whether dictation
// can work says the model is missing and how to get it (the voice page, the popover's
// panel with its badge, the capsule after a dictation, the kept recording's row), and
// the capsule's one click starts the download from the model hub (a local one here).
TEST_F(EndToEnd, AFreshHomeWithoutASpeechModelSaysSoEverywhereAndTheCapsuleStartsItsDownload)
{
    FakeModelHub hub;
    const QString repo = serveSpeechModel(hub);
    FakeModelHub::FileFault held;
    held.holdAfterBytes = 4096; // the download stays under way while the surfaces are read
    hub.setFault(repo, QStringLiteral("model.safetensors"), held);
    auto release = qScopeGuard([&] { hub.releaseHeld(); });

    ASSERT_TRUE(startInFreshHome(hub));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
        << app.logText().toStdString();

    // Before any try: the voice page and the popover's panel say it, with the download at hand.
    ASSERT_TRUE(uiClick(QStringLiteral("语音输入 / 翻译")));
    EXPECT_FALSE(uiText(QStringLiteral("还没有语音识别模型，听写前需要先下载（约 *"), 20).isEmpty());
    EXPECT_TRUE(uiText(QStringLiteral("可以开始听写。"), 1).isEmpty()) << "the voice page says it is ready";
    ASSERT_TRUE(uiClick(QStringLiteral("最近内容与状态")));
    EXPECT_FALSE(uiText(QStringLiteral("识别模型未下载"), 10).isEmpty()) << "the panel's badge";
    EXPECT_TRUE(uiText(QStringLiteral("本地模型已就绪"), 1).isEmpty()) << "the panel's badge says ready";
    ui("exists", QStringLiteral("下载模型"), 5);
    EXPECT_EQ(lastUiExit, 0) << "no download offered beside the notice";
    keys->movePointer(20, 20);
    shot(QStringLiteral("no-model-panel"));
    // Away from every page with a download button, so the capsule's is the one showing.
    ASSERT_TRUE(uiClick(QStringLiteral("最近内容与状态")));
    ASSERT_TRUE(uiClick(QStringLiteral("常规")));
    ui("exists", QStringLiteral("下载模型"), 2);
    ASSERT_NE(lastUiExit, 0) << "a download button still shows away from the voice page";

    // A dictation fails for want of the model: the capsule names it and offers the download.
    const qsizetype before = app.logSize();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    speak();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: error"), 30000, before))
        << app.logSince(before).toStdString();
    EXPECT_EQ(uiText(QStringLiteral("语音识别模型未下载 — 录音已保存"), 10), QStringLiteral("语音识别模型未下载 — 录音已保存"));
    // The error line under the status: what is missing and where to get it.
    const QString log = app.logSince(before);
    const QString failed = log.mid(log.indexOf(QStringLiteral("Dictation session failed at "))).section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(failed.contains(QStringLiteral("at model: 尚未安装语音识别模型")) && failed.contains(QStringLiteral("「AI 模型」页")))
        << failed.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("delivery.start")));
    shot(QStringLiteral("no-model-capsule"));

    const qsizetype clicked = app.logSize();
    ASSERT_TRUE(uiClick(QStringLiteral("下载模型"))) << "the capsule offers no download";
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: success(\"已开始下载语音识别模型\""), 10000, clicked))
        << app.logSince(clicked).toStdString();
    EXPECT_TRUE(waitUntil([&] { return !hub.requestsFor(QStringLiteral("model.safetensors"), "GET").empty(); }, 60000))
        << "the hub was never asked for the model\n" << app.logSince(clicked).toStdString();

    // The voice page follows the download; the panel's row names why the recording was kept.
    ASSERT_TRUE(uiClick(QStringLiteral("语音输入 / 翻译")));
    EXPECT_FALSE(uiText(QStringLiteral("正在下载语音识别模型…*"), 20).isEmpty());
    // The AI model page's bar is named and tells how far it is, as a screen reader reads it.
    ASSERT_TRUE(uiClick(QStringLiteral("AI 模型")));
    const QString done = ui("descriptions", QStringLiteral("下载进度"), 10);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+%$")).match(done).hasMatch()) << "the download's bar says: "
                                                                                       << done.toStdString();
    ASSERT_TRUE(uiClick(QStringLiteral("最近内容与状态")));
    // A screen reader hears the kept row's title as its description.
    EXPECT_EQ(ui("descriptions", QStringLiteral("重试转录：*"), 10), QStringLiteral("语音识别模型不可用"))
        << "the kept recording's row does not name its cause";
    EXPECT_FALSE(uiText(QStringLiteral("正在下载语音识别模型…*"), 10).isEmpty()) << "the panel's notice";
    keys->movePointer(20, 20);
    shot(QStringLiteral("no-model-downloading"));
    release.dismiss();
    hub.clearFaults(); // the cut transfer resumes and completes
    hub.releaseHeld();

    // Once the download is in, no surface still says the model is missing: the failure
    // shown for its absence goes from the panel and the voice page without a restart.
    EXPECT_FALSE(uiText(QStringLiteral("本地模型已就绪"), 60).isEmpty()) << "the download never finished\n"
                                                                       << app.logSince(clicked).toStdString();
    EXPECT_TRUE(uiText(QStringLiteral("*尚未安装语音识别模型*"), 2).isEmpty()) << "the panel keeps the missing model's failure";
    keys->movePointer(20, 20);
    shot(QStringLiteral("no-model-installed-panel"));
    ASSERT_TRUE(uiClick(QStringLiteral("最近内容与状态")));
    ASSERT_TRUE(uiClick(QStringLiteral("语音输入 / 翻译")));
    EXPECT_EQ(uiText(QStringLiteral("可以开始听写。"), 20), QStringLiteral("可以开始听写。"));
    EXPECT_TRUE(uiText(QStringLiteral("*尚未安装语音识别模型*"), 1).isEmpty()) << "the voice page keeps the missing model's failure";
    shot(QStringLiteral("no-model-installed-voice-page"));
    EXPECT_EQ(quitWithSigterm(), 0);
}

// The capsule's offer of the missing model is stale once the model is in, whichever
// control started the download: here the File Transcription notice's, not the capsule's.
TEST_F(EndToEnd, TheCapsuleNamingTheMissingModelGoesWhenADownloadStartedElsewhereCompletes)
{
    FakeModelHub hub;
    serveSpeechModel(hub);
    ASSERT_TRUE(startInFreshHome(hub));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
        << app.logText().toStdString();
    ASSERT_TRUE(uiClick(QStringLiteral("常规")));

    const qsizetype before = app.logSize();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    speak();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: error"), 30000, before))
        << app.logSince(before).toStdString();
    const QString gap = QStringLiteral("语音识别模型未下载 — 录音已保存");
    ASSERT_EQ(uiText(gap, 10), gap);

    ASSERT_TRUE(uiClick(QStringLiteral("文件转录")));
    ASSERT_TRUE(uiClick(QStringLiteral("下载"))) << "the notice offers no download";
    EXPECT_TRUE(waitUntil([&] { return !hub.requestsFor(QStringLiteral("model.safetensors"), "GET").empty(); }, 60000))
        << "the hub was never asked for the model\n" << app.logSince(before).toStdString();
    // Gone, with its download control, as soon as the model is ready.
    EXPECT_TRUE(waitUntil([&] {
        ui("exists", gap, 1);
        return lastUiExit != 0;
    }, 90000)) << "the capsule still names the missing model\n" << app.logSince(before).toStdString();
    ui("exists", QStringLiteral("下载模型"), 1);
    EXPECT_NE(lastUiExit, 0) << "a download is still offered";
    ASSERT_TRUE(uiClick(QStringLiteral("语音输入 / 翻译")));
    EXPECT_EQ(uiText(QStringLiteral("可以开始听写。"), 20), QStringLiteral("可以开始听写。")) << "the model is not ready";
    keys->movePointer(20, 20);
    shot(QStringLiteral("no-model-downloaded-elsewhere"));
    EXPECT_EQ(quitWithSigterm(), 0);
}

// A fresh home opens on File Transcription, whose notice names what is missing: the
// download is one click there too, not only a way to the model pages.
TEST_F(EndToEnd, AFreshHomesFileTranscriptionNoticeDownloadsTheMissingModelsInOneClick)
{
    FakeModelHub hub;
    serveSpeechModel(hub);
    ASSERT_TRUE(startInFreshHome(hub));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: first frame drawn"), 20000)) << app.logText().toStdString();
    ASSERT_TRUE(uiClick(QStringLiteral("文件转录")));
    EXPECT_FALSE(uiText(QStringLiteral("查看模型"), 20).isEmpty()) << "the notice is not shown";
    keys->movePointer(20, 20);
    shot(QStringLiteral("file-page-missing-models"));
    const qsizetype before = app.logSize();
    ASSERT_TRUE(uiClick(QStringLiteral("下载"))) << "the notice offers no download";
    EXPECT_TRUE(waitUntil([&] { return !hub.requestsFor(QStringLiteral("model.safetensors"), "GET").empty(); }, 60000))
        << "the hub was never asked for the recognition model\n" << app.logSince(before).toStdString();
    // The same click asks for the companions the page also names.
    EXPECT_TRUE(waitUntil([&] {
        for (const FakeModelHub::Request &r : hub.requests())
            if (r.path.contains("pyannote") || r.path.contains("Qwen3-ForcedAligner"))
                return true;
        return false;
    }, 60000)) << "no companion download began\n" << app.logSince(before).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}

// A quit while the speech model comes in ends its transfer with the process: nothing
// is fetched again or installed after "terminated", the process is gone soon after,
// and a launch in that moment starts normally instead of handing its start to a
// process that will never answer.
TEST_F(EndToEnd, AQuitDuringAModelDownloadEndsItAndALaunchMeanwhileStartsNormally)
{
    FakeModelHub hub;
    const QString repo = serveSpeechModel(hub);
    // 4 MiB of weights at 256 KiB/s: still coming in when the quit arrives.
    constexpr qint64 weightBytes = qint64(4) << 20;
    const QByteArray header = "{\"w\":{\"dtype\":\"U8\",\"shape\":[" + QByteArray::number(weightBytes)
                              + "],\"data_offsets\":[0," + QByteArray::number(weightBytes) + "]}}";
    QByteArray weights(8, '\0');
    qToLittleEndian<quint64>(quint64(header.size()), reinterpret_cast<uchar *>(weights.data()));
    hub.writeFile(repo, QStringLiteral("model.safetensors"), weights + header + QByteArray(weightBytes, '\0'));
    FakeModelHub::FileFault slow;
    slow.bytesPerSecond = 256 * 1024;
    hub.setFault(repo, QStringLiteral("model.safetensors"), slow);

    ASSERT_TRUE(startInFreshHome(hub));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: first frame drawn"), 20000)) << app.logText().toStdString();
    ASSERT_TRUE(uiClick(QStringLiteral("文件转录")));
    ASSERT_FALSE(uiText(QStringLiteral("查看模型"), 20).isEmpty()) << "the notice is not shown";
    ASSERT_TRUE(uiClick(QStringLiteral("下载"))) << "the notice offers no download";
    ASSERT_TRUE(hub.waitForBytesSent(repo, QStringLiteral("model.safetensors"), 256 * 1024, 60000))
        << app.logText().toStdString();
    const size_t fetches = hub.requestsFor(QStringLiteral("model.safetensors"), "GET").size();

    app.sendSignal(SIGTERM);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Brintovale terminated"), 10000)) << app.logText().toStdString();
    QElapsedTimer sinceTerminated;
    sinceTerminated.start();
    const qsizetype relaunchedAt = app.logSize();
    AppUnderTest next;
    AppUnderTest::Options o = optionsIn();
    o.extraEnv.insert(QStringLiteral("HF_ENDPOINT"), hub.endpoint());
    ASSERT_TRUE(next.start(o));
    const int code = app.waitForExit(30000);
    const qint64 goneMs = sinceTerminated.elapsed();
    std::printf("process gone %lld ms after \"terminated\"\n", static_cast<long long>(goneMs));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(hub.requestsFor(QStringLiteral("model.safetensors"), "GET").size(), fetches)
        << "the weights were asked for again after the quit";
    const QString installed = home + QStringLiteral("/.local/share/Brintovale/Models/qwen3-speech/models/") + repo;
    EXPECT_FALSE(QFileInfo::exists(installed + QStringLiteral("/model.safetensors"))) << "installed after the quit";

    EXPECT_TRUE(next.waitForLog(QStringLiteral("Brintovale started successfully"), 60000, relaunchedAt))
        << next.logSince(relaunchedAt).toStdString() << next.standardError().toStdString();
    EXPECT_TRUE(next.isRunning()) << next.standardError().toStdString();
    EXPECT_FALSE(next.standardError().contains("already running")) << next.standardError().toStdString();
    next.sendSignal(SIGTERM);
    EXPECT_EQ(next.waitForExit(15000), 0);
}

// A dictation the recognizer heard only punctuation in: nothing is pasted, and the
// voice page's status line says why in words, not by the reason's code name.
TEST_F(EndToEnd, ADictationThatHeardNothingUsefulSaysWhyInWordsOnTheVoicePage)
{
    startTarget(); // first: the application's window, shown later, stays above it
    home = makeTempDir(QStringLiteral("home"));
    AppUnderTest::installStandInModel(home);
    ASSERT_NO_FATAL_FAILURE(startIn(QStringLiteral("。")));
    ASSERT_TRUE(focusLine());
    const qsizetype before = app.logSize();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    speak();
    keys->tap("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: emptyResult"), 30000, before))
        << app.logSince(before).toStdString();
    ASSERT_TRUE(uiClick(QStringLiteral("语音输入 / 翻译")));
    const QString reason = QStringLiteral("识别结果只有语气词或标点，已丢弃。");
    EXPECT_EQ(uiText(reason, 10), reason);
    EXPECT_TRUE(uiText(QStringLiteral("*trivialTranscript*"), 1).isEmpty());
    EXPECT_EQ(lineText(), QString());
    EXPECT_EQ(quitWithSigterm(), 0);
}

// A control that is off for a reason says the reason where a screen reader is: as its
// description, in the interface's language (the tray switch, the web-search switch,
// the feedback button of an installation without a feedback service).
TEST_F(EndToEnd, ControlsThatAreOffForAReasonSayItAsTheirDescriptionInBothLanguages)
{
    struct Language {
        const char *code;
        QString general, aiModels, contact, tray, trayOn, trayOff, search, searchDetail, send, notConfigured;
    };
    const Language languages[] = {
        {"zh", "常规", "AI 模型", "联系我们", "在状态栏中显示", "状态栏图标始终显示，可快速切换麦克风和找回最近内容。",
         "桌面没有状态栏托盘，图标无法显示。关闭窗口后 Brintovale 仍在后台运行：再次启动 Brintovale 即可打开窗口，按 Ctrl+Q 退出。",
         "Brave 网络搜索", "AI 助手自动搜索网络获取实时信息", "发送反馈", "此安装未配置反馈服务，暂时无法发送。"},
        {"en", "General", "AI Models", "Contact Us", "Show in the system tray",
         "The tray icon is always shown, for switching microphones and recovering recent content quickly.",
         "This desktop has no tray, so the icon cannot be shown. Brintovale keeps running when its window is closed: "
         "start Brintovale again to bring the window back, press Ctrl+Q to quit.",
         "Brave web search", "Ask Anything searches the web for up-to-date information", "Send feedback",
         "Feedback is not configured on this installation, so nothing can be sent."},
    };
    for (const Language &l : languages) {
        SCOPED_TRACE(l.code);
        home = makeTempDir(QStringLiteral("home"));
        ASSERT_TRUE(writeOnboardedPreferences(home, l.code));
        ASSERT_TRUE(app.start(optionsIn()));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: first frame drawn"), 20000)) << app.logText().toStdString();
        // Every description of the showing elements so named, one a line.
        const auto descriptions = [&](const QString &name) {
            return ui("descriptions", name, 10).split(QLatin1Char('\n'));
        };
        // A page just shown may name its controls before it describes them.
        const auto describedAs = [&](const QString &name, const QStringList &wanted) {
            return waitUntil([&] {
                const QStringList now = descriptions(name);
                return std::any_of(wanted.begin(), wanted.end(), [&](const QString &w) { return now.contains(w); });
            }, 15000);
        };

        ASSERT_TRUE(uiClick(l.general));
        EXPECT_TRUE(describedAs(l.tray, {l.trayOn, l.trayOff})) << descriptions(l.tray).join(u'|').toStdString();
        ASSERT_TRUE(uiClick(l.aiModels));
        EXPECT_TRUE(describedAs(l.search, {l.searchDetail})) << descriptions(l.search).join(u'|').toStdString();
        ASSERT_TRUE(uiClick(l.contact));
        ASSERT_EQ(uiText(l.notConfigured, 10), l.notConfigured) << "this installation has a feedback service";
        EXPECT_TRUE(describedAs(l.send, {l.notConfigured})) << descriptions(l.send).join(u'|').toStdString();
        shot(QStringLiteral("reasons-as-descriptions-") + QString::fromLatin1(l.code));
        EXPECT_EQ(quitWithSigterm(), 0);
    }
}

// The sign-in sheet, opened from the account menu with the pointer, stands over the
// middle of the main window (the menu it was opened from is no window of its own to
// centre on).
TEST_F(EndToEnd, TheSignInSheetOpenedFromTheAccountMenuStandsOverTheMainWindow)
{
    home = makeTempDir(QStringLiteral("home"));
    ASSERT_TRUE(writeOnboardedPreferences(home, "en"));
    QFile auth(home + QStringLiteral("/.config/Brintovale/auth.json"));
    ASSERT_TRUE(auth.open(QIODevice::WriteOnly));
    auth.write(R"({"SUPABASE_URL": "http://127.0.0.1:9", "SUPABASE_PUBLISHABLE_KEY": "pk-test"})");
    auth.close();
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: first frame drawn"), 20000)) << app.logText().toStdString();

    // A window's box on the screen, by its title, as the X server has it.
    const auto windowBox = [&](const QString &title) {
        QRect box;
        waitUntil([&] {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), testDisplay());
            p.setProcessEnvironment(env);
            p.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$'),
                                                QStringLiteral("getwindowgeometry"), QStringLiteral("--shell")});
            p.waitForFinished(5000);
            QHash<QString, int> v;
            for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n')))
                if (const qsizetype eq = line.indexOf(QLatin1Char('=')); eq > 0)
                    v.insert(line.left(eq), line.mid(eq + 1).toInt());
            box = QRect(v.value(QStringLiteral("X")), v.value(QStringLiteral("Y")), v.value(QStringLiteral("WIDTH")),
                        v.value(QStringLiteral("HEIGHT")));
            return !box.isEmpty();
        }, 10000);
        return box;
    };
    const QRect main = windowBox(QStringLiteral("Brintovale"));
    ASSERT_FALSE(main.isEmpty());
    // The account row takes clicks once sign-in has started, after the first frame and the
    // keyring's answer (seconds on a busy machine); a click before then does nothing.
    const QString accountRow = QStringLiteral("Sign in to Brintovale or create an account");
    ASSERT_EQ(ui("enabled", accountRow, 60), QString()) << app.logText().toStdString();
    ASSERT_EQ(lastUiExit, 0) << app.logText().toStdString();
    ASSERT_TRUE(uiClick(accountRow));
    // The button in the panel, not the row's line under it that reads the same.
    ASSERT_EQ(ui("button", QStringLiteral("Sign in or create an account"), 10), QString());
    ASSERT_EQ(lastUiExit, 0);
    const QRect sheet = windowBox(QStringLiteral("Sign in to Brintovale"));
    ASSERT_FALSE(sheet.isEmpty()) << app.logText().toStdString();
    EXPECT_LE(std::abs(sheet.center().x() - main.center().x()), 24)
        << "sheet at x=" << sheet.x() << ", main window " << main.x() << ".." << main.right();
    EXPECT_TRUE(main.contains(sheet.center()));
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(EndToEnd, ASecondLaunchHandsItsURLToTheRunningOneAndEnds)
{
    launch();
    // The main window as it shows at start, drawn and still (kept where BRINTOVALE_SCREENSHOT_DIR points).
    waitForStillScreen(testDisplay(), buildPath(SCREEN_GRAB));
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

// Two launches started within a millisecond of each other in one home, twenty
// times: every time exactly one instance stays and the other hands over and ends.
TEST_F(EndToEnd, TwoLaunchesAtTheSameMomentLeaveExactlyOneInstance)
{
    // The environment a launch of a fresh home gets, as plain strings for spawning.
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = makeTempDir(QStringLiteral("home"));
    o.display = testDisplay();
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Brintovale started successfully"), 20000)) << app.logText().toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
    std::vector<QByteArray> strings;
    for (const QString &entry : app.environment().toStringList())
        strings.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    QByteArray program = o.binary.toLocal8Bit();
    char *argv[] = {program.data(), nullptr};

    const auto exited = [](pid_t pid, int *status) { return ::waitpid(pid, status, WNOHANG) == pid; };
    // Both children wait on one pipe and start the program when it closes: one
    // close wakes both, so the two starts lie well within a millisecond.
    const auto launchTogether = [&](pid_t (&pids)[2]) {
        int gate[2];
        if (::pipe(gate) != 0)
            return false;
        for (pid_t &pid : pids) {
            pid = ::fork();
            if (pid == 0) { // only async-signal-safe calls from here
                ::close(gate[1]);
                char byte;
                while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                }
                ::execve(argv[0], argv, envp.data());
                ::_exit(127);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);
        return pids[0] > 0 && pids[1] > 0;
    };
    int single = 0;
    for (int round = 1; round <= 20; ++round) {
        pid_t pids[2] = {0, 0};
        const qsizetype before = app.logSize();
        ASSERT_TRUE(launchTogether(pids));
        int status[2] = {0, 0};
        bool gone[2] = {false, false};
        waitUntil([&] {
            for (int i = 0; i < 2; ++i)
                gone[i] = gone[i] || exited(pids[i], &status[i]);
            return gone[0] || gone[1];
        }, 15000);
        // The one that stays is an instance for good, not one about to end: it got past
        // the claim of the single instance and started.
        app.waitForLog(QStringLiteral("Brintovale started successfully"), 20000, before);
        for (int i = 0; i < 2; ++i)
            gone[i] = gone[i] || exited(pids[i], &status[i]);
        const int loser = gone[0] ? 0 : 1;
        if (gone[0] != gone[1] && WIFEXITED(status[loser]) && WEXITSTATUS(status[loser]) == 0)
            ++single;
        else
            ADD_FAILURE() << "round " << round << ": first " << (gone[0] ? "ended" : "runs") << " (status " << status[0]
                          << "), second " << (gone[1] ? "ended" : "runs") << " (status " << status[1] << ")";
        for (int i = 0; i < 2; ++i) {
            if (gone[i])
                continue;
            ::kill(pids[i], SIGTERM);
            if (!waitUntil([&] { return exited(pids[i], &status[i]); }, 20000)) {
                ::kill(pids[i], SIGKILL);
                ::waitpid(pids[i], &status[i], 0);
            }
        }
    }
    EXPECT_EQ(single, 20);
}

namespace {

// The session's accessibility bus launcher, started and then stopped (SIGSTOP): it
// owns its name and takes every call, and answers none until it is resumed, as a
// launcher starved of the processor does. Resumed when the guard goes.
struct StoppedAccessibilityLauncher {
    qint64 pid = 0;
    QString why;
    StoppedAccessibilityLauncher()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        const QDBusMessage address = bus.call(
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
            QDBus::Block, 60000);
        if (address.type() != QDBusMessage::ReplyMessage) {
            why = QStringLiteral("no accessibility bus launcher: ") + address.errorMessage();
            return;
        }
        const QDBusReply<uint> owner = bus.interface()->servicePid(QStringLiteral("org.a11y.Bus"));
        if (!owner.isValid() || owner.value() == 0 || ::kill(pid_t(owner.value()), SIGSTOP) != 0) {
            why = QStringLiteral("the launcher's process could not be stopped");
            return;
        }
        pid = owner.value();
    }
    void resume()
    {
        if (pid > 0)
            ::kill(pid_t(pid), SIGCONT);
        pid = 0;
    }
    ~StoppedAccessibilityLauncher() { resume(); }
};

// The slowest answer of the application's health route (served on its main thread)
// over the calls made while `more` holds, at least `atLeast` of them.
qint64 slowestHealthWhile(const AgentConnection &api, int atLeast, const std::function<bool()> &more)
{
    qint64 slowest = 0;
    for (int i = 0; i < atLeast || more(); ++i) {
        QElapsedTimer clock;
        clock.start();
        const int status = agentRequest(api, "GET", "/api/v1/health", {}, 4000).first;
        slowest = std::max(slowest, status == 200 ? clock.elapsed() : qint64(999999));
        QThread::msleep(100);
    }
    return slowest;
}

} // namespace

// An accessibility bus that takes calls and answers none (its launcher stopped): the
// window keeps answering through the start and the first checks, the keys are watched,
// accessibility counts as off until the bus answers and as on once it does, and a quit
// meanwhile ends at once.
TEST_F(EndToEnd, AnAccessibilityBusThatDoesNotAnswerLeavesTheApplicationAnswering)
{
    StoppedAccessibilityLauncher launcher;
    if (!launcher.why.isEmpty()) {
        if (inCI())
            FAIL() << launcher.why.toStdString();
        GTEST_SKIP() << launcher.why.toStdString();
    }
    home = makeTempDir(QStringLiteral("home"));
    AppUnderTest::installStandInModel(home);
    const AppUnderTest::Options o = optionsIn();
    QElapsedTimer sinceStart, sinceRegistered;
    sinceStart.start();
    ASSERT_TRUE(app.start(o));
    // The keys are watched within the bound an ordinary start has (the bus's time-out
    // is 25 s), and the window answers through the first check (1.5 s in) and two
    // polls after it.
    const QString registered = QStringLiteral("Startup: global shortcut registered observation=true");
    const auto sawRegistration = [&] {
        if (!sinceRegistered.isValid() && app.logText().contains(registered))
            sinceRegistered.start();
        return sinceRegistered.isValid();
    };
    AgentConnection api;
    ASSERT_TRUE(waitUntil([&] {
        api = readAgentConnection(app.appSupportFolder());
        return !api.baseURL.isEmpty();
    }, 20000)) << app.logText().toStdString();
    const qint64 slowest = slowestHealthWhile(api, 10, [&] {
        return sawRegistration() ? sinceRegistered.elapsed() < 4500 : sinceStart.elapsed() < 20000;
    });
    EXPECT_LT(slowest, 2000) << "the main thread stalled on the accessibility bus\n" << app.logText().toStdString();
    EXPECT_TRUE(sawRegistration()) << app.logText().toStdString();
    EXPECT_FALSE(app.logText().contains(QStringLiteral("result = true"))) << "the bus answered: the test proves nothing";

    // The bus answers: the state follows.
    launcher.resume();
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logText();
        return log.contains(QStringLiteral("requestAccessibilityPermission: result = true"))
            || log.contains(QStringLiteral("poll: granted"));
    }, 30000)) << app.logText().toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);

    // Stopped again with a call of a new start open: a quit does not wait for it.
    StoppedAccessibilityLauncher again;
    ASSERT_TRUE(again.why.isEmpty()) << again.why.toStdString();
    const qsizetype before = app.logSize();
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Brintovale started successfully"), 30000, before)) << app.logText().toStdString();
    EXPECT_EQ(quitWithSigterm(), 0) << app.logSince(before).toStdString();
}
