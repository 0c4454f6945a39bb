// Dictation by key on GNOME Shell 48 (the Debian 13 root's, see DesktopRoot.h),
// into the fields of today's toolkits: a GTK 4 entry and a Qt 6 line edit, each
// a Wayland client of the shell as the application is. The dictation key is
// set the way GNOME's Settings → Apps sets it (its settings key for the
// application's shortcuts, then the portal backend told to rebind); keys are
// pressed through mutter's remote-desktop interface, as a keyboard sends them,
// and the text is read back from the field's own program.
#include "Platform/Portal/PortalShortcutList.h"
#include "tests/NewerDesktops/DesktopRootSuite.h"
#include "tests/NewerDesktops/FieldDictation.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/MutterKeyboard.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"
#include "tests/WaylandEndToEnd/WaylandRun.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <iostream>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kAppId = QStringLiteral("com.brintovale.Brintovale");
const QString kTranscript = QStringLiteral("你好世界 hello");
constexpr quint32 kControlL = 0xffe3, kControlR = 0xffe4, kAltL = 0xffe9, kEscape = 0xff1b, kTab = 0xff09;
constexpr quint32 kSpace = 0x20, kD = 0x64;
// An ordinary key with modifiers, free among GNOME 48's own keys.
const QString kCombination = QStringLiteral("<Control><Alt>d");

struct GnomeShellHold : ::testing::Test {
    static inline std::unique_ptr<DesktopRoot> desktop;
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;
    static inline QString failure;
    // The user's home once the keys are bound and the paste keys allowed (the
    // first test to run does it; the others start from it).
    static inline QString home;

    static void SetUpTestSuite()
    {
        // The application's desktop entry, where an install puts it: the portal takes
        // an application's id only for an installed one.
        const QString data = qEnvironmentVariableIsEmpty("XDG_DATA_HOME")
                                 ? qEnvironmentVariable("HOME") + QStringLiteral("/.local/share")
                                 : qEnvironmentVariable("XDG_DATA_HOME");
        QDir().mkpath(data + QStringLiteral("/applications"));
        QFile in(sourceDir() + QStringLiteral("/share/applications/com.brintovale.Brintovale.desktop.in"));
        QFile out(data + QStringLiteral("/applications/com.brintovale.Brintovale.desktop"));
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
            failure = QStringLiteral("the desktop entry could not be written");
            return;
        }
        out.write(in.readAll().replace("@EXEC@", buildPath(BRINTOVALE_APP).toUtf8()));
        out.close();
        desktop = std::make_unique<DesktopRoot>();
        if (!desktop->start(QStringLiteral("gnome"))) {
            failure = desktop->why();
            return;
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", desktop->value("DBUS_SESSION_BUS_ADDRESS").toUtf8());
        qunsetenv("AT_SPI_BUS_ADDRESS");
        qunsetenv("DISPLAY");
        registerPortalShortcutTypes();
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            failure = QStringLiteral("PulseAudio (pulseaudio) did not start");
        speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
        if (speech.empty())
            failure = QStringLiteral("no speech synthesis (espeak-ng, sox)");
    }

    static void TearDownTestSuite()
    {
        pulse.reset();
        desktop.reset();
    }

    void SetUp() override { ASSERT_TRUE(failure.isEmpty()) << failure.toStdString(); }

    void TearDown() override
    {
        stopAnswering();
        if (HasFailure())
            std::cerr << "the desktop's log:\n" << desktop->log().toStdString() << "\ndialogs: " << answerer.answered().toStdString();
    }

    void startAnswering() { ASSERT_TRUE(answerer.start(QProcessEnvironment::systemEnvironment())); }
    void stopAnswering() { answerer.stop(); }

    void launch()
    {
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
        o.extraEnv = desktop->clientEnvironment();
        ASSERT_TRUE(app.start(o));
    }

    bool ui(const char *command, const QString &name, int seconds = 60)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.start(QStringLiteral("/usr/bin/python3"),
                {sourcePath(UI_HELPER), QString::fromLatin1(command), name, QString::number(seconds)});
        return p.waitForFinished(120000) && p.exitCode() == 0;
    }

    // The accessible descriptions under the control so named (see ui.py).
    QString descriptions(const QString &name)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), QStringLiteral("descriptions"), name, QStringLiteral("10")});
        p.waitForFinished(60000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // The shell starts in its overview; the user leaves it with Escape.
    void leaveOverview()
    {
        keys.tap(kEscape);
        ASSERT_TRUE(waitUntil([] { return !gnomeShellInOverview(); }, kStateMs)) << "the shell stayed in its overview";
    }

    // The first start of a new user: GNOME's dialog adds the keys, and the paste
    // keys are allowed from the General page ("允许", reached by Tab). Done once.
    void prepareUser()
    {
        if (!home.isEmpty())
            return;
        const QString fresh = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(fresh);
        home = fresh;
        startAnswering();
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound"), 150000)) << app.logText().toStdString();
        ASSERT_TRUE(keys.open()) << "mutter took no keyboard from the test";
        ASSERT_NO_FATAL_FAILURE(leaveOverview());
        ASSERT_TRUE(ui("press", QStringLiteral("常规"))) << "no 常规 page";
        // The desktop's dialog went and left no window active: Alt+Tab to ours.
        keys.key(kAltL, true);
        keys.tap(kTab, 100);
        keys.key(kAltL, false);
        bool reached = false;
        for (int i = 0; i < 40 && !reached; ++i) {
            keys.tap(kTab);
            reached = ui("focused", QStringLiteral("允许"), 1);
        }
        ASSERT_TRUE(reached) << "Tab never reached 允许";
        const qsizetype asked = app.logSize();
        keys.tap(kSpace);
        ASSERT_TRUE(app.waitForLog(QStringLiteral("remote desktop session start response=0 devices=1"), 150000, asked))
            << app.logSince(asked).toStdString();
        stopAnswering();
        ASSERT_EQ(quitWithSigterm(app), 0);
        if (HasFatalFailure())
            home.clear();
    }

    // The application started for the user above, its keys bound and pasting
    // allowed, with the shell out of its overview.
    void startPrepared()
    {
        ASSERT_NO_FATAL_FAILURE(prepareUser());
        ASSERT_FALSE(home.isEmpty()) << "the user's first start failed earlier";
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_TRUE(app.waitForLog(QStringLiteral("remoteDesktop=allowed"), kStateMs)) << app.logText().toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound"), kStateMs)) << app.logText().toStdString();
        if (!keys.open())
            FAIL() << "mutter took no keyboard from the test";
        ASSERT_NO_FATAL_FAILURE(leaveOverview());
    }

    // What Settings → Apps does when the user gives dictation another key: the new
    // binding in GNOME's settings key for the application's shortcuts, then the
    // portal backend told to rebind (which tells the application).
    void setDictationKey(const QString &accelerator)
    {
        const QString schemaDir = desktop->value("DESKTOP_ROOT") + QStringLiteral("/usr/share/glib-2.0/schemas");
        const QString where = QStringLiteral("org.gnome.settings-daemon.global-shortcuts.application:"
                                             "/org/gnome/settings-daemon/global-shortcuts/%1/")
                                  .arg(kAppId);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GSETTINGS_SCHEMA_DIR"), schemaDir);
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("dconf"));
        auto gsettings = [&](const QStringList &args) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(QStringLiteral("gsettings"), args);
            p.waitForFinished(30000);
            return std::pair{p.exitCode() == 0 && p.exitStatus() == QProcess::NormalExit,
                             QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed()};
        };
        const auto [read, kept] = gsettings({QStringLiteral("get"), where, QStringLiteral("shortcuts")});
        ASSERT_TRUE(read && kept.contains(QStringLiteral("'dictate'"))) << "GNOME keeps no keys for us: " << kept.toStdString();
        // The dictation entry's binding replaced, the other entries as they are.
        QString changed = kept;
        static const QRegularExpression dictate(QStringLiteral("\\('dictate', \\{[^}]*'shortcuts': <\\[[^\\]]*\\]>"));
        const QRegularExpressionMatch m = dictate.match(kept);
        ASSERT_TRUE(m.hasMatch()) << kept.toStdString();
        QString entry = m.captured(0);
        entry.replace(QRegularExpression(QStringLiteral("'shortcuts': <\\[[^\\]]*\\]>")),
                      QStringLiteral("'shortcuts': <['%1']>").arg(accelerator));
        changed.replace(m.capturedStart(0), m.capturedLength(0), entry);
        const auto [written, why] = gsettings({QStringLiteral("set"), where, QStringLiteral("shortcuts"), changed});
        ASSERT_TRUE(written) << why.toStdString();

        QDBusMessage rebind = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.impl.portal.desktop.gnome"),
                                                             QStringLiteral("/org/gnome/globalshortcuts"),
                                                             QStringLiteral("org.gnome.GlobalShortcutsRebind"),
                                                             QStringLiteral("RebindShortcuts"));
        const PortalShortcutList list{{QStringLiteral("dictate"), {{QStringLiteral("shortcuts"), QStringList{accelerator}}}}};
        rebind.setArguments({kAppId, QVariant::fromValue(list)});
        const QDBusMessage reply = QDBusConnection::sessionBus().call(rebind);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(desktop->clientEnvironment());
        return env;
    }
    DictationSetup setup() { return {app, *pulse, speech, kTranscript}; }

    // Held down through the speech (the ordinary key last), let go after it in
    // the order given.
    void holdRounds(const FieldProgram &program, int count, const char *how = "held, the letter let go first",
                    const QList<quint32> &letGo = {kD, kAltL, kControlL})
    {
        TargetAppProcess target;
        ASSERT_NO_FATAL_FAILURE(startField(target, program, clientEnvironment()));
        dictateRounds(
            setup(), target, program, how, count, true,
            [&] {
                keys.key(kControlL, true);
                keys.key(kAltL, true);
                keys.key(kD, true);
            },
            [&] {
                for (quint32 key : letGo)
                    keys.key(key, false);
            });
    }

    void useCombination()
    {
        const qsizetype mark = app.logSize();
        ASSERT_NO_FATAL_FAILURE(setDictationKey(kCombination));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("dictate=Press ") + kCombination, kStateMs, mark))
            << app.logSince(mark).toStdString();
    }

    AppUnderTest app;
    MutterKeyboard keys;
    DialogAnswerer answerer;
};

} // namespace

// GNOME reports no release for a key of modifiers alone (Right Ctrl, the key it
// binds at first), so each tap starts or ends a dictation: five in a row, each
// with the exact text in a GTK 4 entry.
TEST_F(GnomeShellHold, TapsOfAModifierOnlyKeyToggleDictationsIntoAGtk4Entry)
{
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    const qsizetype mark = app.logSize();
    ASSERT_NO_FATAL_FAILURE(setDictationKey(QStringLiteral("Control_R")));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictate=Press Control_R"), kStateMs, mark)) << app.logSince(mark).toStdString();
    TargetAppProcess target;
    ASSERT_NO_FATAL_FAILURE(startField(target, kGtk4Field, clientEnvironment()));
    dictateRounds(setup(), target, kGtk4Field, "tapped", 5, false, [&] { keys.tap(kControlR, 250); }, [&] { keys.tap(kControlR, 250); });
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// A combination with an ordinary key, set in GNOME's settings: the dictation
// lasts while it is held and ends at its release, and the text lands exactly, in
// a GTK 4 entry and in a Qt 6 line edit.
TEST_F(GnomeShellHold, HoldingACombinationDictatesUntilItsReleaseIntoGtk4AndQt6Fields)
{
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    ASSERT_NO_FATAL_FAILURE(useCombination());
    // The voice page follows: the new key, and that it is held to talk.
    ASSERT_TRUE(ui("press", QStringLiteral("常规"))) << "no 常规 page";
    ASSERT_TRUE(waitUntil([&] {
        return descriptions(QStringLiteral("全局快捷键")).contains(QStringLiteral("（Ctrl + Alt + D）：按住说话、松开结束"));
    }, kStateMs)) << descriptions(QStringLiteral("全局快捷键")).toStdString();
    for (const FieldProgram *program : {&kGtk4Field, &kQt6Field}) {
        SCOPED_TRACE(program->toolkit);
        ASSERT_NO_FATAL_FAILURE(holdRounds(*program, dictationRounds(10)));
    }
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// Fingers leave a combination in any order: the modifiers before the letter,
// or one of them first. Each way ends the dictation and the text lands.
TEST_F(GnomeShellHold, TheDictationEndsHoweverTheCombinationIsLetGo)
{
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    ASSERT_NO_FATAL_FAILURE(useCombination());
    const struct {
        const char *how;
        QList<quint32> letGo;
    } orders[] = {
        {"the modifiers first", {kControlL, kAltL, kD}},
        {"Alt, the letter, Ctrl", {kAltL, kD, kControlL}},
        {"Ctrl, the letter, Alt", {kControlL, kD, kAltL}},
    };
    for (const auto &order : orders) {
        SCOPED_TRACE(order.how);
        ASSERT_NO_FATAL_FAILURE(holdRounds(kGtk4Field, dictationRounds(2), order.how, order.letGo));
    }
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// A short press of the combination, let go modifiers first before GNOME's first
// repeat: the desktop reports neither a repeat nor a release. The press is a tap
// (the hold rule's short press), so it starts a dictation that runs on, and the
// next such press ends it and the text lands; each press is one down and one up.
// The stopping press is a quick one, let go well before the text comes (a key
// still held then would be part of the paste's chord).
TEST_F(GnomeShellHold, ShortPressesLetGoModifiersFirstStartAndEndTheDictation)
{
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    ASSERT_NO_FATAL_FAILURE(useCombination());
    TargetAppProcess target;
    ASSERT_NO_FATAL_FAILURE(startField(target, kGtk4Field, clientEnvironment()));
    for (int heldMs : {200, 400}) {
        SCOPED_TRACE(heldMs);
        auto shortPress = [&](int ms) {
            keys.key(kControlL, true);
            keys.key(kAltL, true);
            keys.key(kD, true);
            QThread::msleep(ms);
            keys.key(kControlL, false);
            keys.key(kAltL, false);
            keys.key(kD, false);
        };
        qsizetype mark = 0;
        const std::string how = "held " + std::to_string(heldMs) + " ms, the modifiers let go first";
        dictateRounds(
            setup(), target, kGtk4Field, how.c_str(), dictationRounds(2), false,
            [&] {
                mark = app.logSize();
                shortPress(heldMs);
                // Taken as let go, and as a tap: the dictation goes on.
                EXPECT_TRUE(app.waitForLog(QStringLiteral("保持录音状态 (Toggle)"), kStateMs, mark)) << app.logSince(mark).toStdString();
            },
            [&] {
                shortPress(40);
                EXPECT_TRUE(app.waitForLog(QStringLiteral("pressed while recording → stopping"), kStateMs, mark)) << app.logSince(mark).toStdString();
                EXPECT_TRUE(waitUntil([&] { return app.logSince(mark).count(QStringLiteral("desktop shortcut up dictate")) == 2; },
                                      kStateMs)) << app.logSince(mark).toStdString();
                EXPECT_EQ(app.logSince(mark).count(QStringLiteral("desktop shortcut down dictate")), 2) << app.logSince(mark).toStdString();
            });
    }
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// A quick press starts a dictation that runs on; the press that ends it is
// still held when the text is ready (a finger resting on the keys), then let go
// in either order. Keys sent under the user's held Ctrl and Alt would be another
// chord to the field: the text waits until the press is known let go, and
// lands exactly, once.
TEST_F(GnomeShellHold, AStopPressStillHeldWhenTheTextIsReadyDoesNotLoseIt)
{
    ASSERT_NO_FATAL_FAILURE(startPrepared());
    ASSERT_NO_FATAL_FAILURE(useCombination());
    TargetAppProcess target;
    ASSERT_NO_FATAL_FAILURE(startField(target, kGtk4Field, clientEnvironment()));
    const struct {
        int heldMs;
        const char *order;
        QList<quint32> letGo;
    } rows[] = {
        {450, "the letter first", {kD, kAltL, kControlL}},
        {450, "the modifiers first", {kControlL, kAltL, kD}},
        {700, "the letter first", {kD, kAltL, kControlL}},
        {700, "the modifiers first", {kControlL, kAltL, kD}},
    };
    for (const auto &row : rows) {
        const std::string how = "stop press held " + std::to_string(row.heldMs) + " ms, " + row.order + " let go";
        SCOPED_TRACE(how);
        auto press = [&](int ms, const QList<quint32> &letGo) {
            keys.key(kControlL, true);
            keys.key(kAltL, true);
            keys.key(kD, true);
            QThread::msleep(ms);
            for (quint32 key : letGo)
                keys.key(key, false);
        };
        qsizetype mark = 0;
        dictateRounds(
            setup(), target, kGtk4Field, how.c_str(), dictationRounds(3), false,
            [&] {
                // The last stop press known let go first: a press that comes before
                // that would pass for its repeat.
                ASSERT_TRUE(waitUntil([&] {
                    const QString log = app.logText();
                    return log.count(QStringLiteral("desktop shortcut up dictate"))
                           == log.count(QStringLiteral("desktop shortcut down dictate"));
                }, kStateMs)) << app.logText().toStdString();
                mark = app.logSize();
                press(40, {kD, kAltL, kControlL});
                EXPECT_TRUE(app.waitForLog(QStringLiteral("保持录音状态 (Toggle)"), kStateMs, mark)) << app.logSince(mark).toStdString();
            },
            [&] { press(row.heldMs, row.letGo); });
    }
    EXPECT_EQ(quitWithSigterm(app), 0);
}
