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
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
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
    }

    void TearDown() override
    {
        for (const char *key : {"Control_R", "F8", "Escape"}) {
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
    // as the shortcut page tells a sway user to write them.
    void launch()
    {
        home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
        o.extraEnv = waylandClient();
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("wayland session virtualKeyboard=yes dataControl=yes frontWindow=sway"), 20000))
            << app.logText().toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
            << app.logText().toStdString();
        // The binding's command runs in the compositor's environment; the test's
        // application keeps its instance socket in its own runtime folder.
        // The small command the guides write into the bindings.
        const QString command = QStringLiteral("exec env XDG_RUNTIME_DIR=%1/runtime %2 ")
                                    .arg(home, buildPath(BRINTOVALE_DICTATION_COMMAND));
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --no-repeat Control_R ") + command + QStringLiteral("press")));
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --release Control_R ") + command + QStringLiteral("release")));
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --no-repeat F8 ") + command + QStringLiteral("toggle")));
        ASSERT_TRUE(swaymsg(QStringLiteral("bindsym --no-repeat Escape ") + command + QStringLiteral("cancel")));
    }

    // The GTK window with the named field focused.
    void startTarget(const char *field)
    {
        ASSERT_TRUE(target.start(QStringLiteral("/usr/bin/python3"),
                                 {sourceDir() + QStringLiteral("/tests/Support/TargetApps/gtk_fields.py"),
                                  QStringLiteral("--focus"), QString::fromLatin1(field)},
                                 waylandClient()))
            << "the GTK window did not start";
        ASSERT_TRUE(waitUntil([&] { return target.commandJson("dump").value(QStringLiteral("active")).toBool(); }, 10000))
            << "the GTK window never got the keyboard";
        QThread::msleep(300); // the focus event reaches the accessibility listener
    }

    QString fieldText(const char *name) { return target.commandJson("dump").value(QString::fromLatin1(name)).toString(); }

    void tap(quint32 keysym)
    {
        keys->postKey(keysym, true);
        QThread::msleep(60);
        keys->postKey(keysym, false);
    }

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
    std::shared_ptr<WaylandSyntheticKeyboard> keys;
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
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation command press"), 5000, before)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    speak();
    keys->postKey(XKB_KEY_Control_R, false);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), 5000, before)) << app.logText().toStdString();

    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, 30000))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logText().mid(before).toStdString();
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logText().mid(before);
        return log.contains(QStringLiteral("reason=confirmed")) || log.contains(QStringLiteral("confirmed=true"));
    }, 10000)) << app.logText().mid(before).toStdString();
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
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound dictate=Right Ctrl"), 10000))
        << app.logText().toStdString();
    // The desktop was asked for all four, in the interface's language.
    const auto asked = portal.record().bound;
    ASSERT_EQ(asked.size(), 4);
    EXPECT_EQ(asked[0].properties.value(QStringLiteral("description")).toString(), QStringLiteral("语音输入"));
    EXPECT_EQ(asked[3].id, QStringLiteral("cancel"));

    startTarget("entry");
    const qsizetype before = app.logSize();
    portal.press(QStringLiteral("dictate"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("portal shortcut down dictate"), 5000, before)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    speak();
    portal.release(QStringLiteral("dictate"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), 5000, before)) << app.logText().toStdString();
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, 30000))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logText().mid(before).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(WaylandEndToEnd, ATappedToggleKeyStartsAndStopsAndEscapeCancels)
{
    launch();
    startTarget("entry");
    qsizetype before = app.logSize();
    tap(XKB_KEY_F8);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("保持录音状态 (Toggle)"), 5000, before)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before));
    speak();
    tap(XKB_KEY_F8);
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kTranscript; }, 30000))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logText().mid(before).toStdString();

    // A second recording, cancelled with Escape: nothing more is typed.
    target.command("set entry ");
    before = app.logSize();
    tap(XKB_KEY_F8);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    pulse->play(speech);
    QThread::msleep(800);
    tap(XKB_KEY_Escape);
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logText().mid(before);
        return log.contains(QStringLiteral("cancelRequested=true outcome=cancelled"))
            || log.contains(QStringLiteral("Recording cancelled and discarded"));
    }, 5000)) << app.logText().mid(before).toStdString();
    QThread::msleep(1500);
    EXPECT_EQ(fieldText("entry"), QString());
    waitUntil([&] { return pulse->drained(); }, 20000);
    EXPECT_EQ(quitWithSigterm(), 0);
}

TEST_F(WaylandEndToEnd, NothingIsTypedIntoAPasswordEntry)
{
    launch();
    startTarget("password");
    const qsizetype before = app.logSize();
    keys->postKey(XKB_KEY_Control_R, true);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logText().toStdString();
    speak();
    keys->postKey(XKB_KEY_Control_R, false);
    // The field is seen as a password field at the press; the text is not pasted.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("reason=secure"), 30000, before)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), 30000, before)) << app.logText().toStdString();
    QThread::msleep(1500);
    EXPECT_EQ(fieldText("password"), QString()) << app.logText().mid(before).toStdString();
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
