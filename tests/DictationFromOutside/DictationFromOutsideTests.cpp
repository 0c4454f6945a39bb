// The real application dictating from outside, as a user meets it: the first words
// of a hold on an input that was asleep, a window whose field cannot be read (a
// password prompt in xterm), a tap of the trigger right after an ordinary Ctrl
// shortcut, a cancel a second into a recording whose input was asleep, a Qt
// Quick text area in Qt's own `qml` runtime, and a dictation cut short while its
// paste waited, on screen again at the next start.
#include "tests/Support/EndToEnd/AccessibleFocus.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

// X11 last: its macros (Bool, Status, None) break Qt headers.
#include "tests/Support/PrivateDesktop.h"
#include <X11/keysym.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kTranscript = QStringLiteral("你好世界 hello");

// `ms` of a 1 kHz tone at half scale, 16 kHz.
std::vector<qint16> tone(int ms)
{
    std::vector<qint16> out(size_t(PrivatePulseAudio::sampleRate * ms / 1000));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = qint16(16384 * std::sin(2 * M_PI * 1000.0 * double(i) / PrivatePulseAudio::sampleRate));
    return out;
}

// The samples of a recording: 32-bit float mono WAV, read from its "data" chunk.
std::vector<float> wavSamples(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        quint32 size = 0;
        std::memcpy(&size, bytes.constData() + at + 4, 4);
        if (bytes.mid(at, 4) == "data") {
            const qsizetype n = std::min<qsizetype>(size, bytes.size() - at - 8) / qsizetype(sizeof(float));
            std::vector<float> out(static_cast<size_t>(n));
            std::memcpy(out.data(), bytes.constData() + at + 8, size_t(n) * sizeof(float));
            return out;
        }
        at += 8 + qsizetype(size) + (size & 1);
    }
    return {};
}

// Stretches of sound in a 16 kHz recording, in ms from its first sample: [start, end)
// of each run of loud samples, runs less than 50 ms apart joined.
std::vector<std::pair<double, double>> soundStretches(const std::vector<float> &samples)
{
    std::vector<std::pair<double, double>> out;
    const qsizetype join = PrivatePulseAudio::sampleRate / 20;
    qsizetype start = -1, last = -1;
    for (qsizetype i = 0; i < qsizetype(samples.size()); ++i) {
        if (std::abs(samples[size_t(i)]) < 0.2f)
            continue;
        if (start >= 0 && i - last > join) {
            out.push_back({start / 16.0, (last + 1) / 16.0});
            start = -1;
        }
        if (start < 0)
            start = i;
        last = i;
    }
    if (start >= 0)
        out.push_back({start / 16.0, (last + 1) / 16.0});
    return out;
}

// Qt's own `qml` runtime showing tests/Support/TargetApps/quick_area.qml: what
// the scene reports on standard error tells its focus and its text.
class QuickScene {
public:
    ~QuickScene() { endProcess(m_process); }
    bool start(const QString &runtime, const QString &scene, const QString &display)
    {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("DISPLAY"), display);
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        m_process.setProcessEnvironment(m_env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(runtime, {scene});
        return m_process.waitForStarted(10000);
    }
    // Without a window manager nothing gives a new window the keyboard by itself.
    void focusWindow()
    {
        QProcess xdotool;
        xdotool.setProcessEnvironment(m_env);
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                  QStringLiteral("--name"), QStringLiteral("Quick target"),
                                                  QStringLiteral("windowfocus")});
        xdotool.waitForFinished(5000);
    }
    qint64 pid() const { return m_process.processId(); }
    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    bool active() { return last(QStringLiteral("active=")) == QLatin1String("true"); }
    bool focused() { return last(QStringLiteral("focus=")) == QLatin1String("true"); }
    // The area's text as it last reported it.
    QString text()
    {
        const QString json = last(QStringLiteral("text="));
        return QJsonDocument::fromJson("[" + json.toUtf8() + "]").array().at(0).toString();
    }

private:
    QString last(const QString &key)
    {
        const QStringList lines = output().split(QLatin1Char('\n'));
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            const qsizetype at = it->indexOf(key);
            if (at >= 0)
                return it->mid(at + key.size()).trimmed();
        }
        return {};
    }
    QProcess m_process;
    QProcessEnvironment m_env;
    QString m_output;
};

struct FromOutside : ::testing::Test {
    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        useDisplay(testDisplay());
    }
    void useDisplay(const QString &name)
    {
        display = name;
        keys = std::make_unique<XTestKeys>(display);
        ASSERT_TRUE(keys->isOpen());
    }
    void TearDown() override
    {
        if (app.isRunning()) {
            app.sendSignal(SIGTERM);
            app.waitForExit(8000);
        }
        // Every connection to a private desktop closes before its server goes.
        keys.reset();
        desktop.reset();
    }

    void startPulse(PrivatePulseAudio::Microphone microphone)
    {
        pulse = std::make_unique<PrivatePulseAudio>();
        ASSERT_TRUE(pulse->start(makeTempDir(QStringLiteral("pulse")), microphone)) << "pulseaudio did not start";
    }

    void launch(const QString &transcript = kTranscript, const QProcessEnvironment &extraEnv = {})
    {
        home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = display;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), transcript);
        o.extraEnv = extraEnv;
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
            << app.logText().toStdString();
    }

    void startTarget()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        ASSERT_TRUE(target.start(buildPath(DELIVERY_TARGET_APP), {}, env, QProcess::SeparateChannels));
        ASSERT_TRUE(waitUntil([&] {
            target.command("focus line");
            return target.commandJson("dump").value(QStringLiteral("focus")).toString() == QLatin1String("line");
        }, 10000));
        ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QStringLiteral("line")));
    }

    // Holds the trigger while the speech plays into the microphone, then lets go.
    void holdAndSay(const std::vector<qint16> &speech, qsizetype logOffset)
    {
        keys->press("Control_R");
        ASSERT_TRUE(waitForLogSince(logOffset, QStringLiteral("Started recording at "), 10000))
            << logSince(logOffset).toStdString();
        pulse->play(speech);
        ASSERT_TRUE(waitUntil([&] { return pulse->heard(); }, 20000));
        keys->release("Control_R");
    }

    // The log from a byte offset on.
    QString logSince(qsizetype offset) const
    {
        QFile f(app.logFile());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        f.seek(offset);
        return QString::fromUtf8(f.readAll());
    }
    bool waitForLogSince(qsizetype offset, const QString &needle, int ms)
    {
        return waitUntil([&] { return logSince(offset).contains(needle); }, ms);
    }
    // The application started again on the same home, once it takes the trigger; the
    // same log file goes on, so `from` is where this start's lines begin.
    void startAgain(AppUnderTest &again, qsizetype &from)
    {
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = display;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = home + QStringLiteral("/test/transcripts.json");
        from = QFileInfo(app.logFile()).size();
        ASSERT_TRUE(again.start(o));
        ASSERT_TRUE(again.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000, from))
            << again.logSince(from).toStdString();
    }

    std::unique_ptr<PrivateDesktop> desktop;
    QString display;
    std::unique_ptr<PrivatePulseAudio> pulse;
    std::unique_ptr<XTestKeys> keys;
    QString home;
    AppUnderTest app;
    TargetAppProcess target;

    void cutAPasteWhileItWaits();
    void killBetweenLandingAndReadBack(TargetAppProcess &gtk, QString &recordID);
};

} // namespace

TEST_F(FromOutside, AHoldOnASleepingInputKeepsTheSoundFromTheKeyDownOn)
{
    BRINTOVALE_REQUIRE_SERVICE("pactl", !QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty());
    startPulse(PrivatePulseAudio::Microphone::suspendingPipe);
    launch();
    startTarget();
    // A tone from the key-down on, a pause, a second tone: the first shows a lost
    // beginning (it comes out shorter), the second a gap inside the recording.
    std::vector<qint16> sound = tone(600);
    sound.resize(sound.size() + size_t(PrivatePulseAudio::sampleRate * 600 / 1000), 0);
    const std::vector<qint16> second = tone(300);
    sound.insert(sound.end(), second.begin(), second.end());

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(waitUntil([&] { return pulse->inputSuspended(); }, 15000)) << "the input never went to sleep";
        const qsizetype before = app.logSize();
        const auto pressed = std::chrono::steady_clock::now();
        keys->press("Control_R");
        pulse->play(sound);
        QThread::msleep(2000); // the hold's length, which the file is measured against
        keys->release("Control_R");
        const auto released = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitForLogSince(before, QStringLiteral("capture.timing "), 10000)) << logSince(before).toStdString();
        ASSERT_TRUE(waitForLogSince(before, QStringLiteral("[HUD-CT] hide()"), 30000)) << logSince(before).toStdString();
        const QString log = logSince(before);
        const QString path = QRegularExpression(QStringLiteral("Started recording at (\\S+)")).match(log).captured(1);
        const std::vector<float> samples = wavSamples(path);
        ASSERT_FALSE(samples.empty()) << path.toStdString() << "\n" << log.toStdString();

        const auto stretches = soundStretches(samples);
        for (const auto &[from, to] : stretches)
            std::printf("run %d: sound from %.0f to %.0f ms of %.0f ms\n", run, from, to, double(samples.size()) / 16.0);
        ASSERT_EQ(stretches.size(), 2u) << log.toStdString();
        const QRegularExpressionMatch timing =
            QRegularExpression(QStringLiteral("capture.timing wallMs=(-?\\d+) audioMs=(-?\\d+) gapMs=(-?\\d+)")).match(log);
        ASSERT_TRUE(timing.hasMatch()) << log.toStdString();
        // A source that drops what it cannot hand over in time (as a device's does on a
        // busy machine) may lose a little; the application must count what is missing.
        // A lost beginning of the size users notice (a second) stays a failure.
        const double gapMs = std::abs(timing.captured(3).toInt());
        EXPECT_LE(gapMs, 250.0) << log.toStdString();
        // A busy machine also delays the key's arrival in the application, which no count
        // there can see (up to 60 ms at a load of 17 on 6 cores); a start after the chord
        // decision (180 ms and more) still fails.
        constexpr double arrivalMs = 100.0;
        // The tone that began with the key-down, whole, at the file's start (after the
        // 20 ms the pipe held from before the press).
        EXPECT_LE(stretches[0].first, 50.0) << log.toStdString();
        EXPECT_NEAR(stretches[0].second - stretches[0].first, 600.0, arrivalMs + gapMs) << log.toStdString();
        // Nothing missing between the two tones that the count does not know of.
        EXPECT_NEAR(stretches[1].first - stretches[0].first, 1200.0, arrivalMs + gapMs) << log.toStdString();
        // The file and the counted gap together are as long as the hold.
        const double heldMs = double(std::chrono::duration_cast<std::chrono::milliseconds>(released - pressed).count());
        EXPECT_NEAR(double(samples.size()) / 16.0 + gapMs, heldMs, arrivalMs) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("received no input frames"))) << log.toStdString();
    }
}

TEST_F(FromOutside, APasswordPromptInXtermGetsNoPasteAndTheHUDSaysWhy)
{
    const QString xterm = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    BRINTOVALE_REQUIRE_SERVICE("xterm", !xterm.isEmpty());
    BRINTOVALE_REQUIRE_SERVICE("xdotool", !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    const auto speech = synthesizeSpeech(QStringLiteral("My secret password."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    launch();

    // A sudo-style prompt: echo off, what is typed ends up in a file on Return.
    const QString typed = makeTempDir(QStringLiteral("prompt")) + QStringLiteral("/typed.txt");
    QProcess prompt;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    prompt.setProcessEnvironment(env);
    prompt.start(xterm, {QStringLiteral("-title"), QStringLiteral("password prompt"), QStringLiteral("-e"),
                         QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                         QStringLiteral("import getpass,sys; p=getpass.getpass('Password: '); open(sys.argv[1],'w').write(p)"),
                         typed});
    ASSERT_TRUE(prompt.waitForStarted(5000));
    // Without a window manager nothing gives the new window the keyboard by itself.
    const auto focusedWindowName = [&] {
        QProcess xdotool;
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                  QStringLiteral("--name"), QStringLiteral("password prompt"),
                                                  QStringLiteral("windowfocus"), QStringLiteral("getwindowfocus"),
                                                  QStringLiteral("getwindowname")});
        xdotool.waitForFinished(5000);
        return QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed();
    };
    ASSERT_TRUE(waitUntil([&] { return focusedWindowName() == QLatin1String("password prompt"); }, 20000))
        << focusedWindowName().toStdString();
    // The prompt waits for the password: the terminal of xterm's child echoes nothing.
    int tty = -1;
    const auto closeTty = qScopeGuard([&] {
        if (tty >= 0)
            ::close(tty);
    });
    const auto echoOff = [&] {
        if (tty < 0) {
            // The child's terminal, found once. A look reads every process's status: not
            // every millisecond, or it takes the cores the prompt starts on.
            QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
            while (processes.hasNext() && tty < 0) {
                const QString proc = processes.next();
                QFile stat(proc + QStringLiteral("/stat"));
                if (!stat.open(QIODevice::ReadOnly))
                    continue;
                // "pid (comm) state ppid ...": the parent after the command's closing parenthesis.
                const QByteArray fields = stat.readAll();
                const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
                if (after.size() >= 2 && after.at(1).toLongLong() == prompt.processId())
                    tty = ::open(QFile::encodeName(proc + QStringLiteral("/fd/0")).constData(), O_RDONLY | O_NOCTTY);
            }
            if (tty < 0) {
                QThread::msleep(50);
                return false;
            }
        }
        termios mode{};
        return ::tcgetattr(tty, &mode) == 0 && !(mode.c_lflag & ECHO);
    };
    ASSERT_TRUE(waitUntil(echoOff, 30000)) << "the prompt never asked for the password";

    const qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdAndSay(speech, before));

    // The HUD says why nothing was pasted and where the text went, not that it was done.
    EXPECT_TRUE(waitUntil([&] {
        const QString log = logSince(before);
        return log.contains(QStringLiteral("[HUD-CT] show(state: success(\"终端正在等待密码，未粘贴，已复制到剪贴板\""))
            || log.contains(QStringLiteral("[HUD-CT] show(state: success(\"Password prompt — copied, not pasted\""));
    }, 30000)) << logSince(before).toStdString();
    const QString log = logSince(before);
    EXPECT_FALSE(log.contains(QStringLiteral("compatibility dispatched"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("已完成")));

    // Return ends the prompt: it received nothing.
    keys->tap("Return");
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(typed); }, 10000));
    QFile f(typed);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray());
    prompt.waitForFinished(5000);

    // The text is on the clipboard for the user to paste.
    startTarget();
    EXPECT_TRUE(waitUntil([&] {
        return target.commandJson("clipboard").value(QStringLiteral("text")).toString() == kTranscript;
    }, 5000)) << target.commandJson("clipboard").value(QStringLiteral("text")).toString().toStdString();
}

TEST_F(FromOutside, ATapRightAfterAnyCtrlShortcutStartsARecording)
{
    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    launch();
    startTarget();
    struct Shortcut {
        const char *name;
        std::vector<const char *> modifiers;
        const char *key;
    };
    const Shortcut shortcuts[] = {{"Ctrl+L", {"Control_L"}, "l"},
                                  {"Ctrl+A", {"Control_L"}, "a"},
                                  {"Ctrl+Shift+V", {"Control_L", "Shift_L"}, "v"}};
    for (int run = 0; run < 20; ++run) {
        const Shortcut &s = shortcuts[run % 3];
        for (const char *m : s.modifiers)
            keys->press(m);
        keys->tap(s.key, 30);
        for (auto m = s.modifiers.rbegin(); m != s.modifiers.rend(); ++m)
            keys->release(*m);
        QThread::msleep(40);
        const qsizetype before = app.logSize();
        keys->tap("Control_R");
        ASSERT_TRUE(waitForLogSince(before, QStringLiteral("Started recording at "), 5000))
            << "run " << run << " after " << s.name << ":\n" << logSince(before).toStdString();
        keys->tap("Escape");
        ASSERT_TRUE(waitUntil([&] {
            const QString log = logSince(before);
            return log.contains(QStringLiteral("outcome=cancelled")) || log.contains(QStringLiteral("Recording cancelled and discarded"));
        }, 5000)) << "run " << run << ":\n" << logSince(before).toStdString();
        ASSERT_TRUE(waitForLogSince(before, QStringLiteral("[HUD-CT] hide()"), 8000)) << logSince(before).toStdString();
        QThread::msleep(200); // a user's pause before the next shortcut
    }
}

TEST_F(FromOutside, EscapeASecondIntoARecordingShowsACancel)
{
    // An input that sleeps when unused: the cancel may come before its first sample.
    BRINTOVALE_REQUIRE_SERVICE("pactl", !QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty());
    startPulse(PrivatePulseAudio::Microphone::suspendingMonitor);
    launch();
    startTarget();
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(waitUntil([&] { return pulse->inputSuspended(); }, 15000)) << "the input never went to sleep";
        const qsizetype before = app.logSize();
        keys->tap("Control_R");
        ASSERT_TRUE(waitForLogSince(before, QStringLiteral("Started recording at "), 10000)) << logSince(before).toStdString();
        QThread::msleep(1000); // the second into the recording the cancel comes at
        keys->tap("Escape");
        EXPECT_TRUE(waitForLogSince(before, QStringLiteral("[HUD-CT] show(state: cancelled"), 5000))
            << logSince(before).toStdString();
        ASSERT_TRUE(waitForLogSince(before, QStringLiteral("[HUD-CT] hide()"), 8000)) << logSince(before).toStdString();
        const QString log = logSince(before);
        EXPECT_FALSE(log.contains(QStringLiteral("麦克风没有返回音频"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("show(state: error"))) << log.toStdString();
    }
    EXPECT_EQ(target.commandJson("dump").value(QStringLiteral("line")).toString(), QString());
}

TEST_F(FromOutside, AQtQuickTextAreaReceivesTheDictatedText)
{
    const QString qml = QStandardPaths::findExecutable(QStringLiteral("qml"), {QStringLiteral("/usr/lib/qt6/bin")});
    BRINTOVALE_REQUIRE_SERVICE("Qt's qml runtime (qml-qt6)", !qml.isEmpty());
    BRINTOVALE_REQUIRE_SERVICE("xdotool", !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
    // A desktop with a window manager, as users have: it marks the scene's window active.
    desktop = std::make_unique<PrivateDesktop>();
    BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", desktop->start());
    useDisplay(desktop->display());
    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    const auto speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    launch();

    QuickScene scene;
    ASSERT_TRUE(scene.start(qml, sourceDir() + QStringLiteral("/tests/Support/TargetApps/quick_area.qml"), display));
    ASSERT_TRUE(waitUntil([&] {
        scene.focusWindow();
        return scene.active() && scene.focused();
    }, 20000)) << scene.output().toStdString();
    ASSERT_TRUE(waitForAccessibleFocus(scene.pid(), QStringLiteral("area")));

    const qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdAndSay(speech, before));
    EXPECT_TRUE(waitUntil([&] { return scene.text() == kTranscript; }, 30000))
        << scene.output().toStdString() << "\n" << logSince(before).toStdString();
    EXPECT_TRUE(waitForLogSince(before, QStringLiteral("[HUD-CT] show(state: success(\"已粘贴\""), 10000))
        << logSince(before).toStdString();
    const QString log = logSince(before);
    EXPECT_TRUE(log.contains(QStringLiteral("reason=confirmed"))) << log.toStdString();
}

// Three lines into a Qt Quick TextArea: the area takes them whole, and the capsule
// and the log say it was pasted, not left unconfirmed on the clipboard.
TEST_F(FromOutside, AQtQuickTextAreaTakesThreeLinesAndThePasteIsConfirmed)
{
    const QString qml = QStandardPaths::findExecutable(QStringLiteral("qml"), {QStringLiteral("/usr/lib/qt6/bin")});
    BRINTOVALE_REQUIRE_SERVICE("Qt's qml runtime (qml-qt6)", !qml.isEmpty());
    BRINTOVALE_REQUIRE_SERVICE("xdotool", !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
    desktop = std::make_unique<PrivateDesktop>();
    BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", desktop->start());
    useDisplay(desktop->display());
    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    const auto speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    const QString lines = QStringLiteral("第一行\n第二行\n第三行");
    launch(lines);

    QuickScene scene;
    ASSERT_TRUE(scene.start(qml, sourceDir() + QStringLiteral("/tests/Support/TargetApps/quick_area.qml"), display));
    ASSERT_TRUE(waitUntil([&] {
        scene.focusWindow();
        return scene.active() && scene.focused();
    }, 20000)) << scene.output().toStdString();
    ASSERT_TRUE(waitForAccessibleFocus(scene.pid(), QStringLiteral("area")));

    const qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdAndSay(speech, before));
    EXPECT_TRUE(waitUntil([&] { return scene.text() == lines; }, 30000))
        << scene.output().toStdString() << "\n" << logSince(before).toStdString();
    EXPECT_TRUE(waitForLogSince(before, QStringLiteral("[HUD-CT] show(state: success(\"已粘贴\""), 10000))
        << logSince(before).toStdString();
    const QString log = logSince(before);
    EXPECT_TRUE(log.contains(QStringLiteral("reason=confirmed"))) << log.toStdString();
}

namespace {

// The record of the recording that says it was delivered (whose file has landed).
bool recordSaysDelivered(const QString &appSupport)
{
    for (const QJsonObject &r : historyRecords(appSupport))
        if (r.value(QStringLiteral("state")).toString() == QStringLiteral("delivered"))
            return true;
    return false;
}

} // namespace

// The process is killed the moment its paste is said to be confirmed (the delivery's
// confirmation line, its first word of it to anyone), ahead of the rest of the
// bookkeeping: the text is in the field, and the next start offers nothing again.
TEST_F(FromOutside, AKillRightAfterAConfirmedPasteLeavesNothingToOfferAgain)
{
    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    launch();
    startTarget();
    const std::vector<qint16> speech = synthesizeSpeech(QStringLiteral("Paste this once."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    const qsizetype before = app.logSize();
    holdAndSay(speech, before);
    // Polled as fast as the log can be read: the kill lands within a few ms of the line.
    ASSERT_TRUE(waitUntil([&] { return logSince(before).contains(QStringLiteral("reason=confirmed stage=confirm")); }, 30000))
        << logSince(before).toStdString();
    app.sendSignal(SIGKILL);
    app.waitForExit(8000);
    EXPECT_TRUE(target.commandJson("dump").value(QStringLiteral("line")).toString().contains(kTranscript));
    const QString support = app.appSupportFolder();
    EXPECT_TRUE(recordSaysDelivered(support)) << "the confirmation was said before the record was marked";

    AppUnderTest again;
    qsizetype restart = 0;
    ASSERT_NO_FATAL_FAILURE(startAgain(again, restart));
    const QString second = again.logSince(restart);
    ASSERT_TRUE(second.contains(QStringLiteral("Content safety initialized: "))) << second.toStdString();
    EXPECT_FALSE(second.contains(QStringLiteral("recovery.added"))) << second.toStdString();
    // A checkpoint the kill left beside a delivered record is let go, not listed.
    EXPECT_EQ(undeliveredCheckpoints(support), QStringList());
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.waitForExit(8000), 0);
}

// A translation's recording cut by a clean quit (SIGTERM) while it records. The quit
// may land before the recording's record is written (a few ms after the round's
// commit): that record is taken away here so the next start always meets that case.
// Found without a record, the recording is named cut by the quit, never a crash.
TEST_F(FromOutside, ATranslationCutByAQuitIsNeverCalledACrash)
{
    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    launch();
    const std::vector<qint16> speech = synthesizeSpeech(QStringLiteral("Translate this sentence, please."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    const qsizetype before = app.logSize();
    keys->translationChord();
    ASSERT_TRUE(waitForLogSince(before, QStringLiteral("Started recording at "), 10000)) << logSince(before).toStdString();
    pulse->play(speech);
    ASSERT_TRUE(waitUntil([&] { return pulse->heard(); }, 20000));
    app.sendSignal(SIGTERM);
    ASSERT_EQ(app.waitForExit(8000), 0) << logSince(before).toStdString();

    const QString support = app.appSupportFolder();
    // The home's one recording; its folder names the record it belongs to.
    QStringList cut, folders;
    QDirIterator it(support + QStringLiteral("/AudioHistory"), {QStringLiteral("recording.*")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QDir folder = QFileInfo(it.next()).dir();
        QFile id(folder.filePath(QStringLiteral("record_id.txt")));
        if (id.open(QIODevice::ReadOnly)) {
            cut << QString::fromUtf8(id.readAll()).trimmed().toUpper();
            folders << folder.path();
        }
    }
    ASSERT_EQ(cut.size(), 1) << "the quit kept no recording of the translation";
    const QString id = cut.constFirst();
    // With the record go the texts its run wrote after it (a quit before the record
    // leaves none).
    QFile::remove(support + QStringLiteral("/.TranscriptionRecords/") + id + QStringLiteral(".json"));
    for (const char *text : {"transcript.txt", "raw_transcript.txt"})
        QFile::remove(folders.constFirst() + u'/' + QLatin1String(text));

    AppUnderTest again;
    qsizetype restart = 0;
    ASSERT_NO_FATAL_FAILURE(startAgain(again, restart));
    ASSERT_TRUE(again.waitForLog(QStringLiteral("Content safety initialized: "), 10000, restart));
    const QString second = again.logSince(restart);
    EXPECT_TRUE(second.contains(QStringLiteral("recovery.added id=") + id + QStringLiteral(" state=failed")))
        << second.toStdString();
    EXPECT_FALSE(second.contains(QStringLiteral("Crash orphan detected"))) << second.toStdString();
    QFile record(support + QStringLiteral("/.TranscriptionRecords/") + id + QStringLiteral(".json"));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly)) << "the recording got no record";
    const QJsonObject stored = QJsonDocument::fromJson(record.readAll()).object();
    EXPECT_EQ(stored.value(QStringLiteral("errorMessage")).toString(), QStringLiteral("处理中断：应用已退出"))
        << QJsonDocument(stored).toJson().toStdString();
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.waitForExit(8000), 0);
}

namespace {

// The records whose run got as far as handing its text on and no further.
QStringList recordsAwaitingDelivery(const QString &appSupport)
{
    QStringList out;
    QDir records(appSupport + QStringLiteral("/.TranscriptionRecords"));
    for (const QString &name : records.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile f(records.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject r = QJsonDocument::fromJson(f.readAll()).object();
        if (r.value(QStringLiteral("state")).toString() == QStringLiteral("pendingDelivery")
            && !r.contains(QStringLiteral("deliveryMethod")))
            out << name;
    }
    return out;
}

// ui.py (AT-SPI over the application's accessibility bus, clicks with xdotool at the
// control's drawn place) on this display.
int ui(const QString &display, const QStringList &args, QString *out = nullptr)
{
    return runOnDisplay(display, QStringLiteral("/usr/bin/python3"), QStringList{sourcePath(UI_HELPER)} + args, 60000, out);
}

} // namespace

// A GTK entry takes the paste, and the application is killed after the text landed
// but before its read-back (held there by its test hook): the record still says the
// text was on its way and the text is still kept for recovery.
void FromOutside::killBetweenLandingAndReadBack(TargetAppProcess &gtk, QString &recordID)
{
    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    const QString hold = makeTempDir(QStringLiteral("hold")) + QStringLiteral("/hold");
    {
        QFile holding(hold);
        ASSERT_TRUE(holding.open(QIODevice::WriteOnly));
    }
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("BRINTOVALE_TEST_HOLD_READBACK"), hold);
    launch(kTranscript, extra);
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display);
    ASSERT_TRUE(gtk.start(QStringLiteral("/usr/bin/python3"),
                          {sourceDir() + QStringLiteral("/tests/Support/TargetApps/gtk_fields.py"), QStringLiteral("--focus"),
                           QStringLiteral("entry")},
                          env, QProcess::SeparateChannels));
    ASSERT_TRUE(waitUntil([&] {
        gtk.command("focus entry");
        return gtk.commandJson("dump").value(QStringLiteral("focus")).toString() == QLatin1String("entry");
    }, 10000));
    ASSERT_TRUE(waitForAccessibleFocus(gtk.pid(), QStringLiteral("entry")));
    gtk.command("set entry Before:");

    const std::vector<qint16> speech = synthesizeSpeech(QStringLiteral("Land this text once."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    const qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdAndSay(speech, before));
    ASSERT_TRUE(waitForLogSince(before, QStringLiteral("[DELIVERY-DIAG] posted id="), 30000)) << logSince(before).toStdString();
    ASSERT_TRUE(waitUntil([&] {
        return gtk.commandJson("dump").value(QStringLiteral("entry")).toString() == QStringLiteral("Before:") + kTranscript;
    }, 20000)) << "the paste never landed: " << gtk.commandJson("dump").value(QStringLiteral("entry")).toString().toStdString();
    // The record goes to disk on the history's own queue: the kill comes once it is
    // there, as the case is about a record left on its way, not one never written.
    const QString support = app.appSupportFolder();
    ASSERT_TRUE(waitUntil([&] {
        const QStringList held = undeliveredCheckpoints(support);
        return held.size() == 1 && QFileInfo(QFileInfo(held.constFirst()).dir().filePath(QStringLiteral("record_id.txt"))).exists();
    }, 20000)) << "no record was written beside the kept text";
    app.sendSignal(SIGKILL);
    app.waitForExit(8000);
    ASSERT_FALSE(logSince(before).contains(QStringLiteral("reason=confirmed"))) << "the read-back ran before the kill";

    const QStringList kept = undeliveredCheckpoints(support);
    ASSERT_EQ(kept.size(), 1) << "the kill left no kept text";
    // The recording's folder names its record.
    QFile id(QFileInfo(kept.constFirst()).dir().filePath(QStringLiteral("record_id.txt")));
    ASSERT_TRUE(id.open(QIODevice::ReadOnly));
    recordID = QString::fromUtf8(id.readAll()).trimmed().toUpper();
    ASSERT_FALSE(recordSaysDelivered(support));
}

// The text is in its field: the next start finds it there, marks it delivered and
// offers nothing.
TEST_F(FromOutside, ATextThatLandedBeforeItsReadBackIsNotOfferedAgain)
{
    TargetAppProcess gtk;
    QString id;
    ASSERT_NO_FATAL_FAILURE(killBetweenLandingAndReadBack(gtk, id));
    const QString support = app.appSupportFolder();

    AppUnderTest again;
    qsizetype restart = 0;
    ASSERT_NO_FATAL_FAILURE(startAgain(again, restart));
    ASSERT_TRUE(again.waitForLog(QStringLiteral("Content safety initialized: "), 10000, restart));
    const QString second = again.logSince(restart);
    EXPECT_TRUE(second.contains(QStringLiteral("recovery.landed id=") + id)) << second.toStdString();
    EXPECT_FALSE(second.contains(QStringLiteral("recovery.added"))) << second.toStdString();
    EXPECT_TRUE(undeliveredCheckpoints(support).isEmpty()) << undeliveredCheckpoints(support).join(u' ').toStdString();
    EXPECT_TRUE(recordSaysDelivered(support));
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.waitForExit(8000), 0);
}

// The user cleared the field before the next start: the text is offered again.
TEST_F(FromOutside, ATextGoneFromItsFieldIsOfferedAgain)
{
    TargetAppProcess gtk;
    QString id;
    ASSERT_NO_FATAL_FAILURE(killBetweenLandingAndReadBack(gtk, id));
    const QString support = app.appSupportFolder();
    gtk.command("set entry Before:");
    ASSERT_TRUE(waitUntil([&] { return gtk.commandJson("dump").value(QStringLiteral("entry")).toString() == QLatin1String("Before:"); }, 5000));

    AppUnderTest again;
    qsizetype restart = 0;
    ASSERT_NO_FATAL_FAILURE(startAgain(again, restart));
    ASSERT_TRUE(again.waitForLog(QStringLiteral("Content safety initialized: "), 10000, restart));
    const QString second = again.logSince(restart);
    EXPECT_TRUE(second.contains(QStringLiteral("recovery.added id=") + id)) << second.toStdString();
    EXPECT_FALSE(second.contains(QStringLiteral("recovery.landed"))) << second.toStdString();
    EXPECT_EQ(undeliveredCheckpoints(support).size(), 1);
    EXPECT_FALSE(recordSaysDelivered(support));
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.waitForExit(8000), 0);
}

// The application dies while its paste waits for the field (the target is stopped, so
// the keys wait in its queue), and the home is left as the user left it (past the
// walkthrough) for the next start.
void FromOutside::cutAPasteWhileItWaits()
{
    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    launch();
    startTarget();
    const std::vector<qint16> speech = synthesizeSpeech(QStringLiteral("Keep this text for me."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    const qsizetype before = app.logSize();
    keys->press("Control_R");
    ASSERT_TRUE(waitForLogSince(before, QStringLiteral("Started recording at "), 10000)) << logSince(before).toStdString();
    pulse->play(speech);
    ASSERT_TRUE(waitUntil([&] { return pulse->heard(); }, 20000));
    ::kill(pid_t(target.pid()), SIGSTOP);
    auto resume = qScopeGuard([&] { ::kill(pid_t(target.pid()), SIGCONT); });
    keys->release("Control_R");
    const QString support = app.appSupportFolder();
    ASSERT_TRUE(waitUntil([&] { return !recordsAwaitingDelivery(support).isEmpty(); }, 30000)) << logSince(before).toStdString();
    app.sendSignal(SIGKILL);
    app.waitForExit(8000);
    resume.dismiss();
    ::kill(pid_t(target.pid()), SIGCONT);
    ASSERT_TRUE(waitUntil([&] { return target.commandJson("dump").contains(QStringLiteral("line")); }, 10000));
    ASSERT_FALSE(target.commandJson("dump").value(QStringLiteral("line")).toString().contains(kTranscript))
        << "the paste landed before the kill";

    // The next start, as the user left it (past the walkthrough), on the main window.
    {
        QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
        QJsonObject stored;
        if (prefs.open(QIODevice::ReadOnly))
            stored = QJsonDocument::fromJson(prefs.readAll()).object();
        prefs.close();
        stored.insert(QStringLiteral("com.brintovale.onboardingCompleted"), QJsonObject{{"type", "bool"}, {"value", true}});
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly | QIODevice::Truncate));
        prefs.write(QJsonDocument(stored).toJson());
    }
}

// The application dies while its paste waits for the field (the target is stopped, so
// the keys wait in its queue): the text was only on a clipboard that died with the
// process. At the next start the dictation is on screen with its text, which a click
// puts back on the clipboard.
TEST_F(FromOutside, ADictationCutWhileItsPasteWaitedComesBackOnScreenWithItsText)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)",
                               runProgram(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import pyatspi")}) == 0
                                   && !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
    ASSERT_NO_FATAL_FAILURE(cutAPasteWhileItWaits());
    const QString support = app.appSupportFolder();
    AppUnderTest again;
    auto quit = qScopeGuard([&] {
        again.sendSignal(SIGTERM);
        again.waitForExit(8000);
    });
    qsizetype restart = 0;
    ASSERT_NO_FATAL_FAILURE(startAgain(again, restart));
    ASSERT_TRUE(again.logSince(restart).contains(QStringLiteral("state=pendingDelivery"))) << again.logSince(restart).toStdString();
    // Without a tray host the popover's rows are the main window's panel; its button
    // says, to the eye and to a screen reader, that a kept dictation waits there.
    ASSERT_TRUE(again.waitForLog(QStringLiteral("no system tray"), 10000, restart)) << "the test desktop has a tray host";
    const QString waiting = QStringLiteral("有待查看的保留听写");
    const auto buttonSays = [&] {
        QString said;
        ui(display, {QStringLiteral("descriptions"), QStringLiteral("最近内容与状态"), QStringLiteral("20")}, &said);
        return said.trimmed();
    };
    EXPECT_TRUE(waitUntil([&] { return buttonSays() == waiting; }, 20000)) << buttonSays().toStdString();
    runOnDisplay(display, buildPath(SCREEN_GRAB),
                 {qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")))
                  + QStringLiteral("/kept-dictation-mark.png")});
    ASSERT_EQ(ui(display, {QStringLiteral("click"), QStringLiteral("最近内容与状态"), QStringLiteral("20")}), 0)
        << "the main window has no way to the popover's rows";
    // Shown, the dictation is seen: the mark goes at once, not when the panel closes.
    EXPECT_TRUE(waitUntil([&] { return buttonSays().isEmpty(); }, 10000)) << buttonSays().toStdString();
    QString row;
    ASSERT_EQ(ui(display, {QStringLiteral("extents"), QStringLiteral("重试转录：*"), QStringLiteral("15")}, &row), 0)
        << "the cut dictation is nowhere on screen";
    // The pointer rests on the row first, as a user's does: the row's other controls
    // come in under it and the copy button takes its place beside them.
    const QStringList box = row.split(QLatin1Char(' '));
    ASSERT_EQ(box.size(), 4) << row.toStdString();
    keys->movePointer(box[0].toInt() + 10, box[1].toInt() + box[3].toInt() / 2);
    ASSERT_EQ(ui(display, {QStringLiteral("exists"), QStringLiteral("重新转录"), QStringLiteral("10")}), 0)
        << "the row's own controls did not come in under the pointer";
    ASSERT_EQ(ui(display, {QStringLiteral("click"), QStringLiteral("复制文字"), QStringLiteral("10")}), 0)
        << "the cut dictation offers no copy of its text";
    EXPECT_TRUE(waitUntil([&] {
        return target.commandJson("clipboard").value(QStringLiteral("text")).toString() == kTranscript;
    }, 10000)) << target.commandJson("clipboard").value(QStringLiteral("text")).toString().toStdString() << "\n"
                 << again.logSince(restart).toStdString();
    // Handed back, the text is no longer kept to be offered again.
    EXPECT_TRUE(waitUntil([&] { return undeliveredCheckpoints(support).isEmpty(); }, 10000)) << undeliveredCheckpoints(support).join(u' ').toStdString();
}

// With a tray host, the tray icon carries the kept dictation's mark (its tooltip says
// why, as a panel shows it) until a click on the item shows the popover.
TEST_F(FromOutside, ADictationCutWhileItsPasteWaitedMarksTheTrayIconUntilItsPopoverShows)
{
    BRINTOVALE_REQUIRE_SERVICE("gdbus", !QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty());
    ASSERT_NO_FATAL_FAILURE(cutAPasteWhileItWaits());
    QProcess watcher;
    watcher.start(QStringLiteral("/usr/bin/python3"), {sourcePath(TRAY_WATCHER)});
    ASSERT_TRUE(watcher.waitForStarted(5000));
    auto stopWatcher = qScopeGuard([&] {
        watcher.terminate();
        if (!watcher.waitForFinished(5000))
            watcher.kill();
    });
    ASSERT_TRUE(waitUntil([&] { return watcher.canReadLine() || watcher.waitForReadyRead(100); }, 10000));
    ASSERT_EQ(watcher.readLine().trimmed(), "ready") << "the stand-in tray host did not start";

    AppUnderTest again;
    auto quit = qScopeGuard([&] {
        again.sendSignal(SIGTERM);
        again.waitForExit(8000);
    });
    qsizetype restart = 0;
    ASSERT_NO_FATAL_FAILURE(startAgain(again, restart));
    QStringList item;
    ASSERT_TRUE(waitUntil([&] {
        if (watcher.canReadLine() || watcher.waitForReadyRead(100))
            item = QString::fromUtf8(watcher.readLine()).trimmed().split(u' ');
        return item.size() == 3 && item[0] == u"item";
    }, 30000)) << "the application registered no tray item\n" << again.logSince(restart).toStdString();
    const auto gdbus = [&](const QStringList &call) {
        QProcess p;
        p.setProcessEnvironment(again.environment());
        p.start(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                                                     QStringLiteral("--dest"), item[1], QStringLiteral("--object-path"),
                                                     item[2], QStringLiteral("--method")}
                                             + call);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    const auto toolTip = [&] {
        return gdbus({QStringLiteral("org.freedesktop.DBus.Properties.Get"), QStringLiteral("org.kde.StatusNotifierItem"),
                      QStringLiteral("ToolTip")});
    };
    const QString waiting = QStringLiteral("有待查看的保留听写");
    EXPECT_TRUE(waitUntil([&] { return toolTip().contains(waiting); }, 20000)) << toolTip().toStdString();
    EXPECT_TRUE(again.logSince(restart).contains(QStringLiteral("tray icon mark=unseenRecovery")))
        << again.logSince(restart).toStdString();
    // A panel's click on the item.
    const qsizetype clicked = again.logSize();
    gdbus({QStringLiteral("org.kde.StatusNotifierItem.Activate"), QStringLiteral("200"), QStringLiteral("10")});
    EXPECT_TRUE(waitUntil([&] { return !toolTip().contains(waiting); }, 10000)) << toolTip().toStdString();
    EXPECT_TRUE(again.waitForLog(QStringLiteral("tray icon mark=none"), 5000, clicked)) << again.logSince(clicked).toStdString();
}

// With a layout without Latin letters alone (Russian), a dictation still pastes: twice,
// so the key lent for the first chord does not trouble the second, and the layout is
// Russian alone again afterwards, and after a quit right behind a paste.
TEST_F(FromOutside, ADictationUnderALayoutWithoutLatinLettersIsPasted)
{
    BRINTOVALE_REQUIRE_SERVICE("setxkbmap", !QStandardPaths::findExecutable(QStringLiteral("setxkbmap")).isEmpty());
    auto query = [&] {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("setxkbmap"), {QStringLiteral("-query")});
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    QString layout = QStringLiteral("us");
    for (const QString &line : query().split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("layout:")))
            layout = line.mid(7).trimmed();
    ASSERT_EQ(runOnDisplay(display, QStringLiteral("setxkbmap"), {QStringLiteral("ru")}, 10000), 0);
    struct Restore {
        QString display, layout;
        ~Restore() { runOnDisplay(display, QStringLiteral("setxkbmap"), {layout}, 10000); }
    } restore{display, layout};
    const QString russian = query();
    ASSERT_TRUE(russian.contains(QLatin1String("layout:     ru"))) << russian.toStdString();

    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    launch();
    startTarget();
    const std::vector<qint16> speech = synthesizeSpeech(QStringLiteral("Any layout at all."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const qsizetype before = app.logSize();
        holdAndSay(speech, before);
        EXPECT_TRUE(waitUntil([&] { return target.commandJson("dump").value(QStringLiteral("line")).toString()
                                           == kTranscript.repeated(round); }, 30000))
            << logSince(before).toStdString();
        EXPECT_TRUE(waitForLogSince(before, QStringLiteral("reason=confirmed"), 10000)) << logSince(before).toStdString();
        ASSERT_TRUE(waitForLogSince(before, QStringLiteral("[HUD-CT] hide()"), 15000));
    }
    auto latinV = [&] {
        Display *d = XOpenDisplay(display.toLatin1().constData());
        const bool latin = d && XKeysymToKeycode(d, XK_v) != 0;
        if (d)
            XCloseDisplay(d);
        return latin;
    };
    EXPECT_TRUE(waitUntil([&] { return !latinV(); }, 10000)) << "a key still gives the Latin v";
    EXPECT_EQ(query(), russian);

    // A quit right after a paste gives the key back as well.
    const qsizetype before = app.logSize();
    holdAndSay(speech, before);
    ASSERT_TRUE(waitForLogSince(before, QStringLiteral("reason=confirmed"), 30000)) << logSince(before).toStdString();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0);
    EXPECT_FALSE(latinV()) << "the quit left a key giving the Latin v";
    EXPECT_EQ(query(), russian);
}

// A second hold a moment after the first dictation's text landed, while its result
// still shows, starts a second dictation like any other: the keys come through XTest
// as our own paste's do, and only our paste's are dropped.
TEST_F(FromOutside, ASecondHoldRightAfterATextLandedStartsAnotherDictation)
{
    startPulse(PrivatePulseAudio::Microphone::pacedPipe);
    launch();
    startTarget();
    const std::vector<qint16> speech = synthesizeSpeech(QStringLiteral("Once more, please."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    const auto landed = [&](int times) {
        return target.commandJson("dump").value(QStringLiteral("line")).toString().count(kTranscript) >= times;
    };
    int round = 0;
    for (const int afterMs : {150, 300}) {
        SCOPED_TRACE(afterMs);
        const qsizetype before = app.logSize();
        ASSERT_NO_FATAL_FAILURE(holdAndSay(speech, before));
        ASSERT_TRUE(waitUntil([&] { return landed(round + 1); }, 30000)) << logSince(before).toStdString();
        ++round;
        ASSERT_TRUE(waitForLogSince(before, QStringLiteral("[HUD-CT] show(state: success(\"已粘贴\""), 10000))
            << logSince(before).toStdString();
        // The press comes this long after the text landed: the user's timing, not a wait.
        QThread::msleep(afterMs);
        const qsizetype again = app.logSize();
        ASSERT_NO_FATAL_FAILURE(holdAndSay(speech, again));
        ASSERT_TRUE(waitUntil([&] { return landed(round + 1); }, 30000)) << logSince(before).toStdString();
        ++round;
        ASSERT_TRUE(waitForLogSince(again, QStringLiteral("[HUD-CT] hide()"), 30000)) << logSince(again).toStdString();
    }
}
