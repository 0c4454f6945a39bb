/*
 * Gives end-to-end tests a private sound server, a screen to watch, fake keys and pointer, and the
 * application itself running in a home folder of its own. PrivatePulseAudio feeds speech to a
 * microphone from a queue or a playback stream, XTestKeys presses the shortcuts, and AppUnderTest
 * starts the program and follows it through its log, exit code and standard error. Preferences and
 * model files have to be in the home folder before AppUnderTest::start(). The functions at the end
 * speak HTTP to the running application and read what it left on disk.
 */
#include "tests/Support/EndToEnd/AppHarness.h"

#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include "tests/Support/TimeScale.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>
#include <QFileInfo>
#include <QImage>
#include <QThread>
#include <cstring>
#include <X11/Xlib.h>
#include <pulse/simple.h>
#include <X11/extensions/XTest.h>
#include <csignal>
#include <cerrno>
#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <cstdio>

namespace brintovale::test {

// --- PulseAudio --------------------------------------------------------------

PrivatePulseAudio::~PrivatePulseAudio()
{
    // The order matters. The player finishes its sound while the daemon is still there to take it,
    // the feeder must have left its loop before the descriptor it writes to is closed, and the
    // daemon goes last, first asked to stop and then killed after three seconds.
    m_stop = true;
    if (m_player.joinable())
        m_player.join();
    if (m_feeder.joinable())
        m_feeder.join();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000))
            m_daemon.kill();
        m_daemon.waitForFinished(2000);
    }
}

// Writes a startup script for the chosen kind of microphone, runs a daemon on it and waits until
// its socket, and for the pipe kinds its FIFO, exists. False means that a step failed; the
// destructor then cleans up whatever was started.
bool PrivatePulseAudio::start(const QString &folder, Microphone microphone)
{
    QDir().mkpath(folder + QStringLiteral("/runtime"));
    QFile::setPermissions(folder + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString socket = folder + QStringLiteral("/pulse.sock");
    m_fifo = folder + QStringLiteral("/mic.fifo");
    QFile script(folder + QStringLiteral("/test.pa"));
    if (!script.open(QIODevice::WriteOnly))
        return false;
    m_microphone = microphone;
    const bool monitor = microphone == Microphone::suspendingMonitor;
    const bool suspending = microphone == Microphone::suspendingPipe;
    // The .fail line makes the daemon give up on the first command that fails, so a missing module
    // shows as an early exit. The rate and channels given here must agree with the repeat count in
    // feed(): 48000 / 16000 = 3 copies of a sample, times 2 channels, makes 6.
    if (!monitor)
        script.write(QStringLiteral(".fail\n"
                                    "load-module module-native-protocol-unix socket=%1 auth-anonymous=1\n"
                                    "load-module module-null-sink sink_name=speakers\n"
                                    "load-module module-pipe-source source_name=microphone file=%2 format=s16le "
                                    "rate=%3 channels=%4\n"
                                    "set-default-source microphone\n"
                                    "set-default-sink speakers\n"
                                    "%5")
                         .arg(socket, m_fifo, suspending ? QStringLiteral("48000") : QStringLiteral("16000"),
                              suspending ? QStringLiteral("2") : QStringLiteral("1"),
                              suspending ? QStringLiteral("load-module module-suspend-on-idle timeout=1\n") : QString())
                         .toUtf8());
    else
        script.write(QStringLiteral(".fail\n"
                                    "load-module module-native-protocol-unix socket=%1 auth-anonymous=1\n"
                                    "load-module module-null-sink sink_name=speakers\n"
                                    "load-module module-null-sink sink_name=voice rate=48000 channels=2\n"
                                    "set-default-source voice.monitor\n"
                                    "set-default-sink speakers\n"
                                    "load-module module-suspend-on-idle timeout=1\n")
                         .arg(socket)
                         .toUtf8());
    script.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("HOME"), folder);
    // Off the session bus: a daemon already there (the shared test one) holds the
    // bus name, and a second one would give up.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    m_daemon.setStandardOutputFile(folder + QStringLiteral("/pulse.out"));
    m_daemon.start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--system=false"),
                    QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(),
                    QStringLiteral("--log-target=file:") + folder + QStringLiteral("/pulse.log")});
    if (!m_daemon.waitForStarted(5000))
        return false;
    // A daemon that has ended stops the wait at once instead of using up its ten seconds; the
    // second look at the state then tells that case from success.
    if (!waitUntil([&] {
            return m_daemon.state() == QProcess::NotRunning
                || (QFileInfo::exists(socket) && (monitor || QFileInfo::exists(m_fifo)));
        }, 10000) || m_daemon.state() == QProcess::NotRunning)
        return false;
    // The monitor kind has no FIFO and no feeder thread: its sound comes from playNow(), which
    // plays into the default sink or source pair set up above, so start() is done here.
    if (monitor) {
        m_server = QStringLiteral("unix:") + socket;
        return true;
    }
    // The pipe source makes the FIFO before it opens it for reading; until then a
    // non-blocking open for writing fails with ENXIO (a busy machine widens that window).
    waitUntil([&] {
        m_fd = ::open(QFile::encodeName(m_fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return m_fd >= 0 || errno != ENXIO || m_daemon.state() == QProcess::NotRunning;
    }, 10000);
    if (m_fd < 0)
        return false;
    // A small pipe: silence written while nobody records is at most a few ms stale.
    ::fcntl(m_fd, F_SETPIPE_SZ, 4096);
    // The kernel may round the requested size, so the real one is read back. heard() relies on it
    // to tell when the last sample must have left the pipe.
    if (const int size = ::fcntl(m_fd, F_GETPIPE_SZ); size > 0)
        m_pipeBytes = size_t(size);
    m_server = QStringLiteral("unix:") + socket;
    // Started last, because feed() reads the descriptor and the microphone kind without taking the
    // lock.
    m_feeder = std::thread([this] { feed(); });
    return true;
}

// Adds to the end of the queue. Samples already fed stay in it, and m_queuePos marks how far the
// feeder has come. The count of bytes behind the queue starts again at 0, because the last sample
// is now a new one that has not gone in yet.
void PrivatePulseAudio::play(const std::vector<qint16> &samples)
{
    std::lock_guard lock(m_mutex);
    m_queue.insert(m_queue.end(), samples.begin(), samples.end());
    m_bytesBehindQueue = 0;
}

// True once the feeder has passed the last sample on. Some of it may still sit in the pipe, unread
// by the sound server; heard() is the stricter question.
bool PrivatePulseAudio::drained() const
{
    std::lock_guard lock(m_mutex);
    return m_queuePos >= m_queue.size();
}

bool PrivatePulseAudio::heard() const
{
    std::lock_guard lock(m_mutex);
    // A device-like input loses what nobody reads: what went in is all there is.
    if (m_microphone != Microphone::pacedPipe)
        return m_queuePos >= m_queue.size();
    // The pipe holds at most its size: once that much followed the last sample in,
    // the sound server has read the sample out.
    return m_queuePos >= m_queue.size() && m_bytesBehindQueue >= m_pipeBytes;
}

// Drops what is still queued by moving the position to the end. What the pipe already holds is
// still heard.
void PrivatePulseAudio::silence()
{
    std::lock_guard lock(m_mutex);
    m_queuePos = m_queue.size();
}

void PrivatePulseAudio::feed()
{
    // A step of 20 ms (10 ms for the device-like pipe), on a clock of its own so the
    // pace does not drift.
    const bool device = m_microphone == Microphone::suspendingPipe;
    const int stepMs = device ? 10 : 20;
    // At 16000 samples a second this is 320 samples for 20 ms and 160 for 10 ms. As written to the
    // pipe that is 640 bytes, or 160 * 6 * 2 = 1920 bytes for the device-like kind.
    const int stepSamples = sampleRate * stepMs / 1000;
    // The device-like pipe is 48 kHz stereo: each 16 kHz sample three times, on both channels.
    const int repeat = device ? 3 * 2 : 1;
    auto next = std::chrono::steady_clock::now();
    std::vector<qint16> chunk;
    std::vector<qint16> frames;
    while (!m_stop) {
        next += std::chrono::milliseconds(stepMs);
        {
            std::lock_guard lock(m_mutex);
            // The lock covers only the copying of one step, so play() and the queries do not wait
            // for the write or the sleep below.
            const size_t left = m_queue.size() - m_queuePos;
            const size_t n = std::min<size_t>(left, size_t(stepSamples));
            chunk.assign(m_queue.begin() + qsizetype(m_queuePos), m_queue.begin() + qsizetype(m_queuePos + n));
            // A device's sound is gone whether or not anyone read it.
            if (device)
                m_queuePos += n;
        }
        // Fills the step up with zeros, so silence follows the speech and the microphone keeps
        // delivering when the queue is empty.
        chunk.resize(size_t(stepSamples), 0);
        frames.clear();
        for (const qint16 s : chunk)
            frames.insert(frames.end(), size_t(repeat), s);
        // At most the pipe's size, so a write is all or nothing.
        const ssize_t written = ::write(m_fd, frames.data(), frames.size() * sizeof(qint16));
        // A full pipe makes the write return -1, and the position then stays where it was.
        if (written > 0 && !device) {
            // Speech that went in is consumed; what the full pipe refused is offered again.
            std::lock_guard lock(m_mutex);
            // Only part of a step may be speech. With 100 samples left and 640 bytes written, 320
            // samples went in: the position moves by 100 and the other 640 - 200 = 440 bytes count
            // as silence behind the queue. The rest of the queue is measured again because
            // silence() may have emptied it during the write.
            const size_t speech = std::min(m_queue.size() - m_queuePos, size_t(written) / sizeof(qint16));
            m_queuePos += speech;
            if (m_queuePos >= m_queue.size())
                m_bytesBehindQueue += size_t(written) - speech * sizeof(qint16);
        }
        std::this_thread::sleep_until(next);
    }
}

// Plays through a playback stream on a thread of its own and returns at once. A sound still
// playing is waited for first, as there is one player thread. The samples and the server address
// are copied into the thread, so the caller need not keep them.
void PrivatePulseAudio::playNow(const std::vector<qint16> &samples)
{
    if (m_player.joinable())
        m_player.join();
    m_playing = true;
    const QByteArray server = m_server.toUtf8();
    m_player = std::thread([this, samples, server] {
        pa_sample_spec format{PA_SAMPLE_S16LE, sampleRate, 1};
        pa_buffer_attr attr{};
        // The value -1 leaves a field to the server's default. Only the target length is set,
        // 16000 / 100 * 2 = 320 bytes; a default one could be long enough to delay the start of
        // the sound noticeably.
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(sampleRate / 100 * sizeof(qint16)); // 10 ms: the sound is heard when it is played
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        int error = 0;
        pa_simple *out = pa_simple_new(server.constData(), "test voice", PA_STREAM_PLAYBACK, "voice", "voice", &format,
                                       nullptr, &attr, &error);
        if (out) {
            pa_simple_write(out, samples.data(), samples.size() * sizeof(qint16), &error);
            // Returns when the server has played what was written, so m_playing turns false at the
            // end of the sound and not when the last sample is handed over. It turns false as well
            // when no connection could be made.
            pa_simple_drain(out, &error);
            pa_simple_free(out);
        }
        m_playing = false;
    });
}

// Asks the daemon through pactl and looks at the line of the input in use. False also covers a
// pactl that did not finish and an input that is not listed, so it does not prove that the input
// is running.
bool PrivatePulseAudio::inputSuspended() const
{
    QProcess list;
    list.start(QStringLiteral("pactl"), {QStringLiteral("-s"), m_server, QStringLiteral("list"), QStringLiteral("short"),
                                         QStringLiteral("sources")});
    if (!list.waitForFinished(5000))
        return false;
    // The short list separates its columns with tabs; with a tab on both sides the whole name has
    // to match, not a part of a longer one.
    const QByteArray input = m_microphone == Microphone::suspendingMonitor ? "\tvoice.monitor\t" : "\tmicrophone\t";
    for (const QByteArray &line : list.readAllStandardOutput().split('\n'))
        if (line.contains(input))
            return line.contains("SUSPENDED");
    return false;
}

// Returns the program's exit code, or -1 when it could not start, crashed or ran past the scaled
// deadline. With out given, standard output is captured and trimmed while standard error still
// goes to the test's own output; out is left untouched on a time-out.
int runOnDisplay(const QString &display, const QString &program, const QStringList &args, int timeoutMs, QString *out)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    if (out)
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(scaledMs(timeoutMs))) {
        p.kill();
        p.waitForFinished(2000);
        return -1;
    }
    if (out)
        *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

namespace {
constexpr int kStillCell = 16;

// Which cells of a grid of kStillCell-pixel squares hold a pixel in which two pictures
// of one size differ, row by row.
std::vector<bool> changedCells(const QImage &before, const QImage &after, int columns)
{
    // One common format makes each pixel a 32-bit value with no varying alpha, so rows and pixels
    // can be compared directly.
    const QImage a = before.convertToFormat(QImage::Format_RGB32), b = after.convertToFormat(QImage::Format_RGB32);
    // Rounded up, so a partial row of cells at the bottom counts too: 1080 pixels give (1080 + 15)
    // / 16 = 68 rows.
    std::vector<bool> cells(size_t(columns) * size_t((a.height() + kStillCell - 1) / kStillCell), false);
    for (int y = 0; y < a.height(); ++y) {
        const auto *p = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *q = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        // Most rows are equal on a quiet screen, and this skips them without a look at each pixel.
        if (std::memcmp(p, q, size_t(a.width()) * sizeof(QRgb)) == 0)
            continue;
        // On a screen 1920 pixels wide, with 120 columns, the pixel at x 35 and y 20 lies in
        // column 2 of row 1, which is index 1 * 120 + 2 = 122.
        for (int x = 0; x < a.width(); ++x)
            if (p[x] != q[x])
                cells[size_t(y / kStillCell) * size_t(columns) + size_t(x / kStillCell)] = true;
    }
    return cells;
}
} // namespace

// Grabs the screen again and again and compares each picture with the one before. Two equal
// pictures in a row end the wait at once; otherwise the record of when each cell last changed
// decides whether only small areas are still moving.
bool waitForStillScreen(const QString &display, const QString &grabber, int timeoutMs)
{
    // What keeps moving in place (a spinner, a blinking caret, level bars, a sweep
    // along a capsule) never holds still. The screen is at rest too once, for longer
    // than any of the interface's transitions takes (0.42 s at the most), what changed
    // covered little of it: what was coming in or moving across has arrived.
    constexpr qint64 kSettleMs = 800;
    const QString folder = makeTempDir(QStringLiteral("still"));
    QImage last;
    std::vector<qint64> lastChange; // per cell: when it last changed (-1: not seen to)
    qint64 watchedSince = -1;
    QElapsedTimer clock;
    clock.start();
    int n = 0;
    const bool still = waitUntil([&] {
        // Two file names take turns, so a long wait leaves no more than two pictures in the
        // folder.
        const QString path = folder + QStringLiteral("/%1.png").arg(n++ % 2);
        if (runOnDisplay(display, grabber, {path}) != 0)
            return false;
        QImage now(path);
        const qint64 at = clock.elapsed();
        // The first picture, an unreadable one or a new screen size leaves nothing to compare
        // with, so the record is emptied and the watching time starts again from here.
        if (now.isNull() || last.isNull() || now.size() != last.size()) {
            last = std::move(now);
            lastChange.clear();
            watchedSince = at;
            return false;
        }
        const std::vector<bool> changed = changedCells(last, now, (now.width() + kStillCell - 1) / kStillCell);
        last = std::move(now);
        if (std::find(changed.begin(), changed.end(), true) == changed.end())
            return true;
        // After a restart this sizes the record to the grid, with -1 for cells not yet seen to
        // change; later it alters nothing, as the size stays the same.
        lastChange.resize(changed.size(), -1);
        size_t recent = 0;
        for (size_t c = 0; c < changed.size(); ++c) {
            if (changed[c])
                lastChange[c] = at;
            recent += lastChange[c] >= 0 && at - lastChange[c] <= kSettleMs ? 1 : 0;
        }
        // The first condition keeps a short watch from passing before a transition could show
        // itself. The second allows a sixteenth of the cells: a screen of 1920 by 1080 has 120 *
        // 68 = 8160 cells, so up to 510 may have changed within the last 800 ms.
        return at - watchedSince >= kSettleMs && recent <= changed.size() / 16;
    }, timeoutMs);
    if (!still)
        std::fprintf(stderr, "the screen did not hold still within %d ms (%d grabs)\n", scaledMs(timeoutMs), n);
    return still;
}

void grabWhenStill(const QString &display, const QString &grabber, const QString &path, int timeoutMs)
{
    // The answer is not used: the picture is taken even after a time-out, when it can show what
    // kept moving.
    waitForStillScreen(display, grabber, timeoutMs);
    runOnDisplay(display, grabber, {path});
}

// Gives 16-bit mono samples at 16 kHz, the format play() and playNow() expect, or an empty vector
// when the command fails or takes over 30 seconds. The text is passed as the shell's $0 and
// expanded inside quotes, so quotes or dollar signs in it are not run as shell code.
std::vector<qint16> synthesizeSpeech(const QString &text)
{
    QProcess speak;
    speak.start(QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("espeak-ng --stdout \"$0\" | sox -t wav - -t raw -r 16000 -e signed-integer -b 16 -c 1 -"),
                 text});
    if (!speak.waitForFinished(30000) || speak.exitCode() != 0)
        return {};
    const QByteArray raw = speak.readAllStandardOutput();
    std::vector<qint16> samples(size_t(raw.size()) / sizeof(qint16));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(qint16));
    return samples;
}

// --- XTest -------------------------------------------------------------------

XTestKeys::XTestKeys(const QString &display) { m_display = XOpenDisplay(display.toLocal8Bit().constData()); }

// XOpenDisplay() gives null when the display cannot be opened, and XCloseDisplay() must not be
// called with that.
XTestKeys::~XTestKeys()
{
    if (m_display)
        XCloseDisplay(static_cast<Display *>(m_display));
}

// Turns the key's name into a keycode of the server's current layout and sends the press. Xlib
// only buffers the request; without the flush it could stay there while the test sleeps. The key
// stays down until release() is called with the same name.
void XTestKeys::press(const char *keysym)
{
    auto *d = static_cast<Display *>(m_display);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(keysym)), True, CurrentTime);
    XFlush(d);
}

void XTestKeys::release(const char *keysym)
{
    auto *d = static_cast<Display *>(m_display);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(keysym)), False, CurrentTime);
    XFlush(d);
}

void XTestKeys::tap(const char *keysym, int holdMs)
{
    press(keysym);
    QThread::msleep(ulong(holdMs));
    release(keysym);
}

// Control goes down first and comes up last, so Shift is pressed and released inside it. Both are
// held together for 300 ms.
void XTestKeys::translationChord()
{
    press("Control_R");
    QThread::msleep(50);
    press("Shift_L");
    QThread::msleep(300);
    release("Shift_L");
    release("Control_R");
}

// Space is tapped while Control is already down, and holdMs counts from the end of that tap to the
// release of Control.
void XTestKeys::askAnythingChord(int holdMs)
{
    press("Control_R");
    QThread::msleep(100);
    tap("space");
    QThread::msleep(ulong(holdMs));
    release("Control_R");
}

// Screen -1 means the one the pointer is on now; x and y are absolute positions there.
void XTestKeys::movePointer(int x, int y)
{
    auto *d = static_cast<Display *>(m_display);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
}

void XTestKeys::click(int holdMs)
{
    auto *d = static_cast<Display *>(m_display);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    QThread::msleep(ulong(holdMs));
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

// --- the application ---------------------------------------------------------

AppUnderTest::~AppUnderTest()
{
    // An application that ended by itself may have crashed unnoticed, so that is looked into. One
    // still running is killed without a report.
    if (m_process.state() == QProcess::NotRunning) {
        reportCrash(); // one in the middle of a test too (and its core gone)
        return;
    }
    m_process.kill();
    m_process.waitForFinished(3000);
}

// Writes a JSON object with the text under the key "voiced" and returns the path, which a test
// passes on as the transcriptsFile option of start().
QString AppUnderTest::writeTranscriptTable(const QString &folder, const QString &voicedText)
{
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/transcripts.json");
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(QJsonDocument(QJsonObject{{QStringLiteral("voiced"), voicedText}}).toJson());
    return path;
}

// Writes a complete preference file, so it has to come before start(), which leaves an existing
// file alone. The provider list is JSON in itself, stored as Base64 in an entry of type "data".
// keyID serves both as the provider's id and as the active one, so the two match.
bool AppUnderTest::writeOwnProviderPreferences(const QString &home, const QString &baseURL, const QString &keyID)
{
    const QByteArray providers =
        QJsonDocument(QJsonArray{QJsonObject{{"id", keyID}, {"name", "Stand-in"}, {"providerType", "openaiCompatible"},
                                             {"baseURL", baseURL}, {"apiKey", ""}, {"model", "stand-in-1"},
                                             {"isEnabled", true}}})
            .toJson(QJsonDocument::Compact);
    auto entry = [](const char *type, const QJsonValue &value) { return QJsonObject{{"type", type}, {"value", value}}; };
    QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
    QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
    if (!prefs.open(QIODevice::WriteOnly))
        return false;
    const QByteArray json = QJsonDocument(QJsonObject{
                                              {"com.brintovale.onboardingCompleted", entry("bool", true)},
                                              {"com.brintovale.appLanguage", entry("string", "zh")},
                                              {"com.brintovale.customAIProviders",
                                               entry("data", QString::fromLatin1(providers.toBase64()))},
                                              {"com.brintovale.activeCustomProviderID", entry("string", keyID)},
                                          })
                                .toJson();
    // QFile buffers its writes, so a full disk may show only at the flush; both must succeed for a
    // true result.
    return prefs.write(json) == json.size() && prefs.flush();
}

// The path lies below the .local/share folder that start() hands to the application as
// XDG_DATA_HOME, so it must be given the same home.
void AppUnderTest::installStandInModel(const QString &home)
{
    const QString folder = home + QStringLiteral("/.local/share/Brintovale/Models/qwen3-speech/models/"
                                                 "mlx-community/Qwen3-ASR-0.6B-4bit");
    QDir().mkpath(folder);
    writeRecognitionModelFolder(folder);
}

// Prepares the home folder and the environment, then launches the program. True means that the
// process started, not that its window or log is ready; waitForLog() serves for that.
bool AppUnderTest::start(const Options &options)
{
    m_options = options;
    const QString home = options.home;
    // The empty entry stands for the home folder itself.
    for (const char *sub : {"", "/.config", "/.cache", "/.local/share", "/runtime"})
        QDir().mkpath(home + QString::fromLatin1(sub));
    QFile::setPermissions(home + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (options.onboardingCompleted) {
        // The application's own preference store, in its file form (typed values).
        const QString folder = home + QStringLiteral("/.config/Brintovale");
        QDir().mkpath(folder);
        QFile prefs(folder + QStringLiteral("/com.brintovale.app.json"));
        if (!prefs.exists() && prefs.open(QIODevice::WriteOnly))
            prefs.write(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}})");
    }
    // Built in layers: the test's own environment, minus some variables, then the private folders
    // and display, and extraEnv at the end, so a test can override what is set here.
    m_env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"BRINTOVALE_UNIT_TEST_HOST", "DRAVIK_TEST_ROOT", "QT_QPA_PLATFORM"})
        m_env.remove(QString::fromLatin1(name));
    m_env.insert(QStringLiteral("HOME"), home);
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    m_env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    m_env.insert(QStringLiteral("DISPLAY"), options.display);
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Makes Qt publish its accessibility tree even when no screen reader is running, which the
    // focus checks in AccessibleFocus.cpp depend on.
    m_env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    m_env.insert(QStringLiteral("BRINTOVALE_TEST_OBSERVE_XTEST"), QStringLiteral("1"));
    if (!options.pulseServer.isEmpty())
        m_env.insert(QStringLiteral("PULSE_SERVER"), options.pulseServer);
    if (!options.transcriptsFile.isEmpty())
        m_env.insert(QStringLiteral("BRINTOVALE_TEST_TRANSCRIPTS"), options.transcriptsFile);
    m_env.insert(options.extraEnv);
    m_process.setProcessEnvironment(m_env);
    // Standard error stays apart and is kept for standardError() and the crash report, while
    // standard output is thrown away.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    // A crash leaves a core where the system keeps them (see reportCrash).
    m_process.setChildProcessModifier([] {
        // This runs in the child between fork and exec, so it keeps to plain system calls and
        // leaves the test's own limit as it was. Raising the soft limit up to the hard one needs
        // no privilege.
        rlimit limit{};
        if (getrlimit(RLIMIT_CORE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_CORE, &limit);
        }
    });
    m_process.start(options.binary, options.arguments);
    if (!m_process.waitForStarted(10000))
        return false;
    // Kept because processId() is 0 once the process has ended, and reportCrash() needs the number
    // to find the core file.
    m_startedPid = m_process.processId();
    m_crashReported = false;
    return true;
}

QString AppUnderTest::appSupportFolder() const { return m_options.home + QStringLiteral("/.local/share/Brintovale"); }
QString AppUnderTest::logFile() const { return appSupportFolder() + QStringLiteral("/logs/app.log"); }

QString AppUnderTest::logText() const
{
    QFile f(logFile());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The offset is in bytes, as logSize() gives it: take that before an action and pass it here to
// see only what the action logged. A negative offset reads from the start, and a missing log gives
// an empty string.
QString AppUnderTest::logSince(qsizetype fromOffset) const
{
    QFile f(logFile());
    if (!f.open(QIODevice::ReadOnly) || !f.seek(std::max<qsizetype>(0, fromOffset)))
        return QString();
    return QString::fromUtf8(f.readAll());
}

qsizetype AppUnderTest::logSize() const { return qsizetype(QFileInfo(logFile()).size()); }

// Finds the first recording logged after the offset and works out its length from the file. It
// gives -1 when none was logged or the file cannot be opened, and 0 when the header is incomplete
// or gives no byte rate.
double AppUnderTest::recordedSeconds(qsizetype fromOffset) const
{
    const QString log = logSince(fromOffset);
    const qsizetype at = log.indexOf(QStringLiteral("Started recording at "));
    if (at < 0)
        return -1;
    const qsizetype from = at + qsizetype(std::strlen("Started recording at "));
    qsizetype end = from;
    // The path ends at the first white space, so the recording's path must contain none.
    while (end < log.size() && !log.at(end).isSpace())
        ++end;
    QFile wav(log.mid(from, end - from));
    if (!wav.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray header = wav.read(44);
    if (header.size() < 44 || !header.startsWith("RIFF"))
        return 0;
    // Bytes 28 to 31 of the header hold the byte rate, lowest byte first. The length comes from
    // the size of the file: at 32000 bytes a second, 64044 bytes give (64044 - 44) / 32000 = 2
    // seconds.
    const quint32 byteRate = quint32(uchar(header[28])) | quint32(uchar(header[29])) << 8
        | quint32(uchar(header[30])) << 16 | quint32(uchar(header[31])) << 24;
    return byteRate ? double(wav.size() - 44) / byteRate : 0;
}

bool AppUnderTest::waitForLog(const QString &needle, int timeoutMs, qsizetype fromOffset) const
{
    // Each look reads only what the log gained since the last one (with a needle's
    // length before it, for a line written across two looks): reading the whole log
    // a thousand times a second took a core from the application under test.
    const QByteArray wanted = needle.toUtf8();
    qsizetype searched = fromOffset;
    return waitUntil(
        [&] {
            QFile f(logFile());
            if (!f.open(QIODevice::ReadOnly))
                return false;
            const qsizetype size = f.size();
            if (size < searched)
                searched = fromOffset; // a new log in its place
            if (size <= fromOffset || size <= searched)
                return false;
            // With a needle of 10 bytes and 500 bytes searched, reading starts at 491, so a needle
            // with up to 9 bytes before the old end is still found. It does not go back before
            // fromOffset, where an older match would count wrongly.
            const qsizetype from = std::max(fromOffset, searched - qsizetype(wanted.size()) + 1);
            f.seek(from);
            const QByteArray added = f.readAll();
            // Taken from what was really read, not from size, since the application may have
            // written more in between.
            searched = from + added.size();
            return added.contains(wanted);
        },
        timeoutMs);
}

void AppUnderTest::sendSignal(int signalNumber)
{
    // A process that has ended has the id 0 here, and kill() with 0 would signal the test's own
    // process group.
    if (m_process.state() != QProcess::NotRunning)
        ::kill(pid_t(m_process.processId()), signalNumber);
}

// Returns the exit code, or -1 after a time-out or a crash. On a time-out the stacks are collected
// before the kill, because gdb needs the process alive.
int AppUnderTest::waitForExit(int timeoutMs)
{
    if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs)) {
        // Where each thread is when the bound passed, and what the log said last: whether
        // the quit is slow or stuck, and on what. gdb without its worker threads (one a core),
        // which would crowd the cores the other tests share.
        QProcess gdb;
        gdb.setProcessChannelMode(QProcess::MergedChannels);
        gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(m_process.processId()), QStringLiteral("-batch"),
                                          QStringLiteral("-nx"), QStringLiteral("-iex"), QStringLiteral("maint set worker-threads 0"),
                                          QStringLiteral("-ex"), QStringLiteral("thread apply all bt 25")});
        if (gdb.waitForStarted(5000) && !gdb.waitForFinished(120000))
            gdb.kill();
        std::fprintf(stderr, "the application did not exit within %d ms; its log ends:\n%s\nits threads:\n%s\n", timeoutMs,
                     qPrintable(logText().right(3000)), gdb.readAll().left(30000).constData());
        m_process.kill();
        m_process.waitForFinished(3000);
        return -1;
    }
    if (m_process.exitStatus() == QProcess::NormalExit)
        return m_process.exitCode();
    reportCrash();
    return -1;
}

// Prints a crash once for each start. For a process ended by a signal, QProcess gives the signal's
// number as the exit code on Unix, which is how SIGKILL is told apart. The exchange stands last in
// the condition, so the flag is set only when a real crash is about to be reported.
void AppUnderTest::reportCrash()
{
    // A test's own kill (or the harness's, at a time-out) is no crash.
    if (!m_startedPid || m_process.exitStatus() != QProcess::CrashExit || m_process.exitCode() == SIGKILL
        || std::exchange(m_crashReported, true))
        return;
    // Reading empties the process's buffer, so the text is kept for a later standardError() call.
    m_standardErrorRead += m_process.readAllStandardError();
    std::fprintf(stderr, "the application crashed (signal %d); its standard error ends:\n%s\n", m_process.exitCode(),
                 m_standardErrorRead.right(4000).constData());
    // Where the system leaves cores in the working folder, the threads' stacks say where.
    for (const QString &name : {QStringLiteral("core.%1").arg(m_startedPid), QStringLiteral("core")}) {
        const QString core = QDir::current().filePath(name);
        if (!QFileInfo::exists(core))
            continue;
        QProcess gdb;
        gdb.setProcessChannelMode(QProcess::MergedChannels);
        // The thread that crashed first, then every thread's top frames. gdb's own worker
        // threads (one a core) would crowd the few cores the other tests share.
        gdb.start(QStringLiteral("gdb"), {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-iex"),
                                          QStringLiteral("maint set worker-threads 0"), QStringLiteral("-ex"),
                                          QStringLiteral("bt 40"), QStringLiteral("-ex"), QStringLiteral("thread apply all bt 8"),
                                          m_options.binary, core});
        if (gdb.waitForStarted(5000) && !gdb.waitForFinished(120000))
            gdb.kill();
        std::fprintf(stderr, "its stacks (%s):\n%s\n", qPrintable(name), gdb.readAll().left(30000).constData());
        // Removed so that a later crash does not find this one's core under the plain name.
        QFile::remove(core);
        break;
    }
}

// Hands over what has come in since the last call, with the part reportCrash() set aside in front.
QByteArray AppUnderTest::standardError() { return std::exchange(m_standardErrorRead, {}) + m_process.readAllStandardError(); }

// Both strings are empty when the file is missing or is not valid JSON, so a test can ask again
// until the application has written it.
AgentConnection readAgentConnection(const QString &appSupport)
{
    QFile file(appSupport + QStringLiteral("/Agent/connection.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    return {o.value(QStringLiteral("baseURL")).toString(), o.value(QStringLiteral("authorizationHeader")).toString()};
}

namespace {
QByteArray agentRequestBytes(const AgentConnection &c, const QByteArray &method, const QByteArray &path,
                             const QByteArray &body)
{
    // Content-Length counts the body's bytes, which fits because the body is already encoded.
    // "Connection: close" asks the server to hang up after its answer, and agentRequest() takes
    // that as the end of the reply.
    return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + c.authorization.toUtf8()
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}
} // namespace

// Sends the request without reading the answer, so a test can leave it pending or drop the
// connection. The caller owns the socket, and destroying it closes the connection; null means that
// connecting or sending failed.
std::unique_ptr<QTcpSocket> sendAgentRequest(const AgentConnection &c, const QByteArray &method, const QByteArray &path,
                                             const QByteArray &body)
{
    const QUrl base(c.baseURL);
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(base.host(), quint16(base.port()));
    if (!socket->waitForConnected(scaledMs(5000)))
        return nullptr;
    socket->write(agentRequestBytes(c, method, path, body));
    if (!socket->waitForBytesWritten(scaledMs(5000)))
        return nullptr;
    return socket;
}

// Returns the status code and the body as a JSON object. Status 0 means no connection or no
// HTTP/1.1 answer within the time; a body that is not a JSON object comes back empty beside its
// real status.
std::pair<int, QJsonObject> agentRequest(const AgentConnection &c, const QByteArray &method, const QByteArray &path,
                                         const QByteArray &body, int timeoutMs)
{
    const std::unique_ptr<QTcpSocket> sent = sendAgentRequest(c, method, path, body);
    if (!sent)
        return {0, {}};
    QTcpSocket &socket = *sent;
    timeoutMs = scaledMs(timeoutMs);
    QElapsedTimer clock;
    clock.start();
    QByteArray reply;
    // Each wait gets only the time that is left, at least 1 ms, because a negative value would
    // make Qt wait without limit.
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < timeoutMs
           && socket.waitForReadyRead(int(std::max<qint64>(1, timeoutMs - clock.elapsed()))))
        reply += socket.readAll();
    // Takes what was still buffered when the server closed the connection and ended the loop.
    reply += socket.readAll();
    if (!reply.startsWith("HTTP/1.1 "))
        return {0, {}};
    // In "HTTP/1.1 200 OK" the code starts at position 9 and has 3 digits. The body starts 4 bytes
    // after the beginning of the blank line's "\r\n\r\n".
    return {reply.mid(9, 3).toInt(), QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object()};
}

// One object for each readable JSON file directly in the folder, in no promised order. A file that
// does not parse, perhaps half written, still adds an empty object to the count.
QList<QJsonObject> historyRecords(const QString &appSupport)
{
    QList<QJsonObject> out;
    QDirIterator it(appSupport + QStringLiteral("/.TranscriptionRecords"), {QStringLiteral("*.json")}, QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            out << QJsonDocument::fromJson(f.readAll()).object();
    }
    return out;
}

// Returns the paths of the checkpoint files found at any depth below AudioHistory; the list is
// empty when there are none or the folder does not exist.
QStringList undeliveredCheckpoints(const QString &appSupport)
{
    QStringList out;
    QDirIterator it(appSupport + QStringLiteral("/AudioHistory"), {QStringLiteral("undelivered_text.v1.json")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

} // namespace brintovale::test
