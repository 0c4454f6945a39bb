// The real application on GNOME Shell 48 (headless, with its portals, from the
// Debian 13 root: see DesktopRoot.h), as a user who installed it meets it: the
// desktop's shortcut dialog at the first start, answered over the accessibility
// bus; the keys it bound reported by the shortcuts portal; the shell's own
// notification while a recording runs. Keys are pressed through mutter's own remote-desktop interface, as a
// keyboard sends them.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TestSupport.h"
#include "tests/NewerDesktops/DesktopRootSuite.h"
#include "tests/WaylandEndToEnd/WaylandRun.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>
#include <optional>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kTranscript = QStringLiteral("你好世界 hello");
constexpr quint32 kControlR = 0xffe4;

// Keys on mutter's seat through its remote-desktop interface.
class ShellKeyboard {
public:
    bool open()
    {
        const QDBusReply<QDBusObjectPath> session = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.gnome.Mutter.RemoteDesktop"), QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
            QStringLiteral("org.gnome.Mutter.RemoteDesktop"), QStringLiteral("CreateSession")));
        if (!session.isValid())
            return false;
        m_session = session.value().path();
        if (call(QStringLiteral("Start"), {}).type() != QDBusMessage::ReplyMessage)
            return false;
        // A new keyboard's first key goes nowhere on mutter.
        tap(0xffe3);
        return true;
    }
    void key(quint32 keysym, bool down) { call(QStringLiteral("NotifyKeyboardKeysym"), {keysym, down}); }
    // A finger's tap: mutter takes a key of modifiers alone for a shortcut only when
    // it stays down longer than a machine's 40 ms.
    void tap(quint32 keysym, int heldMs = 40)
    {
        key(keysym, true);
        QThread::msleep(heldMs);
        key(keysym, false);
        QThread::msleep(40);
    }
    ~ShellKeyboard()
    {
        if (!m_session.isEmpty())
            call(QStringLiteral("Stop"), {});
    }

private:
    QDBusMessage call(const QString &method, const QVariantList &args)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Mutter.RemoteDesktop"), m_session,
                                                        QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"), method);
        m.setArguments(args);
        return QDBusConnection::sessionBus().call(m, QDBus::Block, 3000);
    }
    QString m_session;
};

// The titles of the notifications GNOME Shell holds now, from the shell itself.
QString shellNotifications()
{
    QDBusMessage eval = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                                       QStringLiteral("org.gnome.Shell"), QStringLiteral("Eval"));
    eval.setArguments({QStringLiteral("JSON.stringify(Main.messageTray.getSources()"
                                      ".flatMap(s => s.notifications.map(n => n.title)))")});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(eval);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2 || !reply.arguments().at(0).toBool())
        return QStringLiteral("(the shell did not answer)");
    return reply.arguments().at(1).toString();
}

struct GnomeShell : ::testing::Test {
    static inline std::unique_ptr<DesktopRoot> desktop;
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;
    static inline QString failure;

    static void SetUpTestSuite()
    {
        failure = writeApplicationEntry(buildPath(BRINTOVALE_APP))
                      ? startDesktopSuite(QStringLiteral("gnome"), desktop, pulse, speech)
                      : QStringLiteral("the desktop entry could not be written");
    }

    static void TearDownTestSuite()
    {
        pulse.reset();
        desktop.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    }

    void TearDown() override
    {
        answerer.stop();
        if (HasFailure())
            std::cerr << "the desktop's log:\n" << desktop->log().toStdString() << "\ndialogs: " << answerer.answered().toStdString();
    }

    void startAnswering() { ASSERT_TRUE(answerer.start(QProcessEnvironment::systemEnvironment())); }
    QString answered() { return answerer.answered(); }

    void launch(bool firstStart)
    {
        if (firstStart) {
            home = makeTempDir(QStringLiteral("home"));
            AppUnderTest::installStandInModel(home);
        }
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
        o.extraEnv = desktop->clientEnvironment();
        ASSERT_TRUE(app.start(o));
    }

    // Over the accessibility bus (see ui.py); nothing when it failed.
    std::optional<QString> ui(const char *command, const QString &name)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"),
                {sourcePath(UI_HELPER), QString::fromLatin1(command), name, QStringLiteral("60")});
        if (!p.waitForFinished(120000) || p.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    // The shell starts in its overview, and takes a key of modifiers alone for a
    // shortcut only once another key came: the user leaves the overview with Escape.
    void leaveOverview()
    {
        keys.tap(0xff1b);
        ASSERT_TRUE(waitUntil([] {
            QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get.setArguments({QStringLiteral("org.gnome.Shell"), QStringLiteral("OverviewActive")});
            const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
            return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                && !reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
        }, kStateMs)) << "the shell stayed in its overview";
    }

    // Tab through the window, as a keyboard user does, until the control so named
    // has the focus: the page scrolls it into sight on its way.
    bool tabTo(const QString &name)
    {
        for (int i = 0; i < 40; ++i) {
            keys.tap(0xff09);
            QProcess p;
            p.setProcessEnvironment(app.environment());
            p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), QStringLiteral("focused"), name, QStringLiteral("1")});
            if (p.waitForFinished(30000) && p.exitCode() == 0)
                return true;
        }
        return false;
    }

    // Taps of the dictation key around the speech; the entry holds the text after.
    void dictateInto(TargetAppProcess &target)
    {
        const qsizetype before = app.logSize();
        keys.tap(kControlR, 250);
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
        speakInto(*pulse, speech);
        keys.tap(kControlR, 250);
        EXPECT_TRUE(waitUntil([&] { return target.commandJson("dump").value(QStringLiteral("entry")).toString() == kTranscript; },
                              kStateMs))
            << "entry holds: " << target.commandJson("dump").value(QStringLiteral("entry")).toString().toStdString() << "\n"
            << app.logSince(before).toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    }

    void startEntry(TargetAppProcess &target)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(desktop->clientEnvironment());
        ASSERT_TRUE(startGtkFields(target, "entry", env)) << "the GTK window did not start";
        ASSERT_TRUE(waitUntil([&] {
            const QJsonObject dump = target.commandJson("dump");
            return dump.value(QStringLiteral("active")).toBool() && dump.value(QStringLiteral("focus")).toString() == QLatin1String("entry");
        }, kStateMs)) << "the GTK window did not take the focus";
        ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QStringLiteral("entry"), kStateMs))
            << "the accessibility bus does not see the field focused";
    }

    QString home;
    AppUnderTest app;
    ShellKeyboard keys;
    DialogAnswerer answerer;
};

} // namespace

// A user who installed the application and starts it from a terminal (no systemd
// scope): it tells the portal its id, so GNOME asks once to add its four keys and
// the voice page names them; Right Ctrl, a key of modifiers alone whose release
// GNOME never reports, starts and stops a dictation by taps. The next start gets
// the keys back without the dialog.
TEST_F(GnomeShell, TheFirstStartBindsTheKeysThroughTheDesktopsDialogAndTapsOfThemDictate)
{
    startAnswering();
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("portal app id com.brintovale.Brintovale from the host registry"), kStateMs))
        << app.logText().toStdString();
    const QString bound = QStringLiteral("shortcut portal state=bound dictate=Press Control_R translate=Press "
                                         "<Shift>Control_R askAnything=Press <Alt>Control_R cancel=Press <Shift>Escape");
    ASSERT_TRUE(app.waitForLog(bound, 150000)) << app.logText().toStdString() << answered().toStdString();
    EXPECT_EQ(answered().count(QStringLiteral("pressed Add (taken)")), 1) << answered().toStdString();

    // The keys row names what GNOME bound and that it toggles (no hold on a key GNOME
    // never reports going up), and no custom-shortcut recipe.
    ASSERT_TRUE(ui("press", QStringLiteral("常规"))) << "no 常规 page";
    const QString keysRow = ui("descriptions", QStringLiteral("全局快捷键")).value_or(QString());
    EXPECT_TRUE(keysRow.contains(QStringLiteral("（Press Control_R）：按一下开始，再按一下结束"))
                && keysRow.contains(QStringLiteral("设置 → 应用 → Brintovale")) && !keysRow.contains(QStringLiteral("松开结束"))
                && !keysRow.contains(QStringLiteral("自定义快捷键")))
        << keysRow.toStdString();

    // Taps: one starts, the next stops, each press reported once.
    ASSERT_TRUE(keys.open()) << "mutter took no keyboard from the test";
    ASSERT_NO_FATAL_FAILURE(leaveOverview());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const qsizetype before = app.logSize();
        keys.tap(kControlR, 250);
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
        // No HUD on GNOME: the shell's own notification says a recording runs, for as long as it does.
        EXPECT_TRUE(waitUntil([] { return shellNotifications().contains(QStringLiteral("Brintovale 正在录音")); }, kStateMs))
            << shellNotifications().toStdString();
        speakInto(*pulse, speech);
        keys.tap(kControlR, 250);
        ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
        EXPECT_TRUE(waitUntil([] { return !shellNotifications().contains(QStringLiteral("Brintovale 正在录音")); }, kStateMs))
            << "the recording's notification stayed: " << shellNotifications().toStdString();
        EXPECT_EQ(app.logSince(before).count(QStringLiteral("desktop shortcut down dictate")), 2) << app.logSince(before).toStdString();
    }
    EXPECT_EQ(quitWithSigterm(app), 0);

    // The next run: the keys come back and no dialog is shown.
    const qsizetype mark = app.logSize();
    ASSERT_NO_FATAL_FAILURE(launch(false));
    ASSERT_TRUE(app.waitForLog(bound, kStateMs, mark)) << app.logSince(mark).toStdString();
    EXPECT_EQ(answered().count(QStringLiteral("pressed ")), 1) << "asked again:\n" << answered().toStdString();
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// The paste keys allowed once: the user reaches the General page's "允许" by Tab
// (the row sits below the window's fold), GNOME's dialog is answered, and the
// next start pastes through the kept consent with no dialog at all.
TEST_F(GnomeShell, PasteKeysAllowedOnceServeTheNextStartWithoutAskingAgain)
{
    startAnswering();
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("remoteDesktop=not-yet-allowed"), kStateMs)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound"), 150000)) << app.logText().toStdString();
    ASSERT_TRUE(keys.open()) << "mutter took no keyboard from the test";
    ASSERT_NO_FATAL_FAILURE(leaveOverview());
    ASSERT_TRUE(ui("press", QStringLiteral("常规"))) << "no 常规 page";
    // The desktop's dialog went and left no window active: the user switches to
    // the application's with Alt+Tab.
    keys.key(0xffe9, true);
    keys.tap(0xff09, 100);
    keys.key(0xffe9, false);
    ASSERT_TRUE(tabTo(QStringLiteral("允许"))) << "Tab never reached 允许";
    const qsizetype asked = app.logSize();
    keys.tap(0x20);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("remote desktop session start response=0 devices=1"), 150000, asked))
        << app.logSince(asked).toStdString() << answered().toStdString();
    EXPECT_EQ(answered().count(QStringLiteral("pressed Share (taken)")), 1) << answered().toStdString();
    EXPECT_EQ(quitWithSigterm(app), 0);

    // The next start: allowed from the first moment, and the dictation pastes
    // through the kept consent without the desktop asking.
    const qsizetype mark = app.logSize();
    ASSERT_NO_FATAL_FAILURE(launch(false));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("remoteDesktop=allowed"), kStateMs, mark)) << app.logSince(mark).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound"), kStateMs, mark)) << app.logSince(mark).toStdString();
    TargetAppProcess target;
    ASSERT_NO_FATAL_FAILURE(startEntry(target));
    ASSERT_NO_FATAL_FAILURE(dictateInto(target));
    EXPECT_EQ(answered().count(QStringLiteral("pressed Share")), 1) << "asked again:\n" << answered().toStdString();
    EXPECT_EQ(quitWithSigterm(app), 0);
}
