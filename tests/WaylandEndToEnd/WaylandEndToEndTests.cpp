// The real application as a Wayland client of a headless sway: the compositor's
// own key bindings run "brintovale-dictation …", a microphone plays synthesized
// speech, the stand-in recognizer answers from its test table, and the text is
// pasted through the virtual keyboard into a GTK window that is a Wayland client
// too.
#include "Platform/Wayland/WaylandConnection.h"
#include "Platform/Wayland/WaylandPasteboard.h"
#include "Platform/Wayland/WaylandSyntheticKeyboard.h"
#include "tests/Platform/Portal/FakePortal.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/EndToEnd/PromptShell.h"
#include "tests/WaylandEndToEnd/WaylandRun.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRect>
#include <QThread>
#include <cstdio>
#include <iostream>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTime>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

using namespace brintovale;
using namespace brintovale::test;
using FakePortal = brintovale::test::FakePortal;

namespace {

const QString kTranscript = QStringLiteral("你好世界 hello");

QString compositorSocket() { return qEnvironmentVariable("BRINTOVALE_TEST_WAYLAND_DISPLAY"); }

bool swaymsg(const QString &command)
{
    QProcess p;
    p.start(QStringLiteral("swaymsg"), {QStringLiteral("-s"), qEnvironmentVariable("BRINTOVALE_TEST_SWAYSOCK"), command});
    return p.waitForFinished(5000) && p.exitCode() == 0;
}

// The end of the compositor's own output: what a binding's command printed (the
// dictation command says there why it did not hand over an event) and sway's errors.
QString compositorLog()
{
    QFile log(qEnvironmentVariable("BRINTOVALE_TEST_WAYLAND_DIR") + QStringLiteral("/sway.log"));
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("(no compositor log: %1)").arg(log.errorString());
    const qint64 size = log.size();
    log.seek(std::max<qint64>(0, size - 4000));
    return QStringLiteral("--- compositor log (end) ---\n") + QString::fromUtf8(log.readAll());
}

QString readProc(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QStringLiteral("(%1)").arg(f.errorString());
}

QString run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForStarted(5000))
        return QStringLiteral("(no %1)").arg(program);
    if (!p.waitForFinished(10000))
        p.kill();
    return QString::fromUtf8(p.readAll());
}

// What this session's processes wait on, read from /proc while the wait lasts and before
// anything attaches (an attach interrupts a waiting call and so ends what it would show):
// each process and its kernel wait, the dictation commands' calls, time run and time left
// runnable and signal masks, the instance socket's queues, and every thread of the application.
QString processSnapshot(qint64 pid, const QString &instanceSocket)
{
    QString out = QStringLiteral("--- this session's processes (before any attach) ---\n");
    out += run(QStringLiteral("ps"), {QStringLiteral("-u"), QString::number(::getuid()), QStringLiteral("-o"),
                                      QStringLiteral("pid,ppid,stat,wchan:32,etime,args")});
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        entry.toLongLong(&number);
        const QString base = QStringLiteral("/proc/") + entry;
        if (!number || QFileInfo(base).ownerId() != ::getuid())
            continue;
        const QString cmdline = readProc(base + QStringLiteral("/cmdline")).replace(QChar(0), QChar(' '));
        if (!cmdline.contains(QStringLiteral("dictation")) || entry.toLongLong() == pid)
            continue;
        // schedstat: nanoseconds run, nanoseconds waited runnable, times run.
        out += QStringLiteral("%1 %2\n  syscall: %3\n  schedstat: %4\n  stack: %5\n")
                   .arg(entry, cmdline, readProc(base + QStringLiteral("/syscall")), readProc(base + QStringLiteral("/schedstat")),
                        readProc(base + QStringLiteral("/stack")));
        for (const QString &line : readProc(base + QStringLiteral("/status")).split(QLatin1Char('\n')))
            if (line.startsWith(QStringLiteral("State")) || line.startsWith(QStringLiteral("Sig"))
                || line.startsWith(QStringLiteral("ShdPnd")))
                out += QStringLiteral("  ") + line + QLatin1Char('\n');
    }
    // The socket is bound under a passing name and then renamed: the application's own
    // sockets and the commands' are found by their processes.
    out += QStringLiteral("--- the application's and the commands' local sockets (%1) ---\n").arg(instanceSocket);
    const QString owner = QStringLiteral("pid=%1,").arg(pid);
    for (const QString &line : run(QStringLiteral("ss"), {QStringLiteral("-xap")}).split(QLatin1Char('\n')))
        if (line.contains(owner) || line.contains(QStringLiteral("brintovale-dic")) || line.startsWith(QStringLiteral("Netid")))
            out += line + QLatin1Char('\n');
    out += QStringLiteral("--- the application's threads (state, wait, call) ---\n");
    const QString task = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString stat = readProc(task + QLatin1Char('/') + tid + QStringLiteral("/stat"));
        out += QStringLiteral("%1 %2 wchan=%3 syscall=%4\n")
                   .arg(tid, stat.section(QLatin1Char(')'), 0, 0).section(QLatin1Char('('), 1) + QLatin1Char(' ')
                                 + stat.section(QLatin1Char(')'), 1).trimmed().section(QLatin1Char(' '), 0, 0),
                        readProc(task + QLatin1Char('/') + tid + QStringLiteral("/wchan")),
                        readProc(task + QLatin1Char('/') + tid + QStringLiteral("/syscall")));
    }
    out += QStringLiteral("open files: %1\n").arg(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
    return out;
}

// Where each of the application's threads is (gdb attached for a moment): when an event
// handed over on the instance socket goes unanswered, whether the main thread waits, and on what.
QString threadStacks(qint64 pid)
{
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    // Without worker threads: gdb starts one a core, and they crowded the cores the other
    // tests' dictation commands were waiting for (one failure's report made the next).
    gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(pid), QStringLiteral("-batch"), QStringLiteral("-iex"),
                                      QStringLiteral("maint set worker-threads 0"),
                                      QStringLiteral("-ex"), QStringLiteral("set pagination off"), QStringLiteral("-ex"),
                                      QStringLiteral("thread apply all bt 30")});
    if (!gdb.waitForStarted(5000))
        return QStringLiteral("(no gdb to show the application's threads)");
    if (!gdb.waitForFinished(120000))
        gdb.kill();
    QString out = QString::fromUtf8(gdb.readAll());
    if (out.size() > 30000)
        out = out.left(30000) + QStringLiteral("\n[...]");
    return QStringLiteral("--- the application's threads ---\n") + out;
}

// The frame sway gives the window of that title, in layout coordinates.
std::optional<QRect> swayWindowRect(const QString &title)
{
    QProcess p;
    p.start(QStringLiteral("swaymsg"), {QStringLiteral("-s"), qEnvironmentVariable("BRINTOVALE_TEST_SWAYSOCK"),
                                        QStringLiteral("-t"), QStringLiteral("get_tree")});
    if (!p.waitForFinished(5000))
        return std::nullopt;
    std::function<std::optional<QRect>(const QJsonObject &)> find = [&](const QJsonObject &node) -> std::optional<QRect> {
        if (node.value(QStringLiteral("name")).toString() == title) {
            const QJsonObject r = node.value(QStringLiteral("rect")).toObject();
            return QRect(r.value(QStringLiteral("x")).toInt(), r.value(QStringLiteral("y")).toInt(),
                         r.value(QStringLiteral("width")).toInt(), r.value(QStringLiteral("height")).toInt());
        }
        for (const char *key : {"nodes", "floating_nodes"})
            for (const QJsonValue &child : node.value(QLatin1String(key)).toArray())
                if (auto found = find(child.toObject()))
                    return found;
        return std::nullopt;
    };
    return find(QJsonDocument::fromJson(p.readAllStandardOutput()).object());
}

// Where the HUD's capsule is drawn on the 1280x800 output (100 x 28, in the middle,
// 80 points above the bottom edge), its finish button at its right end, and its top
// form's middle.
const QPoint kCapsule(640, 706), kFinish(677, 706), kTopForm(640, 30);

struct WaylandEndToEnd : ::testing::Test {
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;

    static void SetUpTestSuite()
    {
        if (compositorSocket().isEmpty())
            return;
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            pulse.reset();
        speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    }
    static void TearDownTestSuite() { pulse.reset(); }

    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("Wayland compositor (BRINTOVALE_TEST_WAYLAND_DISPLAY)", !compositorSocket().isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
        // The user's own keyboard, as the compositor sees it.
        keys = WaylandSyntheticKeyboard::connect(WaylandConnection::open(QFile::encodeName(compositorSocket())));
        ASSERT_TRUE(keys) << "the compositor offers no virtual keyboard";
        // Every binding the compositor runs, as it tells its IPC clients: when a key's
        // event does not show, whether the compositor ran the binding at all.
        bindingsRun.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&bindingsRun, &QProcess::readyRead, &bindingsRun, [this] {
            while (bindingsRun.canReadLine()) {
                const QJsonObject event = QJsonDocument::fromJson(bindingsRun.readLine()).object();
                const QString run = event.value(QStringLiteral("binding")).toObject().value(QStringLiteral("command")).toString();
                if (!run.isEmpty())
                    bindingsSeen += QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + run + QLatin1Char('\n');
            }
        });
        bindingsRun.start(QStringLiteral("swaymsg"), {QStringLiteral("-s"), qEnvironmentVariable("BRINTOVALE_TEST_SWAYSOCK"),
                                                      QStringLiteral("-m"), QStringLiteral("-r"), QStringLiteral("-t"),
                                                      QStringLiteral("subscribe"), QStringLiteral("[\"binding\"]")});
        bindingsRun.waitForStarted(5000);
    }

    void TearDown() override
    {
        if (pointer) {
            // Its stdin closed, the mouse unplugs itself.
            pointer->closeWriteChannel();
            if (!pointer->waitForFinished(5000))
                pointer->kill();
        }
        bindingsRun.kill();
        bindingsRun.waitForFinished(5000);
        for (const char *key : {"Control_R", "F8", "Shift+Escape", "F9", "F10", "Shift+Control_R", "Mod1+Control_R"}) {
            swaymsg(QStringLiteral("unbindsym %1").arg(QLatin1String(key)));
            swaymsg(QStringLiteral("unbindsym --release %1").arg(QLatin1String(key)));
        }
    }

    QProcessEnvironment waylandClient() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), compositorSocket());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("DISPLAY"), QString());
        env.insert(QStringLiteral("SWAYSOCK"), qEnvironmentVariable("BRINTOVALE_TEST_SWAYSOCK"));
        return env;
    }

    // Starts the application with a fresh home and the desktop's bindings for it,
    // as the shortcut page tells a sway user to write them. Without `swayIpc` the
    // application does not find sway's socket, as on the wlroots compositors that
    // have none (Hyprland, river): the accessibility bus tells it the front window.
    void launch(bool swayIpc = true, const char *hudPosition = nullptr)
    {
        home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
        if (hudPosition) {
            // A returning user who chose the HUD's edge.
            QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
            QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
            ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
            prefs.write(QStringLiteral(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},
                                           "com.brintovale.hudPosition": {"type": "string", "value": "%1"}})")
                            .arg(QString::fromUtf8(hudPosition))
                            .toUtf8());
        }
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
        o.extraEnv = waylandClient();
        if (!swayIpc)
            o.extraEnv.insert(QStringLiteral("SWAYSOCK"), QString());
        ASSERT_TRUE(app.start(o));
        const QString session = QStringLiteral("wayland session virtualKeyboard=yes dataControl=yes frontWindow=")
            + (swayIpc ? QStringLiteral("sway") : QStringLiteral("accessibility"));
        ASSERT_TRUE(app.waitForLog(session, kStateMs)) << app.logText().toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), kStateMs))
            << app.logText().toStdString();
        // The binding's command runs in the compositor's environment; the test's
        // application keeps its instance socket in its own runtime folder.
        // The small command the guides write into the bindings.
        command = QStringLiteral("exec env XDG_RUNTIME_DIR=%1/runtime %2 ").arg(home, buildPath(BRINTOVALE_DICTATION_COMMAND));
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --no-repeat Control_R ") + command + QStringLiteral("press")));
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --release Control_R ") + command + QStringLiteral("release")));
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --no-repeat F8 ") + command + QStringLiteral("toggle")));
        // A chord: a binding takes its key from every program.
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --no-repeat Shift+Escape ") + command + QStringLiteral("cancel")));
    }

    // The GTK window with the named field focused.
    void startTarget(const char *field)
    {
        ASSERT_TRUE(startGtkFields(target, field, waylandClient())) << "the GTK window did not start";
        ASSERT_TRUE(waitUntil([&] { return target.commandJson("dump").value(QStringLiteral("active")).toBool(); }, kStateMs))
            << "the GTK window never got the keyboard";
        // And so on the accessibility bus, where the application looks for the field.
        ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QString::fromLatin1(field), kStateMs))
            << "the accessibility bus does not see the field focused";
    }

    QString fieldText(const char *name) { return target.commandJson("dump").value(QString::fromLatin1(name)).toString(); }

    void tap(quint32 keysym)
    {
        keys->postKey(keysym, true);
        QThread::msleep(60);
        keys->postKey(keysym, false);
    }

    void speak() { speakInto(*pulse, speech); }

    // The trigger held down through the speech, then let go.
    void holdToTalk(qsizetype before)
    {
        ASSERT_TRUE(keys->postKey(XKB_KEY_Control_R, true)) << "the compositor took no key press";
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before))
            << app.logText().toStdString() << compositorLog().toStdString() << stallReport().toStdString();
        speak();
        ASSERT_TRUE(keys->postKey(XKB_KEY_Control_R, false)) << "the compositor took no key release";
        // The release binding's command reached the application.
        ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation command release"), kStateMs, before))
            << app.logSince(before).toStdString() << compositorLog().toStdString() << stallReport().toStdString();
    }
    int quitWithSigterm() { return test::quitWithSigterm(app); }

    // One line on the application's instance socket, as the dictation command writes
    // it; whether the instance answered "ok".
    bool handToInstance(const QString &line)
    {
        QLocalSocket socket;
        socket.connectToServer(home + QStringLiteral("/runtime/brintovale-%1.sock").arg(::getuid()));
        if (!socket.waitForConnected(kStateMs))
            return false;
        socket.write(line.toUtf8() + '\n');
        while (!socket.canReadLine())
            if (!socket.waitForReadyRead(kStateMs))
                return false;
        return socket.readLine() == "ok\n";
    }

    // When an event the compositor's binding hands over does not show: first what every
    // process waits on as it is, then the application's stacks.
    QString stallReport()
    {
        const QString socket = home + QStringLiteral("/runtime/brintovale-%1.sock").arg(::getuid());
        return QStringLiteral("--- bindings the compositor ran in this test (as the test heard of them) ---\n") + bindingsSeen
            + processSnapshot(app.pid(), socket) + threadStacks(app.pid());
    }

    // Over the accessibility bus (see ui.py): the text of the first showing element
    // so named, or whether pressing it worked; empty or false when none shows in time.
    QString ui(const char *command, const QString &name, int timeoutS = 30)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), QString::fromLatin1(command), name,
                                                      QString::number(timeoutS)});
        if (!p.waitForFinished((timeoutS + 30) * 1000) || p.exitCode() != 0)
            return {};
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // The recording begun after `before` was cancelled and dropped.
    bool cancelledSince(qsizetype before)
    {
        const QString log = app.logSince(before);
        return log.contains(QStringLiteral("cancelRequested=true outcome=cancelled"))
            || log.contains(QStringLiteral("Recording cancelled and discarded"));
    }

    // A mouse plugged into sway (it has none of its own), moved to a place in the
    // 1280x800 layout or clicked there; false when sway did not take it.
    bool mouse(const char *verb, const QPoint &at)
    {
        if (!pointer) {
            pointer = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), compositorSocket());
            pointer->setProcessEnvironment(env);
            pointer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            pointer->start(buildPath(WLROOTS_POINTER), {QStringLiteral("1280"), QStringLiteral("800")});
            pointer->waitForStarted(kStateMs);
            waitUntil([&] { return pointer->canReadLine() || pointer->state() != QProcess::Running; }, kStateMs);
            const QByteArray said = pointer->readLine().trimmed();
            if (said != "ready") {
                ADD_FAILURE() << "the test's mouse did not start: " << said.toStdString();
                return false;
            }
        }
        pointer->write(QStringLiteral("%1 %2 %3\n").arg(QLatin1String(verb)).arg(at.x()).arg(at.y()).toUtf8());
        waitUntil([&] { return pointer->canReadLine(); }, kStateMs);
        const QByteArray said = pointer->readLine().trimmed();
        if (said != "ok")
            ADD_FAILURE() << "the test's mouse: " << said.toStdString();
        return said == "ok";
    }
    // sway's output as it shows it (grim, through its screencopy), kept under
    // BRINTOVALE_SCREENSHOT_DIR (or a temporary folder) for a person to look at.
    QString grab(const QString &name)
    {
        static const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
        QDir().mkpath(shots);
        const QString path = shots + QLatin1Char('/') + name + QStringLiteral(".png");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), compositorSocket());
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("grim"), {path});
        return p.waitForFinished(30000) && p.exitCode() == 0 ? path : QString();
    }
    // The pointer moved onto `at`, and the HUD says its `element` is under it.
    bool pointerReaches(const QPoint &at, const char *element, qsizetype since)
    {
        return mouse("move", at)
            && app.waitForLog(QStringLiteral("setHovered(\"%1\", true)").arg(QLatin1String(element)), kStateMs, since);
    }
    // The HUD is where `at` is: the pointer on it there, then away again (a HUD under
    // the pointer stays up).
    bool hudAt(const QPoint &at, qsizetype since)
    {
        const bool there = pointerReaches(at, "capsule", since);
        return mouse("move", QPoint(1270, 400)) && there;
    }

    void tapCancel()
    {
        keys->postKey(XKB_KEY_Shift_L, true);
        tap(XKB_KEY_Escape);
        keys->postKey(XKB_KEY_Shift_L, false);
    }

    QString home;
    QString command; // the bindings' "exec …" up to the command's words
    QProcess bindingsRun;
    QString bindingsSeen;
    AppUnderTest app;
    TargetAppProcess target;
    std::shared_ptr<WaylandSyntheticKeyboard> keys;
    std::unique_ptr<QProcess> pointer; // the mouse, once a test moves it
};

} // namespace

TEST_F(WaylandEndToEnd, HoldingTheBoundKeyDictatesIntoAGtkEntryThroughTheClipboard)
{
    auto clipboard = WaylandPasteboard::connect(QFile::encodeName(compositorSocket()));
    ASSERT_TRUE(clipboard);
    launch();
    startTarget("entry");
    ASSERT_TRUE(clipboard->setString(QStringLiteral("the user's clipboard")));
    const qsizetype before = app.logSize();

    keys->postKey(XKB_KEY_Control_R, true);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation command press"), kStateMs, before))
        << app.logText().toStdString() << compositorLog().toStdString() << stallReport().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    // The HUD is on sway's overlay layer at the chosen edge (the bottom, by default)
    // of the 1280x800 output, in its middle: no window sway tiles or focuses.
    EXPECT_TRUE(hudAt(kCapsule, before)) << app.logSince(before).toStdString();
    EXPECT_FALSE(swayWindowRect(QStringLiteral("Brintovale 录音提示")));
    speak();
    keys->postKey(XKB_KEY_Control_R, false);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), kStateMs, before))
        << app.logText().toStdString() << compositorLog().toStdString() << stallReport().toStdString();

    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logSince(before);
        return log.contains(QStringLiteral("reason=confirmed")) || log.contains(QStringLiteral("confirmed=true"));
    }, kStateMs)) << app.logSince(before).toStdString();
    // As on X11 the dictated text stays on the clipboard, set through data control
    // while no window of ours has focus.
    EXPECT_EQ(clipboard->string(), kTranscript);
    EXPECT_EQ(quitWithSigterm(), 0);
}

// Where the desktop has a shortcut portal (here a stand-in owning the portal's
// name on the session bus) its key's press and release drive the dictation.
TEST_F(WaylandEndToEnd, ThePortalsShortcutHeldDownTalksAndItsReleaseDelivers)
{
    FakePortal::Behaviour behaviour;
    behaviour.keys = {{QStringLiteral("dictate"), QStringLiteral("Right Ctrl")}};
    FakePortal portal(behaviour);
    ASSERT_TRUE(portal.start(QStringLiteral("org.freedesktop.portal.Desktop")));
    launch();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound dictate=Right Ctrl"), kStateMs))
        << app.logText().toStdString();
    // The desktop was asked for all four, in the interface's language.
    const auto asked = portal.record().bound;
    ASSERT_EQ(asked.size(), 4);
    EXPECT_EQ(asked[0].properties.value(QStringLiteral("description")).toString(), QStringLiteral("语音输入"));
    EXPECT_EQ(asked[3].id, QStringLiteral("cancel"));
    // Proposed on a chord: the desktop would take plain Escape from every program.
    EXPECT_EQ(asked[3].properties.value(QStringLiteral("preferred_trigger")).toString(), QStringLiteral("SHIFT+Escape"));

    startTarget("entry");
    const qsizetype before = app.logSize();
    portal.press(QStringLiteral("dictate"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("desktop shortcut down dictate"), kStateMs, before)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    speak();
    portal.release(QStringLiteral("dictate"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), kStateMs, before)) << app.logText().toStdString();
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(WaylandEndToEnd, ATappedToggleKeyStartsAndStopsAndEscapeCancels)
{
    launch();
    startTarget("entry");
    qsizetype before = app.logSize();
    tap(XKB_KEY_F8);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("保持录音状态 (Toggle)"), kStateMs, before))
        << app.logText().toStdString() << compositorLog().toStdString() << stallReport().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before));
    speak();
    tap(XKB_KEY_F8);
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString()
        << compositorLog().toStdString() << stallReport().toStdString();

    // A second recording, cancelled with Escape: nothing more is typed.
    target.command("set entry ");
    before = app.logSize();
    tap(XKB_KEY_F8);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before))
        << app.logText().toStdString() << compositorLog().toStdString() << stallReport().toStdString();
    const double atPlay = std::max(0.0, app.recordedSeconds(before));
    pulse->play(speech);
    // Cancelled with speech in the recording: some of it has reached the file.
    ASSERT_TRUE(waitUntil([&] { return app.recordedSeconds(before) >= atPlay + 0.8; }, kStateMs)) << app.logText().toStdString();
    tapCancel();
    EXPECT_TRUE(waitUntil([&] { return cancelledSince(before); }, kStateMs))
        << app.logSince(before).toStdString() << compositorLog().toStdString() << stallReport().toStdString();
    // The rest of the speech is dropped, not waited for: nothing reads the microphone now.
    pulse->silence();

    // A third recording, delivered, once the cancelled one is over (its capsule went): the
    // application types its rounds in turn, so text the cancelled one should not have
    // typed would be in the entry before this one's.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), kStateMs, before)) << app.logSince(before).toStdString();
    before = app.logSize();
    tap(XKB_KEY_F8);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before))
        << app.logSince(before).toStdString() << compositorLog().toStdString() << stallReport().toStdString();
    speak();
    tap(XKB_KEY_F8);
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    EXPECT_EQ(fieldText("entry"), kTranscript);
    EXPECT_EQ(quitWithSigterm(), 0);
}

// sway focuses the window under the pointer: the HUD, a layer surface there, never
// takes the keyboard from the entry when the pointer comes onto it, and its finish
// button clicked stops the recording, whose text lands in the entry.
TEST_F(WaylandEndToEnd, ThePointerOnTheHudLeavesTheKeyboardInTheEntryAndItsFinishButtonStops)
{
    launch();
    EXPECT_TRUE(app.logText().contains(QStringLiteral("overlayLayer=yes"))) << app.logText().toStdString();
    startTarget("entry");
    const qsizetype before = app.logSize();
    tap(XKB_KEY_F8);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before))
        << app.logSince(before).toStdString() << compositorLog().toStdString();
    speak();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording)"), kStateMs, before));
    grab(QStringLiteral("sway-hud-recording"));
    ASSERT_TRUE(pointerReaches(kFinish, "capsule", before)) << app.logSince(before).toStdString();
    auto entryHasKeyboard = [&] {
        const QJsonObject dump = target.commandJson("dump");
        return dump.value(QStringLiteral("active")).toBool() && dump.value(QStringLiteral("focus")).toString() == QLatin1String("entry");
    };
    EXPECT_TRUE(entryHasKeyboard()) << "the HUD took the keyboard";
    ASSERT_TRUE(mouse("click", kFinish));
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_TRUE(app.logSince(before).contains(QStringLiteral("DictationCaptureSession finished"))) << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("frontmostMismatch")));
    EXPECT_TRUE(entryHasKeyboard());
    EXPECT_EQ(quitWithSigterm(), 0);
}

// Without sway's IPC (Hyprland and river have none) the accessibility bus names
// the focused field's application: holding the key still types into it, with the
// HUD on the overlay layer.
TEST_F(WaylandEndToEnd, WithoutTheCompositorsIpcHoldingTheKeyStillTypesIntoTheFocusedEntry)
{
    launch(false);
    startTarget("entry");
    const qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdToTalk(before));
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("reason=frontmostChanged")));
    // No rule of ours here: the HUD was drawn on the compositor's overlay layer, which
    // takes no keyboard, rather than kept off screen.
    EXPECT_TRUE(app.logText().contains(QStringLiteral("overlayLayer=yes")));
    EXPECT_FALSE(app.logText().contains(QStringLiteral("HUD kept off screen")));
    EXPECT_EQ(quitWithSigterm(), 0);
}

// The bindings the voice page gives each mode, held through the speech: the
// release stops the recording as dictation's does, and the result is delivered.
// With no language-model key the translation pastes the original into the entry
// and Ask Anything's answer window says which key is missing.
TEST_F(WaylandEndToEnd, TranslateAndAskAnythingHeldThroughTheirBindingsStopOnReleaseAndDeliver)
{
    launch(true, "顶部");
    for (const char *mode : {"translate", "ask"}) {
        const QString chord = QLatin1String(mode) == QLatin1String("translate") ? QStringLiteral("Shift+Control_R")
                                                                               : QStringLiteral("Mod1+Control_R");
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --no-repeat %1 %2press --mode %3").arg(chord, command, QLatin1String(mode))));
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --release %1 %2release --mode %3").arg(chord, command, QLatin1String(mode))));
    }
    ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --no-repeat F10 ") + command + QStringLiteral("toggle --mode ask")));
    // The lines just bound are the ones the voice page gives translation.
    ui("press", QStringLiteral("语音输入 / 翻译"));
    const QString translateLines = ui("text", QStringLiteral("*press --mode translate*"));
    EXPECT_TRUE(translateLines.contains(QStringLiteral("bindsym --no-repeat Shift+Control_R exec '%1' press --mode translate")
                                            .arg(buildPath(BRINTOVALE_DICTATION_COMMAND)))
                && translateLines.contains(QStringLiteral("bindsym --release Shift+Control_R exec '%1' release --mode translate")
                                               .arg(buildPath(BRINTOVALE_DICTATION_COMMAND))))
        << translateLines.toStdString();
    startTarget("entry");

    // Held, as the user holds the mode's keys to talk.
    auto holdMode = [&](quint32 modifier, const char *mode) {
        const qsizetype from = app.logSize();
        EXPECT_TRUE(keys->postKey(modifier, true) && keys->postKey(XKB_KEY_Control_R, true)) << "the compositor took no key press";
        EXPECT_TRUE(app.waitForLog(QStringLiteral("dictation command press mode=%1").arg(QLatin1String(mode)), kStateMs, from))
            << app.logSince(from).toStdString() << compositorLog().toStdString() << stallReport().toStdString();
        EXPECT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, from)) << app.logSince(from).toStdString();
        return from;
    };
    auto letGo = [&](quint32 modifier, const char *mode, qsizetype from) {
        EXPECT_TRUE(keys->postKey(XKB_KEY_Control_R, false) && keys->postKey(modifier, false)) << "the compositor took no key release";
        EXPECT_TRUE(app.waitForLog(QStringLiteral("dictation command release mode=%1").arg(QLatin1String(mode)), kStateMs, from))
            << app.logSince(from).toStdString() << compositorLog().toStdString() << stallReport().toStdString();
        EXPECT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), kStateMs, from)) << app.logSince(from).toStdString();
    };

    qsizetype before = holdMode(XKB_KEY_Shift_L, "translate");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("请求开始录音 (mode: translate)"), kStateMs, before)) << app.logSince(before).toStdString();
    // The HUD's top form at the top edge, in the middle, on the overlay layer.
    EXPECT_TRUE(hudAt(kTopForm, before)) << app.logSince(before).toStdString();
    speak();
    letGo(XKB_KEY_Shift_L, "translate", before);
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("show(state: success(\"翻译失败（未配置 API Key），已粘贴原文\""), kStateMs, before))
        << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("frontmostMismatch")));

    target.command("set entry ");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), kStateMs, before));
    before = holdMode(XKB_KEY_Alt_L, "ask");
    speak();
    letGo(XKB_KEY_Alt_L, "ask", before);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: error"), kStateMs, before)) << app.logSince(before).toStdString();
    const QString answer = ui("text", QStringLiteral("*错误信息：*"));
    EXPECT_TRUE(answer.contains(QStringLiteral("未配置 Claude API Key"))) << answer.toStdString();
    EXPECT_EQ(fieldText("entry"), QString()); // an answer is shown, never pasted

    // A toggle binding for Ask Anything starts it with a tap; the cancel chord ends it.
    before = app.logSize();
    tap(XKB_KEY_F10);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation command toggle mode=ask"), kStateMs, before))
        << app.logText().toStdString() << compositorLog().toStdString() << stallReport().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
    tapCancel();
    EXPECT_TRUE(waitUntil([&] { return cancelledSince(before); }, kStateMs))
        << app.logSince(before).toStdString() << compositorLog().toStdString() << stallReport().toStdString();
    EXPECT_EQ(fieldText("entry"), QString());
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(WaylandEndToEnd, NothingIsTypedIntoAPasswordEntry)
{
    launch();
    startTarget("password");
    const qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdToTalk(before));
    // The field is seen as a password field at the press; the text is not pasted.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("reason=secure"), kStateMs, before)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), kStateMs, before)) << app.logText().toStdString();
    // Then into the entry above it, reached as the user would, once the first round has
    // ended (a press during its last moments is not taken): the application types its
    // rounds in turn, so once this one's text is there, text the first should not have
    // typed would have come before it.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    keys->postKey(XKB_KEY_Shift_L, true);
    tap(XKB_KEY_Tab);
    keys->postKey(XKB_KEY_Shift_L, false);
    ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QStringLiteral("entry"), kStateMs)) << "Shift+Tab did not reach the entry";
    const qsizetype second = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdToTalk(second));
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(second).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), kStateMs, second)) << app.logSince(second).toStdString();
    EXPECT_EQ(fieldText("password"), QString()) << app.logSince(before).toStdString();
    EXPECT_EQ(fieldText("entry"), kTranscript);
    EXPECT_EQ(quitWithSigterm(), 0);
}

// foot publishes no accessible text: its window is the target. Its shell's prompt
// gets the exact text with foot's own paste keys, its `read -s` prompt nothing.
TEST_F(WaylandEndToEnd, FootsPromptGetsTheTextAndItsPasswordPromptNothing)
{
    BRINTOVALE_REQUIRE_SERVICE("foot", !QStandardPaths::findExecutable(QStringLiteral("foot")).isEmpty());
    launch();
    PromptShell shell;
    QProcess foot;
    QProcessEnvironment env = waylandClient();
    env.insert(QStringLiteral("HOME"), shell.folder());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), shell.folder() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    foot.setProcessEnvironment(env);
    foot.setWorkingDirectory(shell.folder());
    foot.setProcessChannelMode(QProcess::MergedChannels);
    foot.start(QStringLiteral("foot"), QStringList{QStringLiteral("--title"), QStringLiteral("dictation into foot")} + shell.command());
    ASSERT_TRUE(foot.waitForStarted(10000));
    const auto endFoot = qScopeGuard([&] {
        foot.terminate();
        if (!foot.waitForFinished(3000))
            foot.kill();
        foot.waitForFinished(3000);
    });
    ASSERT_TRUE(waitUntil([&] { return shell.atPrompt(foot.processId(), 1); }, kStateMs)) << QString::fromUtf8(foot.readAll()).toStdString();
    // Focused once sway has mapped it.
    ASSERT_TRUE(waitUntil([&] { return swaymsg(QStringLiteral("[title=\"dictation into foot\"] focus")); }, kStateMs));
    const auto hudSaid = [&](qsizetype before, const QStringList &texts) {
        if (!app.waitForLog(QStringLiteral("[HUD-CT] show(state: success("), kStateMs, before))
            return false;
        const QString log = app.logSince(before);
        for (const QString &t : texts)
            if (log.contains(QStringLiteral("[HUD-CT] show(state: success(\"") + t + QLatin1Char('"')))
                return true;
        return false;
    };

    constexpr int rounds = 5;
    int pasted = 0, refused = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const qsizetype before = app.logSize();
        ASSERT_NO_FATAL_FAILURE(holdToTalk(before));
        EXPECT_TRUE(hudSaid(before, {QStringLiteral("已粘贴，未确认"), QStringLiteral("Pasted, not confirmed")}))
            << app.logSince(before).toStdString();
        tap(XKB_KEY_Return);
        ASSERT_TRUE(waitUntil([&] { return shell.atPrompt(foot.processId(), round + 2); }, kStateMs));
        const QStringList ran = shell.commandsRun();
        EXPECT_EQ(ran.size(), round + 1) << ran.join(QLatin1Char('|')).toStdString() << app.logSince(before).toStdString();
        if (ran.size() == round + 1 && ran.last() == kTranscript)
            ++pasted;
    }
    ASSERT_TRUE(shell.askForPasswords());
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        tap(XKB_KEY_Return);
        ASSERT_TRUE(waitUntil([&] { return shell.readingSecret(foot.processId()); }, kStateMs));
        const qsizetype before = app.logSize();
        ASSERT_NO_FATAL_FAILURE(holdToTalk(before));
        const bool told = hudSaid(before, {QStringLiteral("终端正在等待密码，未粘贴，已复制到剪贴板"),
                                           QStringLiteral("Password prompt — copied, not pasted")});
        EXPECT_TRUE(told) << app.logSince(before).toStdString();
        tap(XKB_KEY_Return);
        ASSERT_TRUE(waitUntil([&] { return shell.passwordsTyped().size() == round + 1; }, kStateMs));
        if (told && shell.passwordsTyped().last().isEmpty())
            ++refused;
    }
    std::printf("foot: at the prompt %d/%d exact, at the password prompt %d/%d refused and told\n", pasted, rounds, refused,
                rounds);
    EXPECT_EQ(pasted, rounds);
    EXPECT_EQ(refused, rounds);
    EXPECT_EQ(quitWithSigterm(), 0);
}

// The binding's command for a press can reach the application after the one for its
// release: it waited to run. Its stamp tells it is older, and it starts no recording
// that nothing would stop; a press and release that come in order still talk.
TEST_F(WaylandEndToEnd, APressThatArrivesAfterItsReleaseStartsNoRecording)
{
    launch();
    startTarget("entry");
    const qsizetype before = app.logSize();
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Two clock ticks back: the commands stamp with process start times, which the kernel
    // keeps in ticks (rounded down), and the real press below must not read as older.
    const qint64 released = qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000 - 2 * 1000000 / ::sysconf(_SC_CLK_TCK);
    // The lines the command sends, in the order they came.
    ASSERT_TRUE(handToInstance(QStringLiteral(R"({"dictation":"release","at":%1})").arg(released)));
    ASSERT_TRUE(handToInstance(QStringLiteral(R"({"dictation":"press","at":%1})").arg(released - 300000)));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation command press ignored"), kStateMs, before)) << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("Started recording at "))) << app.logSince(before).toStdString();

    const qsizetype held = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdToTalk(held));
    EXPECT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), kStateMs, held)) << app.logSince(held).toStdString();
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(held).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(WaylandEndToEnd, TheDictationCommandWithoutARunningInstanceSaysSoAndFails)
{
    QProcess command;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), makeTempDir(QStringLiteral("no-instance")));
    command.setProcessEnvironment(env);
    command.start(buildPath(BRINTOVALE_APP), {QStringLiteral("--dictation"), QStringLiteral("press")});
    // Loading the application takes seconds of its own on a busy machine.
    ASSERT_TRUE(command.waitForFinished(30000));
    EXPECT_EQ(command.exitCode(), 1);
    EXPECT_TRUE(command.readAllStandardError().contains("not running"));

    command.start(buildPath(BRINTOVALE_APP), {QStringLiteral("--dictation"), QStringLiteral("hold")});
    ASSERT_TRUE(command.waitForFinished(30000));
    EXPECT_EQ(command.exitCode(), 2);
}

// Quit while its windows draw (the recording HUD's level bars, a recording in
// flight): each time the process ends by itself with exit code 0.
TEST_F(WaylandEndToEnd, AQuitWhileTheHudDrawsEndsCleanlyEveryTime)
{
    QuitTally quits;
    for (int round = 0, rounds = quitRounds(); round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(launch());
        const qsizetype before = app.logSize();
        tap(XKB_KEY_F8);
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show"), kStateMs, before)) << app.logSince(before).toStdString();
        quits.quit(app, before);
    }
    std::cout << "[figures] quits with the HUD drawing: " << quits.figures() << std::endl;
}
