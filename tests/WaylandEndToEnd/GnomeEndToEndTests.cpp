// The real application on GNOME's compositor (headless mutter) with the desktop
// portal and its GNOME backend on the test's session bus: no virtual keyboard,
// no data-control clipboard, no IPC naming the front window. The trigger is a
// custom shortcut running "brintovale-dictation toggle" (run here as GNOME runs
// it), the paste keys go through the remote-control portal at its version 1, and
// its consent dialog is answered over the accessibility bus.
#include "tests/Platform/Notifications/FakeNotificationServer.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/MutterKeyboard.h"
#include "tests/WaylandEndToEnd/WaylandRun.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kGnomeTranscript = QStringLiteral("你好世界 hello");
const QString kLibexec = QStringLiteral("/usr/libexec/");

bool nameOwned(const QString &name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

struct GnomeEndToEnd : ::testing::Test {
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;
    static inline QList<QProcess *> desktop; // mutter, then the portal's processes
    static inline QString socket;
    static inline QString missing;

    static QProcess *startDesktopProcess(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        auto *p = new QProcess;
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(program, args);
        desktop.append(p);
        return p->waitForStarted(5000) ? p : nullptr;
    }

    static void SetUpTestSuite()
    {
        const QStringList needed{QStandardPaths::findExecutable(QStringLiteral("mutter")),
                                 kLibexec + QStringLiteral("xdg-desktop-portal"),
                                 kLibexec + QStringLiteral("xdg-desktop-portal-gnome")};
        for (const QString &need : needed)
            if (need.isEmpty() || !QFileInfo(need).isExecutable())
                missing = QStringLiteral("mutter, xdg-desktop-portal and xdg-desktop-portal-gnome");
        if (!missing.isEmpty() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            return;
        if (nameOwned(QStringLiteral("org.freedesktop.portal.Desktop"))) {
            missing = QStringLiteral("a session bus without another desktop portal");
            return;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.remove(QStringLiteral("DISPLAY"));
        const QString name = QStringLiteral("brintovale-gnome-%1").arg(::getpid());
        if (!startDesktopProcess(QStringLiteral("mutter"),
                                 {QStringLiteral("--headless"), QStringLiteral("--wayland"), QStringLiteral("--no-x11"),
                                  QStringLiteral("--virtual-monitor"), QStringLiteral("1280x800"),
                                  QStringLiteral("--wayland-display"), name},
                                 env)
            || !waitUntil([&] { return QFile::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + name)
                                       && nameOwned(QStringLiteral("org.gnome.Mutter.RemoteDesktop")); }, kStateMs)) {
            missing = QStringLiteral("headless mutter (it did not start)");
            return;
        }
        // An absolute path: the application runs with a runtime folder of its own.
        socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + name;
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        // Started here rather than by the bus: the test bus starts only the tests' own services.
        startDesktopProcess(kLibexec + QStringLiteral("xdg-permission-store"), {QStringLiteral("--replace")}, env);
        startDesktopProcess(kLibexec + QStringLiteral("xdg-desktop-portal-gnome"), {QStringLiteral("--replace")}, env);
        if (!waitUntil([] { return nameOwned(QStringLiteral("org.freedesktop.impl.portal.desktop.gnome")); }, kStateMs)) {
            missing = QStringLiteral("the portal's GNOME backend (it did not start)");
            return;
        }
        startDesktopProcess(kLibexec + QStringLiteral("xdg-desktop-portal"), {QStringLiteral("--replace")}, env);
        if (!waitUntil([] { return nameOwned(QStringLiteral("org.freedesktop.portal.Desktop")); }, kStateMs)) {
            missing = QStringLiteral("xdg-desktop-portal (it did not start)");
            return;
        }
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            pulse.reset();
        speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    }

    static void TearDownTestSuite()
    {
        pulse.reset();
        // The portal first, the compositor last.
        for (auto it = desktop.rbegin(); it != desktop.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000))
                (*it)->kill();
            (*it)->waitForFinished(2000);
            delete *it;
        }
        desktop.clear();
    }

    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE(missing.toStdString().c_str(), missing.isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
        ASSERT_TRUE(keys.open()) << "mutter took no keyboard from the test";
    }

    QProcessEnvironment waylandClient() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("DISPLAY"), QString());
        env.insert(QStringLiteral("SWAYSOCK"), QString());
        return env;
    }

    // A returning user who allowed the paste keys in an earlier run: the portal
    // keeps no consent, so the application asks at its start and the test answers
    // the desktop's dialog.
    void launch()
    {
        home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
        QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
        QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},
                        "com.brintovale.remoteDesktopAllowedBefore": {"type": "bool", "value": true}})");
        prefs.close();
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kGnomeTranscript);
        o.extraEnv = waylandClient();
        // The desktop's dialog is answered as it comes; the application's log says
        // when the consent arrived. Deadlines for a busy machine: the application's
        // start and the dialog each take seconds there.
        QProcess answer;
        answer.setProcessChannelMode(QProcess::MergedChannels);
        answer.start(QStringLiteral("/usr/bin/python3"),
                     {sourceDir() + QStringLiteral("/tests/WaylandEndToEnd/answer_portal_dialog.py"), QStringLiteral("180")});
        ASSERT_TRUE(answer.waitForStarted(10000));
        const auto stopAnswering = qScopeGuard([&] {
            answer.terminate();
            if (!answer.waitForFinished(5000))
                answer.kill();
            answer.waitForFinished(2000);
        });
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("wayland session virtualKeyboard=no dataControl=no frontWindow=accessibility "
                                                  "remoteDesktop=not-yet-allowed"),
                                   kStateMs))
            << app.logText().toStdString();
        const bool answered = app.waitForLog(QStringLiteral("remote desktop portal consent at start granted="), 150000);
        if (!answered || !app.logText().contains(QStringLiteral("consent at start granted=true"))) {
            answer.terminate();
            answer.waitForFinished(5000);
            FAIL() << "no consent: the dialog's answerer said:\n" << answer.readAll().toStdString() << app.logText().toStdString();
        }
    }

    // What GNOME's custom shortcut runs.
    void shortcut(const char *word)
    {
        QProcess command;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        command.setProcessEnvironment(env);
        command.start(buildPath(BRINTOVALE_DICTATION_COMMAND), {QString::fromLatin1(word)});
        // The command gives a busy instance seconds to answer.
        ASSERT_TRUE(command.waitForFinished(20000));
        ASSERT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString()
                                         << (waitUntil([&] { return !app.isRunning(); }, 300) ? "the application has ended"
                                                                                                 : "the application runs");
    }

    void startTarget(const char *field)
    {
        ASSERT_TRUE(startGtkFields(target, field, waylandClient())) << "the GTK window did not start";
        ASSERT_NO_FATAL_FAILURE(waitForFocus(field));
    }

    // The window active with the field focused, and so on the accessibility bus.
    void waitForFocus(const char *field)
    {
        ASSERT_TRUE(waitUntil([&] {
            const QJsonObject dump = target.commandJson("dump");
            return dump.value(QStringLiteral("active")).toBool()
                && dump.value(QStringLiteral("focus")).toString() == QLatin1String(field);
        }, kStateMs)) << "the GTK window did not take the focus; active on the accessibility bus: "
                      << activeWindows().toStdString() << "; the GTK window says "
                      << QJsonDocument(target.commandJson("dump")).toJson(QJsonDocument::Compact).toStdString();
        ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QString::fromLatin1(field), kStateMs))
            << "the accessibility bus does not see the field focused";
    }

    QString fieldText(const char *name) { return target.commandJson("dump").value(QString::fromLatin1(name)).toString(); }

    void speak() { speakInto(*pulse, speech); }
    int quitWithSigterm() { return test::quitWithSigterm(app); }

    // Over the accessibility bus (see ui.py): the text of the first showing element so named.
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

    QString home;
    AppUnderTest app;
    TargetAppProcess target;
    MutterKeyboard keys;
};

} // namespace

// One application run, so one consent (the portal's version 1 keeps none): a
// dictation into the entry, then one into the password entry. No HUD shows here
// and there is no tray: a notice says that the recording runs, for as long as it does.
TEST_F(GnomeEndToEnd, TheCustomShortcutDictatesIntoAGtkEntryThroughTheRemoteControlPortalButNotIntoAPassword)
{
    // GNOME Shell shows the notices; headless mutter has no shell: a stand-in
    // serves its interface.
    FakeNotificationServer notices;
    ASSERT_TRUE(notices.start(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_NO_FATAL_FAILURE(launch());
    // The voice page's keys row: no shortcuts portal here (another desktop's backend
    // installed beside GNOME's is not taken for one), and the custom shortcut's recipe.
    ui("press", QStringLiteral("语音输入 / 翻译"));
    const QString keysRow = ui("text", QStringLiteral("*没有全局快捷键门户*"));
    EXPECT_TRUE(keysRow.contains(QStringLiteral("自定义快捷键")) && keysRow.contains(QStringLiteral(" toggle")))
        << keysRow.toStdString();
    EXPECT_FALSE(keysRow.contains(QStringLiteral("对话框被关闭"))) << keysRow.toStdString();
    startTarget("entry");
    qsizetype before = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    // A key typed while the recording runs (its capsule showing) lands in the field:
    // nothing took its focus.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), kStateMs, before)) << app.logSince(before).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !notices.notices.isEmpty(); }, kStateMs)) << "no notice of the recording";
    const FakeNotificationServer::Notice recording = notices.notices.last();
    EXPECT_EQ(recording.summary, QStringLiteral("Brintovale 正在录音"));
    EXPECT_EQ(recording.expireTimeout, 0) << "the notice would go before the recording ends";
    keys.tap(quint32('x'));
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == QStringLiteral("x"); }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString();
    speak();
    shortcut("toggle");
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == QStringLiteral("x") + kGnomeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("reason=frontmostChanged")));
    EXPECT_TRUE(app.logText().contains(QStringLiteral("HUD kept off screen")));
    EXPECT_TRUE(waitUntil([&] { return notices.closedByClient.contains(recording.id); }, kStateMs))
        << "the recording's notice stayed after it ended";
    EXPECT_EQ(notices.notices.size(), 1);
    // The round goes on after its text shows (it looks for its paste in the field):
    // it has ended before the next begins, so that what the next round waits for below
    // is that round's own and not this one's late lines.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    // The paste was seen in the field: reported delivered, with no text kept back to recover.
    EXPECT_TRUE(app.logSince(before).contains(QStringLiteral("reason=confirmed stage=confirm"))) << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("dictation.event recovery"))) << app.logSince(before).toStdString();

    target.command("focus password");
    ASSERT_NO_FATAL_FAILURE(waitForFocus("password"));
    before = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    speak();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("reason=secure"), kStateMs, before)) << app.logSince(before).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    // Then once more into the entry, once the password round has ended (a toggle during
    // its last moments is not taken): the application types its rounds in turn, so once
    // this one's text is there, text the password round should not have typed would
    // have come before it.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    // Reached as the user would, with Shift+Tab from the password field below it, once
    // the window has the keyboard again: the password round's text went to the clipboard,
    // which lends the focus to a window of ours, and a busy desktop hands it back late.
    target.command("set entry ");
    ASSERT_NO_FATAL_FAILURE(waitForFocus("password"));
    keys.chord(0xffe1, 0xff09); // Shift_L, Tab
    ASSERT_NO_FATAL_FAILURE(waitForFocus("entry"));
    const qsizetype again = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, again)) << app.logSince(again).toStdString();
    speak();
    shortcut("toggle");
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kGnomeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(again).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), kStateMs, again)) << app.logSince(again).toStdString();
    EXPECT_TRUE(app.logSince(again).contains(QStringLiteral("reason=confirmed stage=confirm"))) << app.logSince(again).toStdString();
    EXPECT_EQ(fieldText("password"), QString()) << app.logSince(before).toStdString();
    EXPECT_EQ(fieldText("entry"), kGnomeTranscript);
    EXPECT_EQ(quitWithSigterm(), 0);
}

// The user speaks two sentences in quick succession: the key for the second comes
// while the first one's text is being delivered, where GNOME's clipboard write
// lends the keyboard focus to a window of ours for a moment. The second round
// starts all the same, finds the user's window in front once the focus is back,
// and its text follows the first one's in the entry.
TEST_F(GnomeEndToEnd, AToggleWhileTheLastRoundIsDeliveredStartsTheNextIntoTheSameEntry)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    startTarget("entry");
    const qsizetype before = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    speak();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event delivering"), kStateMs, before)) << app.logSince(before).toStdString();
    const qsizetype second = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, second)) << app.logSince(before).toStdString();
    speak();
    shortcut("toggle");
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kGnomeTranscript + kGnomeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    // Both rounds over: each delivered once, into the window the user is in.
    EXPECT_TRUE(waitUntil([&] { return app.logSince(before).count(QStringLiteral("dictation.event terminal")) == 2; }, kStateMs))
        << app.logSince(before).toStdString();
    EXPECT_EQ(app.logSince(before).count(QStringLiteral("[DELIVERY-DIAG] terminal id=")), 2) << app.logSince(before).toStdString();
    // Each paste was seen in the field, the first one's too while the second round
    // started beside it: both reported delivered, no text kept back to recover.
    EXPECT_EQ(app.logSince(before).count(QStringLiteral("reason=confirmed stage=confirm")), 2) << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("dictation.event recovery"))) << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("frontmost=nil"))) << app.logSince(before).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}
