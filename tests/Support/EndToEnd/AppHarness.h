#pragma once
// Drives the real Brintovale executable the way a user does, on the test
// services of scripts/with-test-services (X server, session bus with the
// accessibility bus): a private PulseAudio whose default microphone plays what
// the test feeds it in real time, a fresh HOME per launch, keys pressed through
// XTest, the application's own log file read back. Reusable by any test that
// needs the whole application (add `test_app_harness` to its DEPS and
// `add_dependencies(<test> Brintovale)`; pass the binary with $<TARGET_FILE:Brintovale>).
#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brintovale::test {

// A PulseAudio daemon of the test's own: a null sink as the output and a pipe
// source (16 kHz mono) as the default input. The pipe is fed in real time:
// silence unless speech is queued, so a recording gets paced audio.
class PrivatePulseAudio {
public:
    static constexpr int sampleRate = 16000;
    // pacedPipe: the pipe source above. suspendingMonitor: the default input is the
    // monitor of a null sink "voice" that the sound server suspends after 1 s unused;
    // resumed, it gives no audio for about 2 s (the null sink renders ahead), so a
    // recording may end before its first sample; sound goes in through playNow().
    // suspendingPipe: a pipe source of 48 kHz stereo, as sound cards deliver, that the
    // sound server suspends after 1 s unused and that resumes the moment a recording
    // connects; fed in real time like a device: while nobody reads, what does not fit
    // in its 20 ms pipe is lost, so a recording gets from the past only those 20 ms.
    enum class Microphone { pacedPipe, suspendingMonitor, suspendingPipe };
    PrivatePulseAudio() = default;
    PrivatePulseAudio(const PrivatePulseAudio &) = delete;
    ~PrivatePulseAudio();

    bool start(const QString &folder, Microphone microphone = Microphone::pacedPipe);
    // suspendingMonitor: plays 16 kHz samples into the input from now on (a low-latency
    // stream opened at the call), on a thread of its own.
    void playNow(const std::vector<qint16> &samples);
    bool playing() const { return m_playing.load(); }
    // Whether the default input is suspended now.
    bool inputSuspended() const;
    QString serverAddress() const { return m_server; }
    // Queues 16-bit samples to play after what is queued already.
    void play(const std::vector<qint16> &samples);
    // Whether everything queued has gone into the pipe.
    bool drained() const;
    // Whether the sound server has read everything queued out of the pipe (a pipe's
    // worth of silence went in behind it), so a recording has been handed all of it.
    bool heard() const;
    // Drops what is queued and not yet in the pipe: with nobody recording the input is
    // not read, so the rest of a cancelled dictation would wait for the next one.
    void silence();

private:
    void feed();
    Microphone m_microphone = Microphone::pacedPipe;
    QProcess m_daemon;
    QString m_server;
    QString m_fifo;
    int m_fd = -1;
    std::thread m_feeder;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<qint16> m_queue;
    size_t m_queuePos = 0;
    size_t m_bytesBehindQueue = 0; // written into the pipe after the last queued sample
    size_t m_pipeBytes = 4096;
    std::thread m_player;
    std::atomic<bool> m_playing{false};
};

// Waits until two screen grabs in a row (grabber writes a PNG of the display) show
// the same picture, or until what still changes has kept to one small box for a while
// (a spinner, a blinking caret): what moved (a page sliding in, a scroll, a hover's
// fade) has come to rest. False when the screen kept changing until the deadline.
bool waitForStillScreen(const QString &display, const QString &grabber, int timeoutMs = 10000);
// A grab kept at path once the screen is still (or as it was at the deadline: a
// picture is for looking at, not a check).
void grabWhenStill(const QString &display, const QString &grabber, const QString &path, int timeoutMs = 5000);

// Speech from espeak-ng as 16 kHz mono samples (empty when it is not installed).
std::vector<qint16> synthesizeSpeech(const QString &text);

// Runs a program (xdotool, a screen grab) on a display and waits for it; its exit
// code, or -1 when it did not end in time (then it is killed). With out, what it
// printed (trimmed) is kept there and its errors go to the test's own.
int runOnDisplay(const QString &display, const QString &program, const QStringList &args, int timeoutMs = 20000,
                 QString *out = nullptr);

// Keys through XTest on a display.
class XTestKeys {
public:
    explicit XTestKeys(const QString &display);
    ~XTestKeys();
    bool isOpen() const { return m_display != nullptr; }
    // keysym names as X knows them: "Control_R", "Escape", "space".
    void press(const char *keysym);
    void release(const char *keysym);
    void tap(const char *keysym, int holdMs = 60);
    // The application's own chords: a translation (Right Ctrl held, Shift added and
    // let go, both released) and an Ask Anything (Right Ctrl held, Space tapped, Right
    // Ctrl released holdMs later).
    void translationChord();
    void askAnythingChord(int holdMs = 600);
    // The pointer: moved to a point of the screen, and a left click where it is.
    void movePointer(int x, int y);
    void click(int holdMs = 60);

private:
    void *m_display = nullptr;
};

// One run of the application with a home folder of its own.
class AppUnderTest {
public:
    struct Options {
        QString binary;
        QString home;                // created when missing
        QString display;             // the test X server
        QString pulseServer;         // empty: none
        QString transcriptsFile;     // the stand-in recognizer's table, or empty
        QStringList arguments;
        QProcessEnvironment extraEnv;
        // A returning user: the walkthrough counts as done (tests of the walkthrough set false).
        bool onboardingCompleted = true;
    };

    AppUnderTest() = default;
    AppUnderTest(const AppUnderTest &) = delete;
    ~AppUnderTest();

    // Writes the given transcript table ({"voiced": text}) and a recognition model
    // folder the stand-in accepts, then starts the application.
    static QString writeTranscriptTable(const QString &folder, const QString &voicedText);
    static void installStandInModel(const QString &home);
    // A returning user's preferences (Chinese interface, walkthrough done) whose chosen
    // provider is an OpenAI-compatible one at `baseURL`, its key under `keyID` in the
    // keyring. False when the file cannot be written.
    static bool writeOwnProviderPreferences(const QString &home, const QString &baseURL, const QString &keyID);

    bool start(const Options &options);
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    QString appSupportFolder() const;
    QString logFile() const;
    QString logText() const;
    // The log written after `fromOffset` bytes of it (logSize() counts bytes: a
    // QString's mid() of the whole text would count characters, and skip as many
    // characters of the new lines as the old ones held multi-byte ones).
    QString logSince(qsizetype fromOffset) const;
    // Waits until a log line holds `needle` (after `fromOffset` bytes of the log).
    bool waitForLog(const QString &needle, int timeoutMs, qsizetype fromOffset = 0) const;
    qsizetype logSize() const;
    // Seconds of audio in the file of the first recording started after `fromOffset`
    // of the log (what its WAV header and size say), -1 while there is none.
    double recordedSeconds(qsizetype fromOffset) const;

    void sendSignal(int signalNumber);
    // Exit code, or -1 when it did not end in time (then it is killed) or crashed (then
    // the signal and its standard error's end are printed: the log file ends before it).
    int waitForExit(int timeoutMs);
    QByteArray standardError();

    // The environment a launch of this home gets (for a second launch).
    QProcessEnvironment environment() const { return m_env; }

private:
    Options m_options;
    QProcess m_process;
    QByteArray m_standardErrorRead; // what a crash report took of it already
    qint64 m_startedPid = 0;        // the process a core would be named after
    bool m_crashReported = false;
    // After a crash of the process that ended, once: prints its signal, the end of its
    // standard error and, from a core the system left in the working folder, its stacks
    // (then removes the core).
    void reportCrash();
    QProcessEnvironment m_env;
};

// The local agent API as the companion finds it (the connection file's base URL and
// authorization header); empty until the API listens.
struct AgentConnection {
    QString baseURL;
    QString authorization;
};
AgentConnection readAgentConnection(const QString &appSupport);
// A request sent as the companion sends it, over a connection of its own that closes
// after the reply, and left waiting for that reply (null when
// the API does not take the connection).
std::unique_ptr<QTcpSocket> sendAgentRequest(const AgentConnection &c, const QByteArray &method, const QByteArray &path,
                                             const QByteArray &body = {});
// One request over a connection of its own: the reply's status (0 when none came within
// the time) and its JSON body.
std::pair<int, QJsonObject> agentRequest(const AgentConnection &c, const QByteArray &method, const QByteArray &path,
                                         const QByteArray &body = {}, int timeoutMs = 15000);

// What a home's history holds on disk: its record files, and the undelivered-text
// checkpoints anywhere in its audio archive (each one a text a start offers again).
QList<QJsonObject> historyRecords(const QString &appSupport);
QStringList undeliveredCheckpoints(const QString &appSupport);

} // namespace brintovale::test
