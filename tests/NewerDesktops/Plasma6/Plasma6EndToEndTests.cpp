// The real application on Plasma 6's KWin (headless, with its portals, from the
// Debian 13 root: see DesktopRoot.h). KWin 6 keeps KDE's shortcut service in its
// own process; the keys go down and up on KWin's seat through its fake-input
// protocol (helper/KWinFakeKeys.cpp), as a keyboard sends them, and the text is
// read back from a GTK 4 entry and a Qt 6 line edit (and a GTK 3 entry). What
// KWin shows is read from its own window list (its scripting interface): headless
// without a GPU it draws with QPainter, and its screenshots need OpenGL.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"
#include "tests/NewerDesktops/DesktopRootSuite.h"
#include "tests/NewerDesktops/FieldDictation.h"
#include "tests/WaylandEndToEnd/WaylandRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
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
constexpr int kKeyTab = 15, kKeyA = 30, kKeyLeftAlt = 56, kKeyLeftMeta = 125, kKeySpace = 57;
// The HUD's panel at the bottom of KWin's 1280 x 800 screen (22 above its edge,
// centred, 520 x 270): its window is the part drawn (the capsule), centred in it.
// The recording sign's top edge.
const QRect kHudPanel(380, 508, 520, 270);
constexpr int kSignTop = 12;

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
        const auto fakeInputEntry = [](const char *name, const char *program) -> QByteArray {
            return "[Desktop Entry]\nType=Application\nName=" + QByteArray(name) + "\nExec="
                + QFileInfo(buildPath(program)).canonicalFilePath().toUtf8() + "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
        };
        if (!writeApplicationEntry(buildPath(BRINTOVALE_APP))
            || !writeUserDesktopEntry(QStringLiteral("brintovale-test-keys.desktop"), fakeInputEntry("Test keys", KWIN_FAKE_KEYS))
            || !writeUserDesktopEntry(QStringLiteral("brintovale-test-pointer.desktop"), fakeInputEntry("Test pointer", KWIN_FAKE_POINTER))) {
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

    // A new user's first start with the paste keys allowed, and a GTK 4 entry
    // focused in front.
    void startPastingInto(TargetAppProcess &field)
    {
        ASSERT_NO_FATAL_FAILURE(launch(true));
        ASSERT_NO_FATAL_FAILURE(allowPasteKeys());
        ASSERT_NO_FATAL_FAILURE(startField(field, kGtk4Field, clientEnvironment(), [&] { switchTo(field); }));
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
        return askUi(app.environment(), command, name, more);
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
        if (!focused()) {
            ASSERT_NO_FATAL_FAILURE(switchTo(target));
        }
        ASSERT_TRUE(waitUntil(focused, kStateMs)) << "the GTK window did not take the focus; it says "
                      << QJsonDocument(target.commandJson("dump")).toJson(QJsonDocument::Compact).toStdString();
        ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QStringLiteral("entry"), kStateMs))
            << "the accessibility bus does not see the field focused";
    }
    QString entryText() { return target.commandJson("dump").value(QStringLiteral("entry")).toString(); }

    // KWin 6 leaves the focus where it was for a window that comes without an
    // activation token (as one started from a terminal does): the user switches
    // to it with Alt+Tab.
    static void altTab() { ASSERT_TRUE(play({{kKeyLeftAlt, true}, {kKeyTab, true}, {kKeyTab, false}, {kKeyLeftAlt, false}})); }

    DictationSetup setup() { return {app, *pulse, speech, kPlasmaText}; }

    // Meta+Space pressed and kept down: once the recording runs (logged after the
    // mark before), the speech is played and the keys stay down for at least 0.9 s,
    // a hold and not a tap.
    void holdMetaSpaceSpeaking(qsizetype before)
    {
        QElapsedTimer held;
        held.start();
        ASSERT_TRUE(keyEvent(kKeyLeftMeta, true) && keyEvent(kKeySpace, true));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logSince(before).toStdString();
        speakInto(*pulse, speech);
        waitUntil([&] { return held.elapsed() >= 900; }, 2000);
    }

    // Alt+Tab to the program's window once KWin lists it (a toolkit may say it is
    // ready before its window is mapped, and Alt+Tab would find only the others),
    // again while another window is active: a toolkit may ask KWin to activate its
    // window a moment later, and an Alt+Tab just after that goes back.
    static void switchTo(const TargetAppProcess &program)
    {
        QJsonObject list;
        const auto read = [&] {
            list = kwinWindows();
            QString ours;
            for (const QJsonValue &w : list.value(QStringLiteral("windows")).toArray())
                if (w[QStringLiteral("pid")].toInteger() == program.pid() && w[QStringLiteral("normal")].toBool())
                    ours = w[QStringLiteral("id")].toString();
            return ours;
        };
        ASSERT_TRUE(waitUntil([&] { return !read().isEmpty(); }, kStateMs)) << "KWin never listed the window of process " << program.pid();
        for (int tries = 0; tries < 3 && read() != list.value(QStringLiteral("active")).toString(); ++tries) {
            const QString was = list.value(QStringLiteral("active")).toString();
            ASSERT_NO_FATAL_FAILURE(altTab());
            waitUntil([&] { return read(), list.value(QStringLiteral("active")).toString() != was; }, kStateMs);
        }
        ASSERT_EQ(read(), list.value(QStringLiteral("active")).toString())
            << "Alt+Tab did not reach process " << program.pid() << "'s window; KWin lists "
            << QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString();
    }

    // KWin's pointer moved (and clicked) as a mouse does, through its fake input.
    static bool pointer(const char *what, const QPoint &at)
    {
        QProcess p;
        p.setProcessEnvironment(clientEnvironment());
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(buildPath(KWIN_FAKE_POINTER), {QString::fromLatin1(what), QString::number(at.x()), QString::number(at.y())});
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // The frame of the HUD's window (our one dock) as KWin has it; empty without one.
    QRect hudFrame()
    {
        for (const QJsonValue &w : kwinWindows().value(QStringLiteral("windows")).toArray())
            if (w[QStringLiteral("pid")].toInteger() == app.pid() && w[QStringLiteral("dock")].toBool() && !w[QStringLiteral("deleted")].toBool())
                return QRect(w[QStringLiteral("x")].toInt(), w[QStringLiteral("y")].toInt(), w[QStringLiteral("width")].toInt(),
                             w[QStringLiteral("height")].toInt());
        return {};
    }

    // KWin's own window list (kwin_windows.py); empty when it could not be read.
    static QJsonObject kwinWindows()
    {
        QProcess p;
        p.setProcessEnvironment(clientEnvironment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(KWIN_WINDOWS)});
        if (!p.waitForFinished(120000) || p.exitCode() != 0)
            return {};
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }

    // What KWin shows of the recording, and where the keyboard is: empty when, as
    // `shown` asks, the HUD (one dock at its place) and the recording sign (one
    // on-screen display at the top) are up, neither taking the keyboard, with the
    // field's window still the active one; or when no window of either kind of
    // ours is left. Otherwise what differs.
    QString recordingShownWrongly(const TargetAppProcess &field, bool shown)
    {
        const QJsonObject list = kwinWindows();
        if (list.isEmpty())
            return QStringLiteral("KWin's window list could not be read");
        QString active;
        int huds = 0, placedHuds = 0, signs = 0, placedSigns = 0;
        for (const QJsonValue &v : list.value(QStringLiteral("windows")).toArray()) {
            const QJsonObject w = v.toObject();
            if (w.value(QStringLiteral("id")) == list.value(QStringLiteral("active")))
                active = QString::number(w.value(QStringLiteral("pid")).toInteger());
            if (w.value(QStringLiteral("pid")).toInteger() != app.pid() || w.value(QStringLiteral("deleted")).toBool())
                continue;
            const QRect frame(w.value(QStringLiteral("x")).toInt(), w.value(QStringLiteral("y")).toInt(),
                              w.value(QStringLiteral("width")).toInt(), w.value(QStringLiteral("height")).toInt());
            const bool takesKeys = w.value(QStringLiteral("wantsInput")).toBool();
            if (w.value(QStringLiteral("dock")).toBool()) {
                ++huds;
                placedHuds += kHudPanel.contains(frame) && qAbs(frame.center().x() - kHudPanel.center().x()) <= 1 && !takesKeys;
            } else if (w.value(QStringLiteral("onScreenDisplay")).toBool()) {
                ++signs;
                placedSigns += frame.top() == kSignTop && !takesKeys;
            }
        }
        QStringList wrong;
        if (shown && (huds != 1 || placedHuds != 1 || signs != 1 || placedSigns != 1))
            wrong << QStringLiteral("%1 HUD windows (%2 at its place taking no keys), %3 signs (%4)").arg(huds).arg(placedHuds).arg(signs).arg(placedSigns);
        if (!shown && (huds || signs))
            wrong << QStringLiteral("%1 HUD windows and %2 signs left after the dictation").arg(huds).arg(signs);
        if (shown && active != QString::number(field.pid()))
            wrong << QStringLiteral("the active window is process %1's, not the field's").arg(active);
        return wrong.isEmpty() ? QString() : wrong.join(QStringLiteral("; ")) + QStringLiteral("\nKWin lists ")
                                                 + QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
    }
    void expectRecordingShown(const TargetAppProcess &field, bool shown)
    {
        QString why;
        EXPECT_TRUE(waitUntil([&] { return (why = recordingShownWrongly(field, shown)).isEmpty(); }, kStateMs)) << why.toStdString();
    }

    QString home;
    AppUnderTest app;
    TargetAppProcess target;
    DialogAnswerer answerer;
};

} // namespace plasma6

using namespace plasma6;

// The first start binds the four keys through KWin's own shortcut service, no
// dialog and no System Settings; the HUD is a layer surface. Meta+Space held
// talks and its release pastes, whichever of the two keys goes up first, into a
// GTK 4 entry and a Qt 6 line edit; a tap starts a recording that the next tap
// stops, Meta let go a moment after Space. While the recording runs, KWin shows
// the HUD's panel and the recording sign, neither taking the keyboard (a key
// typed lands in the field, the text after it); each paste is confirmed, and
// both are gone once the dictation ended.
TEST_F(Plasma6, TheDesktopsKeysHoldAndTapIntoGtk4AndQt6Fields)
{
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_NO_FATAL_FAILURE(allowPasteKeys());
    EXPECT_TRUE(app.logText().contains(QStringLiteral("overlayLayer=yes"))) << app.logText().toStdString();
    // As a hand taps the chord: Meta goes up a moment after Space.
    const std::vector<Step> tap{{kKeyLeftMeta, true}, {kKeySpace, true}, {kKeySpace, false, 20}, {kKeyLeftMeta, false}};
    for (const FieldProgram *program : {&kGtk4Field, &kQt6Field}) {
        SCOPED_TRACE(program->toolkit);
        TargetAppProcess field;
        ASSERT_NO_FATAL_FAILURE(startField(field, *program, clientEnvironment(), [&] { switchTo(field); }));
        // Each round ends with the paste confirmed in the field, and the HUD saying so.
        qsizetype roundStart = 0;
        const auto confirmedAndGone = [&] {
            EXPECT_TRUE(app.waitForLog(QStringLiteral(" reason=confirmed stage=confirm "), kStateMs, roundStart)
                        && app.waitForLog(QStringLiteral("[HUD-CT] show(state: success(\"已粘贴\""), kStateMs, roundStart))
                << app.logSince(roundStart).toStdString();
            expectRecordingShown(field, false);
        };
        int round = 0;
        QElapsedTimer held;
        dictateRounds(
            setup(), field, *program, "held, Space or Meta let go first", dictationRounds(10), true,
            [&] {
                roundStart = app.logSize();
                held.start();
                ASSERT_TRUE(keyEvent(kKeyLeftMeta, true) && keyEvent(kKeySpace, true));
            },
            [&] {
                // A hold is a key kept down past the tap's limit (0.4 s) and KWin's key repeat (0.6 s).
                waitUntil([&] { return held.elapsed() >= 900; }, 2000);
                if (round++ % 2)
                    ASSERT_TRUE(keyEvent(kKeyLeftMeta, false) && keyEvent(kKeySpace, false));
                else
                    ASSERT_TRUE(keyEvent(kKeySpace, false) && keyEvent(kKeyLeftMeta, false));
            },
            {[&] { expectRecordingShown(field, true); }, confirmedAndGone});
        // The tap that starts a recording has let go of its keys: a key typed now
        // goes to the field, not to the HUD, and the text is pasted after it.
        DictationSetup afterTyping = setup();
        afterTyping.transcript = QStringLiteral("a") + kPlasmaText;
        const auto typeWhileShown = [&] {
            expectRecordingShown(field, true);
            ASSERT_TRUE(keyEvent(kKeyA, true) && keyEvent(kKeyA, false));
            EXPECT_TRUE(waitUntil([&] { return fieldText(field, *program) == QLatin1String("a"); }, kStateMs))
                << "the key typed while the HUD was up did not land: " << fieldText(field, *program).toStdString();
        };
        dictateRounds(
            afterTyping, field, *program, "tapped", 5, false,
            [&] {
                roundStart = app.logSize();
                ASSERT_TRUE(play(tap));
                ASSERT_TRUE(app.waitForLog(QStringLiteral("desktop shortcut up dictate"), kStateMs, roundStart))
                    << app.logSince(roundStart).toStdString();
            },
            [&] { ASSERT_TRUE(play(tap)); }, {typeWhileShown, confirmedAndGone});
    }
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// A full-screen field in front, where KWin keeps the HUD's panel (a dock) below
// it: the recording sign stands above the full-screen window while a hold
// records, taking no keyboard; the text lands in the field and the sign goes.
TEST_F(Plasma6, AboveAFullScreenFieldTheSignSaysARecordingRuns)
{
    TargetAppProcess field;
    ASSERT_NO_FATAL_FAILURE(startPastingInto(field));
    ASSERT_EQ(field.command("fullscreen"), "ok");
    // Where KWin has the field's window and the sign in its stack, bottom first
    // (-1: not there); the list read for the message.
    QJsonObject list;
    const auto stacked = [&](bool sign) {
        list = kwinWindows();
        const QJsonArray windows = list.value(QStringLiteral("windows")).toArray();
        for (qsizetype i = 0; i < windows.size(); ++i) {
            const QJsonObject w = windows.at(i).toObject();
            if (sign ? w.value(QStringLiteral("pid")).toInteger() == app.pid() && w.value(QStringLiteral("onScreenDisplay")).toBool()
                     : w.value(QStringLiteral("pid")).toInteger() == field.pid() && w.value(QStringLiteral("fullScreen")).toBool()
                           && w.value(QStringLiteral("width")).toInt() == 1280 && w.value(QStringLiteral("height")).toInt() == 800)
                return i;
        }
        return qsizetype(-1);
    };
    ASSERT_TRUE(waitUntil([&] { return stacked(false) >= 0; }, kStateMs))
        << "the field's window did not go full screen; KWin lists " << QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString();
    QElapsedTimer held;
    dictateRounds(
        setup(), field, kGtk4Field, "held, full screen", 1, true,
        [&] {
            held.start();
            ASSERT_TRUE(keyEvent(kKeyLeftMeta, true) && keyEvent(kKeySpace, true));
        },
        [&] {
            waitUntil([&] { return held.elapsed() >= 900; }, 2000);
            ASSERT_TRUE(keyEvent(kKeySpace, false) && keyEvent(kKeyLeftMeta, false));
        },
        {[&] {
             expectRecordingShown(field, true);
             EXPECT_GT(stacked(true), stacked(false))
                 << "the sign is not above the full-screen window; KWin lists " << QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString();
         },
         [&] { expectRecordingShown(field, false); }});
    EXPECT_EQ(quitWithSigterm(app), 0);
}

// The capsule clicked with KWin's pointer while a tapped recording runs: its
// controls come up under the pointer, the finish button at its right end stops
// the recording, the text lands in the field, and the field's window stays the
// active one throughout (a dock's clicks leave the keyboard where it is).
TEST_F(Plasma6, TheCapsulesFinishButtonClickedWithThePointerStopsAndTheFieldKeepsTheKeyboard)
{
    TargetAppProcess field;
    ASSERT_NO_FATAL_FAILURE(startPastingInto(field));
    ASSERT_TRUE(pointer("move", {1270, 400})) << "KWin took no pointer from the test";
    ASSERT_EQ(field.command("set entry "), "ok");
    const qsizetype started = app.logSize();
    ASSERT_TRUE(play({{kKeyLeftMeta, true}, {kKeySpace, true}, {kKeySpace, false, 20}, {kKeyLeftMeta, false}}));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, started)) << app.logSince(started).toStdString();
    speakInto(*pulse, speech);
    ASSERT_NO_FATAL_FAILURE(expectRecordingShown(field, true));
    // Onto the capsule: its controls come up under the pointer (and it may grow);
    // then the finish button, at its right end, clicked.
    const qsizetype hovered = app.logSize();
    ASSERT_TRUE(pointer("move", hudFrame().center()));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("setHovered(\"capsule\", true)"), kStateMs, hovered)) << app.logSince(hovered).toStdString();
    QRect frame;
    ASSERT_TRUE(waitUntil([&] { return !(frame = hudFrame()).isEmpty(); }, kStateMs));
    EXPECT_TRUE(recordingShownWrongly(field, true).isEmpty()) << "the hover took the keyboard: " << recordingShownWrongly(field, true).toStdString();
    ASSERT_TRUE(pointer("click", {frame.right() - 8 - 13, frame.center().y()}));
    EXPECT_TRUE(waitUntil([&] { return fieldText(field, kGtk4Field) == kPlasmaText; }, kStateMs))
        << "entry holds: " << fieldText(field, kGtk4Field).toStdString() << " (the HUD at " << frame.x() << "," << frame.y() << " "
        << frame.width() << "x" << frame.height() << ")\n" << app.logSince(started).toStdString();
    EXPECT_TRUE(app.logSince(started).contains(QStringLiteral("DictationCaptureSession finished"))) << app.logSince(started).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, started)) << app.logSince(started).toStdString();
    EXPECT_TRUE(field.commandJson("dump").value(QStringLiteral("active")).toBool()) << "the click took the keyboard from the field";
    // Once the outcome has shown, the HUD goes (the pointer still over its place).
    expectRecordingShown(field, false);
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
            ASSERT_NO_FATAL_FAILURE(holdMetaSpaceSpeaking(before));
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
    ASSERT_NO_FATAL_FAILURE(holdMetaSpaceSpeaking(before));
    ASSERT_TRUE(keyEvent(kKeySpace, false) && keyEvent(kKeyLeftMeta, false));
    EXPECT_TRUE(ui("holds", QStringLiteral("练习区"), {QStringLiteral("hello"), QStringLiteral("60")}))
        << "the memo holds: " << ui("text", QStringLiteral("练习区")).value_or(QString()).toStdString() << "\n"
        << app.logSince(before).toStdString();
    EXPECT_EQ(quitWithSigterm(app), 0);
}
