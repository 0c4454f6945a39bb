// The real application on Plasma 6's KWin (headless, with its portals, from the
// Debian 13 root: see DesktopRoot.h). KWin 6 keeps KDE's shortcut service in its
// own process; the keys go down and up on KWin's seat through its fake-input
// protocol (helper/KWinFakeKeys.cpp), as a keyboard sends them, and the text is
// read back from a GTK 3 entry.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"
#include "tests/NewerDesktops/DesktopRootSuite.h"
#include "tests/WaylandEndToEnd/WaylandRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <vector>

using namespace brintovale;
using namespace brintovale::test;

namespace plasma6 {

const QString kPlasmaText = QStringLiteral("你好世界 hello");
const QString kBound = QStringLiteral("KDE shortcut service state=bound dictate=Meta+Space translate=Meta+Shift+Space "
                                      "askAnything=Meta+Alt+Space cancel=Shift+Esc");
// Linux input key codes, as KWin's seat takes them.
constexpr int kKeyTab = 15, kKeyLeftAlt = 56, kKeyLeftMeta = 125, kKeySpace = 57;

// A key going down or up, then the hand's pause before the next one.
struct Step {
    int code;
    bool down;
    int pauseMs = 0;
};

void pause(int ms)
{
    QElapsedTimer t;
    t.start();
    waitUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
}

struct Plasma6 : ::testing::Test {
    static inline std::unique_ptr<DesktopRoot> desktop;
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::unique_ptr<QProcess> fakeKeys;
    static inline std::vector<qint16> speech;
    static inline QString failure;

    static void SetUpTestSuite()
    {
        // KWin grants its fake input only to a program a desktop entry names.
        const QByteArray keysEntry = "[Desktop Entry]\nType=Application\nName=Test keys\nExec="
            + QFileInfo(buildPath(KWIN_FAKE_KEYS)).canonicalFilePath().toUtf8()
            + "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
        if (!writeApplicationEntry(buildPath(BRINTOVALE_APP))
            || !writeUserDesktopEntry(QStringLiteral("brintovale-test-keys.desktop"), keysEntry)) {
            failure = QStringLiteral("the desktop entries could not be written");
            return;
        }
        failure = startDesktopSuite(QStringLiteral("kde"), desktop, pulse, speech);
        if (!failure.isEmpty())
            return;
        fakeKeys = std::make_unique<QProcess>();
        fakeKeys->setProcessEnvironment(clientEnvironment());
        fakeKeys->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        fakeKeys->start(buildPath(KWIN_FAKE_KEYS), {});
        if (!fakeKeys->waitForStarted(5000)
            || !waitUntil([] { return fakeKeys->canReadLine() || fakeKeys->state() != QProcess::Running; }, kStateMs)
            || fakeKeys->readLine().trimmed() != "ready")
            failure = QStringLiteral("KWin 6 gave the test's keys no fake input");
    }

    static void TearDownTestSuite()
    {
        if (fakeKeys) {
            fakeKeys->closeWriteChannel();
            if (!fakeKeys->waitForFinished(5000))
                fakeKeys->kill();
            fakeKeys->waitForFinished(2000);
        }
        fakeKeys.reset();
        pulse.reset();
        desktop.reset();
    }

    static QProcessEnvironment clientEnvironment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(desktop->clientEnvironment());
        return env;
    }

    void SetUp() override { ASSERT_TRUE(failure.isEmpty()) << failure.toStdString(); }

    void TearDown() override
    {
        answerer.stop();
        if (HasFailure())
            std::cerr << "the desktop's log:\n" << desktop->log().toStdString() << "\ndialogs: " << answerer.answered().toStdString();
    }

    // A user who finished the walkthrough (`walkthrough`: a new user, who has it to
    // walk); on the first start the keys are bound at once.
    void launch(bool firstStart, bool walkthrough = false)
    {
        if (firstStart) {
            home = makeTempDir(QStringLiteral("home"));
            AppUnderTest::installStandInModel(home);
            if (!walkthrough) {
                QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
                QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
                ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
                prefs.write(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}})");
            }
        }
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kPlasmaText);
        o.extraEnv = desktop->clientEnvironment();
        o.onboardingCompleted = !walkthrough;
        const qsizetype mark = app.logSize();
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(kBound, kStateMs, mark)) << app.logSince(mark).toStdString();
    }

    // The General page's "允许" pressed and Plasma's remote-control dialog answered
    // (its "Allow restoring on future sessions" ticked): the paste keys are ours.
    void allowPasteKeys()
    {
        ASSERT_TRUE(answerer.start(clientEnvironment()));
        ASSERT_TRUE(ui("press", QStringLiteral("常规"))) << "no 常规 page";
        // The row sits below the window's fold: the user reaches it by Tab.
        ASSERT_TRUE(tabTo(QStringLiteral("允许"))) << "Tab never reached 允许: "
                                                   << ui("descriptions", QStringLiteral("模拟按键")).value_or(QString()).toStdString();
        const qsizetype asked = app.logSize();
        ASSERT_TRUE(keyEvent(kKeySpace, true) && keyEvent(kKeySpace, false));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("remote desktop session start response=0 devices=1"), kStateMs, asked))
            << app.logSince(asked).toStdString() << answerer.answered().toStdString();
    }

    // Tab through the window, as a keyboard user does, until the control so named
    // has the focus.
    bool tabTo(const QString &name)
    {
        for (int i = 0; i < 40; ++i) {
            if (!keyEvent(kKeyTab, true) || !keyEvent(kKeyTab, false))
                return false;
            QProcess p;
            p.setProcessEnvironment(app.environment());
            p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), QStringLiteral("focused"), name, QStringLiteral("1")});
            if (p.waitForFinished(30000) && p.exitCode() == 0)
                return true;
        }
        return false;
    }

    // Over the accessibility bus (see ui.py); nothing when it failed.
    std::optional<QString> ui(const char *command, const QString &name, const QStringList &more = {QStringLiteral("60")})
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"), QStringList{sourcePath(UI_HELPER), QString::fromLatin1(command), name} + more);
        if (!p.waitForFinished(120000) || p.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // A key of KWin's seat going down or up, as on a keyboard (once KWin has taken it).
    static bool keyEvent(int code, bool down)
    {
        fakeKeys->write((down ? "down " : "up ") + QByteArray::number(code) + '\n');
        return waitUntil([] { return fakeKeys->canReadLine(); }, kStateMs) && fakeKeys->readLine().trimmed() == "ok";
    }
    static bool play(const std::vector<Step> &steps)
    {
        for (const Step &s : steps) {
            if (!keyEvent(s.code, s.down))
                return false;
            if (s.pauseMs)
                pause(s.pauseMs);
        }
        return true;
    }

    void startEntry()
    {
        ASSERT_TRUE(startGtkFields(target, "entry", clientEnvironment())) << "the GTK window did not start";
        const auto focused = [&] {
            const QJsonObject dump = target.commandJson("dump");
            return dump.value(QStringLiteral("active")).toBool() && dump.value(QStringLiteral("focus")).toString() == QLatin1String("entry");
        };
        // KWin 6 leaves the focus where it was for a window that comes without an
        // activation token (as one started from a terminal does): the user switches
        // to it with Alt+Tab.
        if (!focused()) {
            ASSERT_TRUE(play({{kKeyLeftAlt, true}, {kKeyTab, true}, {kKeyTab, false}, {kKeyLeftAlt, false}}));
        }
        ASSERT_TRUE(waitUntil(focused, kStateMs)) << "the GTK window did not take the focus; it says "
                      << QJsonDocument(target.commandJson("dump")).toJson(QJsonDocument::Compact).toStdString();
        ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QStringLiteral("entry"), kStateMs))
            << "the accessibility bus does not see the field focused";
    }
    QString entryText() { return target.commandJson("dump").value(QStringLiteral("entry")).toString(); }

    QString home;
    AppUnderTest app;
    TargetAppProcess target;
    DialogAnswerer answerer;
};

} // namespace plasma6

using namespace plasma6;

// The first start binds the four keys through KWin's own shortcut service, no
// dialog and no System Settings; the HUD is a layer surface. Meta+Space held
// talks and its release pastes, whichever of the two keys goes up first; a tap
// starts a recording that the next tap stops, Meta let go a moment after Space.
TEST_F(Plasma6, TheDesktopsKeysHoldAndTapIntoAGtkEntry)
{
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_NO_FATAL_FAILURE(allowPasteKeys());
    EXPECT_TRUE(app.logText().contains(QStringLiteral("overlayLayer=yes"))) << app.logText().toStdString();
    ASSERT_NO_FATAL_FAILURE(startEntry());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        target.command("set entry ");
        const qsizetype before = app.logSize();
        QElapsedTimer held;
        held.start();
        ASSERT_TRUE(keyEvent(kKeyLeftMeta, true) && keyEvent(kKeySpace, true));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
        speakInto(*pulse, speech);
        // A hold is a key kept down past the tap's limit (0.4 s) and KWin's key repeat (0.6 s).
        waitUntil([&] { return held.elapsed() >= 900; }, 2000);
        if (round % 2)
            ASSERT_TRUE(keyEvent(kKeyLeftMeta, false) && keyEvent(kKeySpace, false));
        else
            ASSERT_TRUE(keyEvent(kKeySpace, false) && keyEvent(kKeyLeftMeta, false));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), kStateMs, before)) << app.logSince(before).toStdString();
        EXPECT_TRUE(waitUntil([&] { return entryText() == kPlasmaText; }, kStateMs))
            << "entry holds: " << entryText().toStdString() << "\n" << app.logSince(before).toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    }

    target.command("set entry ");
    const qsizetype before = app.logSize();
    // As a hand taps the chord: Meta goes up a moment after Space.
    const std::vector<Step> tap{{kKeyLeftMeta, true}, {kKeySpace, true}, {kKeySpace, false, 20}, {kKeyLeftMeta, false}};
    ASSERT_TRUE(play(tap));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
    speakInto(*pulse, speech);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("desktop shortcut up dictate"), kStateMs, before));
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("停止录音 (Push-to-Talk)"))) << app.logSince(before).toStdString();
    ASSERT_TRUE(play(tap));
    EXPECT_TRUE(waitUntil([&] { return entryText() == kPlasmaText; }, kStateMs))
        << "entry holds: " << entryText().toStdString() << "\n" << app.logSince(before).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// Rounds per chord row: BRINTOVALE_CHORD_ROUNDS for a longer measurement.
static int chordRounds()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("BRINTOVALE_CHORD_ROUNDS", &ok);
    return ok && n > 0 ? n : 3;
}

// KWin 6 reports the hold let go at Space's release; a hand may keep Meta down a
// while longer, and the text must still land, not stay on the clipboard.
TEST_F(Plasma6, TheTextLandsWithMetaStillHeldAfterSpaceIsLetGo)
{
    struct Row {
        const char *name;
        std::vector<Step> stop;
    };
    const std::vector<Row> rows{
        {"Space up, Meta up 300 ms later", {{kKeySpace, false, 300}, {kKeyLeftMeta, false}}},
        {"Space up, Meta up 700 ms later", {{kKeySpace, false, 700}, {kKeyLeftMeta, false}}},
        {"Space up, Meta up at once", {{kKeySpace, false}, {kKeyLeftMeta, false}}},
    };
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_NO_FATAL_FAILURE(allowPasteKeys());
    ASSERT_NO_FATAL_FAILURE(startEntry());
    const int n = chordRounds();
    QStringList table;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int landed = 0;
        qint64 slowestMs = 0;
        for (int round = 0; round < n; ++round) {
            SCOPED_TRACE(round);
            target.command("set entry ");
            const qsizetype before = app.logSize();
            QElapsedTimer held;
            held.start();
            ASSERT_TRUE(keyEvent(kKeyLeftMeta, true) && keyEvent(kKeySpace, true));
            ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
            speakInto(*pulse, speech);
            waitUntil([&] { return held.elapsed() >= 900; }, 2000);
            QElapsedTimer stop;
            stop.start();
            ASSERT_TRUE(play(row.stop)) << "KWin did not take a key";
            if (waitUntil([&] { return entryText() == kPlasmaText; }, kStateMs)) {
                ++landed;
                slowestMs = std::max(slowestMs, stop.elapsed());
            } else {
                ADD_FAILURE() << "entry holds: " << entryText().toStdString() << "\n" << app.logSince(before).toStdString();
            }
            ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
        }
        table.append(QStringLiteral("%1: %2/%3 slowest stop->text %4 ms").arg(QLatin1String(row.name)).arg(landed).arg(n).arg(slowestMs));
    }
    std::cout << "[PLASMA6-CHORDS] " << table.join(QStringLiteral("; ")).toStdString() << std::endl;
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// The paste keys allowed once, in Plasma's own dialog with its "Allow restoring on
// future sessions" ticked: the next start pastes through the kept consent and
// Plasma asks nothing.
TEST_F(Plasma6, PasteKeysAllowedOnceServeTheNextStartWithoutAskingAgain)
{
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_TRUE(app.logText().contains(QStringLiteral("remoteDesktop=not-yet-allowed"))) << app.logText().toStdString();
    ASSERT_NO_FATAL_FAILURE(allowPasteKeys());
    EXPECT_EQ(answerer.answered().count(QStringLiteral("pressed Share (taken)")), 1) << answerer.answered().toStdString();
    EXPECT_EQ(quitWithSigterm(app), 0);

    const qsizetype mark = app.logSize();
    ASSERT_NO_FATAL_FAILURE(launch(false));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("remoteDesktop=allowed"), kStateMs, mark)) << app.logSince(mark).toStdString();
    ASSERT_NO_FATAL_FAILURE(startEntry());
    target.command("set entry ");
    const qsizetype before = app.logSize();
    ASSERT_TRUE(keyEvent(kKeyLeftMeta, true) && keyEvent(kKeySpace, true) && keyEvent(kKeySpace, false)
                && keyEvent(kKeyLeftMeta, false));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
    speakInto(*pulse, speech);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("desktop shortcut up dictate"), kStateMs, before));
    ASSERT_TRUE(keyEvent(kKeyLeftMeta, true) && keyEvent(kKeySpace, true) && keyEvent(kKeySpace, false)
                && keyEvent(kKeyLeftMeta, false));
    EXPECT_TRUE(waitUntil([&] { return entryText() == kPlasmaText; }, kStateMs))
        << "entry holds: " << entryText().toStdString() << "\n" << app.logSince(before).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    EXPECT_EQ(answerer.answered().count(QStringLiteral("pressed ")), 1) << "asked again:\n" << answerer.answered().toStdString();
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// A new user's first start on Plasma 6: KDE's shortcut service binds the keys at
// once. The walkthrough's trigger-key page names them, that holding talks and
// where System Settings changes them, and offers no key of ours (one would
// rebind nothing); the overview shows KDE's keys; the dictation practice's memo
// takes the text of a hold, before any consent to paste keys.
TEST_F(Plasma6, TheWalkthroughNamesTheKeysKdeBoundAndItsPracticeMemoTakesTheDictation)
{
    ASSERT_NO_FATAL_FAILURE(launch(true, true));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), kStateMs)) << app.logText().toStdString();
    ASSERT_TRUE(ui("enabled", QStringLiteral("继续"))) << "the permissions page never let the user continue";
    // Its keys card says what KDE bound and where to change it, not that no keys reach the application.
    EXPECT_TRUE(ui("exists", QStringLiteral("*全局快捷键与输入，听写键由 KDE 的全局快捷键服务提供（Meta+Space）*")))
        << ui("text", QStringLiteral("全局快捷键与输入*")).value_or(QString()).toStdString();
    EXPECT_TRUE(ui("exists", QStringLiteral("*在 KDE Plasma 中换键：系统设置 → 快捷键 → Brintovale。*")));
    ASSERT_TRUE(ui("press", QStringLiteral("继续")));

    ASSERT_TRUE(ui("exists", QStringLiteral("桌面绑定的按键"))) << "the trigger-key page does not name KDE's keys";
    const QString bound = ui("descriptions", QStringLiteral("桌面绑定的按键")).value_or(QString());
    EXPECT_TRUE(bound.contains(QStringLiteral("KDE 的全局快捷键服务提供（Meta+Space）：按住说话、松开结束"))
                && bound.contains(QStringLiteral("系统设置 → 快捷键 → Brintovale"))
                && bound.contains(QStringLiteral("翻译 Meta+Shift+Space")))
        << bound.toStdString();
    EXPECT_FALSE(ui("exists", QStringLiteral("Right Ctrl 键"), {QStringLiteral("2")})) << "a key offered that KDE does not bind";
    ASSERT_TRUE(ui("press", QStringLiteral("继续")));
    for (const QString &card : {QStringLiteral("语音输入：Meta+Space"), QStringLiteral("翻译：Meta+Shift+Space"),
                                QStringLiteral("AI 助手：Meta+Alt+Space")})
        EXPECT_TRUE(ui("exists", card)) << "the overview does not show " << card.toStdString();
    EXPECT_TRUE(app.logText().contains(QStringLiteral("[Onboarding] trigger key left to the desktop")))
        << "a key was saved over KDE's";
    ASSERT_TRUE(ui("press", QStringLiteral("开始体验")));

    ASSERT_TRUE(ui("focused", QStringLiteral("练习区"))) << "the practice field never took the focus";
    const qsizetype before = app.logSize();
    QElapsedTimer held;
    held.start();
    ASSERT_TRUE(keyEvent(kKeyLeftMeta, true) && keyEvent(kKeySpace, true));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
    speakInto(*pulse, speech);
    waitUntil([&] { return held.elapsed() >= 900; }, 2000);
    ASSERT_TRUE(keyEvent(kKeySpace, false) && keyEvent(kKeyLeftMeta, false));
    EXPECT_TRUE(ui("holds", QStringLiteral("练习区"), {QStringLiteral("hello"), QStringLiteral("60")}))
        << "the memo holds: " << ui("text", QStringLiteral("练习区")).value_or(QString()).toStdString() << "\n"
        << app.logSince(before).toStdString();
    EXPECT_EQ(quitWithSigterm(app), 0);
}
