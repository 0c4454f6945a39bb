// The real application on GNOME Shell 48 (headless, with its portals, from the
// Debian 13 root: see DesktopRoot.h), as a user who installed it meets it: the
// desktop's shortcut dialog at the first start, answered over the accessibility
// bus; the keys it bound reported by the shortcuts portal; the shell's own
// notification while a recording runs. Keys are pressed through mutter's own remote-desktop interface, as a
// keyboard sends them.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/MutterKeyboard.h"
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

// Forgets every paste consent the portal keeps, as revoking it in the desktop
// does (its entries in the permission store go); how many there were.
int revokePasteConsents()
{
    const QString store = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
    const QString path = QStringLiteral("/org/freedesktop/impl/portal/PermissionStore");
    QDBusMessage list = QDBusMessage::createMethodCall(store, path, store, QStringLiteral("List"));
    list.setArguments({QStringLiteral("remote-desktop")});
    const QDBusReply<QStringList> ids = QDBusConnection::sessionBus().call(list);
    if (!ids.isValid())
        return -1;
    for (const QString &id : ids.value()) {
        QDBusMessage remove = QDBusMessage::createMethodCall(store, path, store, QStringLiteral("Delete"));
        remove.setArguments({QStringLiteral("remote-desktop"), id});
        if (QDBusConnection::sessionBus().call(remove).type() != QDBusMessage::ReplyMessage)
            return -1;
    }
    return int(ids.value().size());
}

// Whether the window holding the keyboard is one of `pid` that stands over
// another (the walkthrough over the main window), as the shell itself says.
bool shellFocusIsATransientOf(qint64 pid)
{
    QDBusMessage eval = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                                       QStringLiteral("org.gnome.Shell"), QStringLiteral("Eval"));
    eval.setArguments({QStringLiteral("(() => { const w = global.display.focus_window; "
                                      "return !!w && w.get_pid() === %1 && !!w.get_transient_for(); })()")
                           .arg(pid)});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(eval);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2 && reply.arguments().at(0).toBool()
        && reply.arguments().at(1).toString() == QLatin1String("true");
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

    // The desktop's dialogs answered as they come, until stopAnswering(); `refuse`:
    // its remote-control dialog is refused; `readingSeconds`: the user reads that
    // dialog so long before answering.
    void startAnswering(bool refuse = false, double readingSeconds = 0.5)
    {
        ASSERT_TRUE(answerer.start(QProcessEnvironment::systemEnvironment(), refuse, readingSeconds));
    }
    void stopAnswering() { answerer.stop(); }
    QString answered() { return answerer.answered(); }

    // `walkthrough`: as a new user's first start, with the onboarding to walk.
    void launch(bool firstStart, bool walkthrough = false)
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
        o.onboardingCompleted = !walkthrough;
        ASSERT_TRUE(app.start(o));
    }

    // Over the accessibility bus (see ui.py); nothing when it failed.
    std::optional<QString> ui(const char *command, const QString &name, const QStringList &more = {QStringLiteral("60")})
    {
        return askUi(app.environment(), command, name, more);
    }
    // The screen as the shell draws it, through its own screenshot interface.
    void shot(const QString &name)
    {
        static const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")))
            + QStringLiteral("/gnome-shell-48");
        QDir().mkpath(dir);
        QDBusMessage take = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell.Screenshot"),
                                                           QStringLiteral("/org/gnome/Shell/Screenshot"),
                                                           QStringLiteral("org.gnome.Shell.Screenshot"), QStringLiteral("Screenshot"));
        // The shell writes where the root shares the folder with us: the runtime folder.
        const QString staged = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/brintovale-shot.png");
        QFile::remove(staged);
        take.setArguments({QVariant(false), QVariant(false), QVariant(staged)});
        QDBusConnection::sessionBus().call(take, QDBus::Block, 20000);
        const QString kept = dir + QLatin1Char('/') + name + QStringLiteral(".png");
        QFile::remove(kept);
        QFile::copy(staged, kept);
    }
    // The shell starts in its overview, and takes a key of modifiers alone for a
    // shortcut only once another key came: the user leaves the overview with Escape.
    void leaveOverview()
    {
        keys.tap(0xff1b);
        ASSERT_TRUE(waitUntil([] { return !gnomeShellInOverview(); }, kStateMs)) << "the shell stayed in its overview";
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

    // Taps of the dictation key around the speech; the entry holds `expected` after.
    void dictateInto(TargetAppProcess &target, const QString &expected = kTranscript)
    {
        const qsizetype before = app.logSize();
        keys.tap(kControlR, 250);
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
        speakInto(*pulse, speech);
        keys.tap(kControlR, 250);
        EXPECT_TRUE(waitUntil([&] { return target.commandJson("dump").value(QStringLiteral("entry")).toString() == expected; },
                              kStateMs))
            << "entry holds: " << target.commandJson("dump").value(QStringLiteral("entry")).toString().toStdString() << "\n"
            << app.logSince(before).toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    }

    // From the first start: the user opens the General page, reaches "允许" by Tab
    // (the row sits below the window's fold) and GNOME's dialog is answered.
    void allowPasteKeysOnTheGeneralPage()
    {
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
    MutterKeyboard keys;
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
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("portal app id com.brintovale.Brintovale from the host registry"), kStateMs))
        << app.logText().toStdString();
    // GNOME's dialog stays up a moment, unanswered: the keys row and the guide page
    // say the desktop is asking, not that no keys reach the application.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=asking"), 150000)) << app.logText().toStdString();
    ASSERT_TRUE(ui("press", QStringLiteral("常规"))) << "no 常规 page";
    const QString waiting = QStringLiteral("正在等待桌面绑定按键：桌面的对话框正在询问");
    const QString asking = ui("descriptions", QStringLiteral("全局快捷键")).value_or(QString());
    EXPECT_TRUE(asking.contains(waiting) && !asking.contains(QStringLiteral("收不到全局按键"))
                && !asking.contains(QStringLiteral("自定义快捷键")))
        << asking.toStdString();
    ASSERT_TRUE(ui("press", QStringLiteral("入门指南"))) << "no guide page";
    EXPECT_TRUE(ui("descriptions", QStringLiteral("桌面绑定的按键")).value_or(QString()).contains(waiting));
    EXPECT_TRUE(ui("exists", QStringLiteral("等待桌面绑定"))) << "the guide page names a key while the desktop asks";
    shot(QStringLiteral("00-guide-asking"));

    startAnswering();
    const QString bound = QStringLiteral("shortcut portal state=bound dictate=Press Control_R translate=Press "
                                         "<Shift>Control_R askAnything=Press <Alt>Control_R cancel=Press <Shift>Escape");
    ASSERT_TRUE(app.waitForLog(bound, 150000)) << app.logText().toStdString() << answered().toStdString();
    EXPECT_EQ(answered().count(QStringLiteral("pressed Add (taken)")), 1) << answered().toStdString();

    // The guide page, shown all along, names the keys GNOME bound, as the application
    // names its keys, and that they toggle.
    EXPECT_TRUE(ui("exists", QStringLiteral("Right Ctrl"))) << "the guide page does not name the bound key";
    EXPECT_TRUE(ui("exists", QStringLiteral("Alt + Right Ctrl"))) << "the guide page does not name Ask Anything's key";
    EXPECT_FALSE(ui("exists", QStringLiteral("Press Control_R"))) << "GNOME's accelerator words shown";
    EXPECT_TRUE(ui("exists", QStringLiteral("按一下开始，再按一下结束")));
    EXPECT_FALSE(ui("exists", QStringLiteral("按住说话，松开自动粘贴文字。短按切换录音开关。"), {QStringLiteral("2")}))
        << "hold said of a key GNOME reports only going down";
    const QString guide = ui("descriptions", QStringLiteral("桌面绑定的按键")).value_or(QString());
    EXPECT_TRUE(guide.contains(QStringLiteral("（Right Ctrl）：按一下开始，再按一下结束"))) << guide.toStdString();
    shot(QStringLiteral("00-guide-bound"));

    // The keys row names what GNOME bound and that it toggles (no hold on a key GNOME
    // never reports going up), and no custom-shortcut recipe.
    ASSERT_TRUE(ui("press", QStringLiteral("常规"))) << "no 常规 page";
    const QString keysRow = ui("descriptions", QStringLiteral("全局快捷键")).value_or(QString());
    EXPECT_TRUE(keysRow.contains(QStringLiteral("（Right Ctrl）：按一下开始，再按一下结束"))
                && keysRow.contains(QStringLiteral("设置 → 应用 → Brintovale")) && !keysRow.contains(QStringLiteral("松开结束"))
                && !keysRow.contains(QStringLiteral("自定义快捷键")))
        << keysRow.toStdString();
    shot(QStringLiteral("00-keys-row-bound"));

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
    ASSERT_NO_FATAL_FAILURE(allowPasteKeysOnTheGeneralPage());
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

// The consent kept from before, revoked as the desktop does: the next paste
// brings GNOME's dialog and waits for the user's answer (well past the paste's
// usual few seconds), then lands. Revoked again and refused at the paste, the
// text is not typed and the General page, open all along, offers "允许" again
// and says why; allowed there, the next paste lands exactly.
TEST_F(GnomeShell, PasteKeysTheDesktopForgotAreAskedForAtThePasteAndOfferedAgainOnceRefused)
{
    startAnswering();
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound"), 150000)) << app.logText().toStdString();
    ASSERT_TRUE(keys.open()) << "mutter took no keyboard from the test";
    ASSERT_NO_FATAL_FAILURE(leaveOverview());
    ASSERT_NO_FATAL_FAILURE(allowPasteKeysOnTheGeneralPage());

    // The user takes longer over the dialog than a paste takes otherwise.
    constexpr double kReadingSeconds = 6;
    ASSERT_GT(revokePasteConsents(), 0) << "the portal kept no consent to revoke";
    stopAnswering();
    startAnswering(false, kReadingSeconds);
    {
        TargetAppProcess target;
        ASSERT_NO_FATAL_FAILURE(startEntry(target));
        const qsizetype before = app.logSize();
        ASSERT_NO_FATAL_FAILURE(dictateInto(target));
        EXPECT_TRUE(app.logSince(before).contains(QStringLiteral("the desktop asks the user, the paste waits for the answer")))
            << app.logSince(before).toStdString();
    }
    EXPECT_EQ(answered().count(QStringLiteral("pressed Share (taken)")), 2) << answered().toStdString();

    ASSERT_GT(revokePasteConsents(), 0) << "the consent given at the paste was not kept";
    stopAnswering();
    startAnswering(true, kReadingSeconds);
    const QString row = QStringLiteral("模拟按键");
    const QString forgotten = QStringLiteral("桌面不再认可你之前对粘贴按键的同意");
    {
        TargetAppProcess target;
        ASSERT_NO_FATAL_FAILURE(startEntry(target));
        const qsizetype before = app.logSize();
        ASSERT_NO_FATAL_FAILURE(dictateInto(target, QString()));
        EXPECT_EQ(target.commandJson("dump").value(QStringLiteral("entry")).toString(), QString());
        EXPECT_TRUE(app.logSince(before).contains(QStringLiteral("asked for again during a paste and not given")))
            << app.logSince(before).toStdString();
        EXPECT_TRUE(waitUntil([&] { return ui("descriptions", row).value_or(QString()).contains(forgotten); }, kStateMs))
            << ui("descriptions", row).value_or(QString()).toStdString();
    }
    EXPECT_EQ(answered().count(QStringLiteral("pressed Cancel (taken)")), 1) << answered().toStdString();
    stopAnswering();
    startAnswering();
    ASSERT_NO_FATAL_FAILURE(allowPasteKeysOnTheGeneralPage());
    EXPECT_TRUE(waitUntil([&] { return !ui("descriptions", row).value_or(forgotten).contains(forgotten); }, kStateMs))
        << ui("descriptions", row).value_or(QString()).toStdString();

    TargetAppProcess target;
    ASSERT_NO_FATAL_FAILURE(startEntry(target));
    ASSERT_NO_FATAL_FAILURE(dictateInto(target));
    // Through the consent given there: no dialog at the paste.
    EXPECT_EQ(answered().count(QStringLiteral("pressed Share (taken)")), 3) << answered().toStdString();
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// A new user's first start on GNOME 48, its keys bound by GNOME (through its dialog
// where no start before got them; this runs before the test that changes them in
// GNOME's settings, where they stay changed for the suite's desktop). The
// walkthrough's permissions and trigger-key pages name the keys GNOME bound, that
// they start and stop by taps and where GNOME's Settings change them, and offer no
// key of ours (one would rebind nothing); the overview shows GNOME's keys; the
// dictation practice's memo takes the dictated text, though the desktop's consent
// to paste keys has not been given yet.
TEST_F(GnomeShell, TheWalkthroughNamesTheKeysGnomeBoundAndItsPracticeMemoTakesTheDictation)
{
    startAnswering();
    ASSERT_NO_FATAL_FAILURE(launch(true, true));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound dictate=Press Control_R"), 150000))
        << app.logText().toStdString() << answered().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), kStateMs)) << app.logText().toStdString();
    ASSERT_TRUE(keys.open()) << "mutter took no keyboard from the test";
    if (gnomeShellInOverview()) {
        ASSERT_NO_FATAL_FAILURE(leaveOverview());
    }
    // GNOME gives no keyboard to a window that asks for it without a launch's token:
    // the user switches to the application with Alt+Tab, which brings the walkthrough
    // standing over its main window.
    if (!shellFocusIsATransientOf(app.pid())) {
        keys.key(0xffe9, true);
        keys.tap(0xff09, 100);
        keys.key(0xffe9, false);
    }
    ASSERT_TRUE(waitUntil([&] { return shellFocusIsATransientOf(app.pid()); }, kStateMs))
        << "the walkthrough never took the keyboard";

    ASSERT_TRUE(ui("enabled", QStringLiteral("继续"))) << "the permissions page never let the user continue";
    // Its keys card says what GNOME bound, not that no keys reach the application.
    EXPECT_TRUE(ui("exists", QStringLiteral("*全局快捷键与输入，听写键由桌面的全局快捷键门户提供（Right Ctrl）*")))
        << ui("text", QStringLiteral("全局快捷键与输入*")).value_or(QString()).toStdString();
    shot(QStringLiteral("01-permissions"));
    ASSERT_TRUE(ui("press", QStringLiteral("继续")));

    ASSERT_TRUE(ui("exists", QStringLiteral("桌面绑定的按键"))) << "the trigger-key page does not name GNOME's keys";
    const QString bound = ui("descriptions", QStringLiteral("桌面绑定的按键")).value_or(QString());
    EXPECT_TRUE(bound.contains(QStringLiteral("（Right Ctrl）：按一下开始，再按一下结束"))
                && bound.contains(QStringLiteral("设置 → 应用 → Brintovale"))
                && bound.contains(QStringLiteral("翻译 Shift + Right Ctrl")) && !bound.contains(QStringLiteral("松开结束")))
        << bound.toStdString();
    EXPECT_FALSE(ui("exists", QStringLiteral("Right Ctrl 键"), {QStringLiteral("2")})) << "a key offered that GNOME does not bind";
    shot(QStringLiteral("02-trigger-key"));
    ASSERT_TRUE(ui("press", QStringLiteral("继续")));

    for (const QString &card : {QStringLiteral("语音输入：Right Ctrl"), QStringLiteral("翻译：Shift + Right Ctrl"),
                                QStringLiteral("AI 助手：Alt + Right Ctrl")})
        EXPECT_TRUE(ui("exists", card)) << "the overview does not show " << card.toStdString();
    shot(QStringLiteral("03-shortcuts"));
    EXPECT_TRUE(app.logText().contains(QStringLiteral("[Onboarding] trigger key left to the desktop")))
        << "a key was saved over GNOME's";
    ASSERT_TRUE(ui("press", QStringLiteral("开始体验")));

    ASSERT_TRUE(ui("focused", QStringLiteral("练习区"))) << "the practice field never took the focus";
    const qsizetype before = app.logSize();
    keys.tap(kControlR, 250);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
    speakInto(*pulse, speech);
    keys.tap(kControlR, 250);
    EXPECT_TRUE(ui("holds", QStringLiteral("练习区"), {QStringLiteral("hello"), QStringLiteral("60")}))
        << "the memo holds: " << ui("text", QStringLiteral("练习区")).value_or(QString()).toStdString() << "\n"
        << app.logSince(before).toStdString();
    EXPECT_TRUE(ui("exists", QStringLiteral("已完成，继续")));
    shot(QStringLiteral("04-practice-dictate"));
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// A key changed in GNOME's settings as its Settings app changes it (the
// application's bindings written to dconf, then the portal's backend told to
// bind them again): the voice page, open all along, and the General page's keys
// row name the new key without a restart. (GNOME 48's backend then loses track
// of the keys it grabbed again: their presses reach no application until it is
// restarted, whatever the application does.)
TEST_F(GnomeShell, AKeyChangedInGnomesSettingsIsNamedOnThePagesWithoutARestart)
{
    startAnswering();
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound dictate=Press Control_R"), 150000))
        << app.logText().toStdString();

    const QString schema = QStringLiteral("org.gnome.settings-daemon.global-shortcuts.application:"
                                          "/org/gnome/settings-daemon/global-shortcuts/com.brintovale.Brintovale/");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GSETTINGS_SCHEMA_DIR"), desktop->value("DESKTOP_ROOT") + QStringLiteral("/usr/share/glib-2.0/schemas"));
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("dconf"));
    const auto gsettings = [&](const QStringList &args) -> std::optional<QString> {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("gsettings"), args);
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    const std::optional<QString> stored = gsettings({QStringLiteral("get"), schema, QStringLiteral("shortcuts")});
    const QString was = QStringLiteral("('dictate', {'shortcuts': <['Control_R']>");
    ASSERT_TRUE(stored && stored->contains(was)) << "GNOME keeps: " << stored.value_or(QString()).toStdString();

    // The voice page is open when the key changes.
    ASSERT_TRUE(ui("press", QStringLiteral("语音输入 / 翻译"))) << "no voice page";
    ASSERT_TRUE(ui("exists", QStringLiteral("*（Right Ctrl）*"))) << "the voice page does not name the bound key";
    QString changed = *stored;
    changed.replace(was, QStringLiteral("('dictate', {'shortcuts': <['F9']>"));
    ASSERT_TRUE(gsettings({QStringLiteral("set"), schema, QStringLiteral("shortcuts"), changed}));
    QProcess rebind;
    rebind.start(QStringLiteral("gdbus"), {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                           QStringLiteral("org.freedesktop.impl.portal.desktop.gnome"), QStringLiteral("--object-path"),
                                           QStringLiteral("/org/gnome/globalshortcuts"), QStringLiteral("--method"),
                                           QStringLiteral("org.gnome.GlobalShortcutsRebind.RebindShortcuts"),
                                           QStringLiteral("com.brintovale.Brintovale"), changed});
    ASSERT_TRUE(rebind.waitForFinished(30000) && rebind.exitCode() == 0) << rebind.readAllStandardError().toStdString();

    EXPECT_TRUE(ui("exists", QStringLiteral("*（F9）*"))) << "the voice page kept the old key:\n" << app.logText().toStdString();
    ASSERT_TRUE(ui("press", QStringLiteral("常规"))) << "no 常规 page";
    const QString keysRow = ui("descriptions", QStringLiteral("全局快捷键")).value_or(QString());
    EXPECT_TRUE(keysRow.contains(QStringLiteral("（F9）")) && !keysRow.contains(QStringLiteral("（Right Ctrl）")))
        << keysRow.toStdString();

    EXPECT_EQ(quitWithSigterm(app), 0);
}
