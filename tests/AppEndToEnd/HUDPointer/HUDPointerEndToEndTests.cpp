// The recording HUD of the real application worked with the real pointer, on a
// desktop with a window manager, without and with a compositing manager: the
// pointer resting on the capsule reveals its controls (dictation, Ask Anything), a
// click on one acts on the HUD (never on the window beneath it, which must not come
// to the front), the translation picker opens and takes a language by click, the
// top form takes its clicks too, and so does the processing capsule's cancel while a
// silent provider keeps the run waiting; dictations finished by clicks on the capsule
// land in a Qt and a GTK 3 field while the capsule changes shape under the pointer, at
// the bottom and at the top, and the capsule holds the clicks on what it draws and
// none beside it. Controls are found by their accessible extents and clicked where
// they are drawn, through xdotool (which warps the pointer: no motion event announces
// it).
#include "Platform/Credentials/SecretServiceCredentialStore.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/FakeChatCompletions.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>
#include <QUuid>
#include <cstring>
#include <functional>
#include <csignal>
#include <gtest/gtest.h>

// X11 last: its macros clash with Qt and gtest names.
#include "tests/Support/PrivateDesktop.h"
#include <X11/Xlib.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kTranscript = QStringLiteral("你好世界 hello");

// A field a dictation goes into, in a Qt or a GTK 3 window.
struct Field {
    TargetAppProcess *app;
    QByteArray name;
    const char *kind;
};

struct HUDPointer : ::testing::Test {
    static inline std::unique_ptr<PrivateDesktop> desktop;
    static inline std::unique_ptr<PrivatePulseAudio> pulse;

    static void SetUpTestSuite()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            return;
        desktop = std::make_unique<PrivateDesktop>();
        if (!desktop->start()) {
            desktop.reset();
            return;
        }
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            pulse.reset();
    }
    static void TearDownTestSuite()
    {
        pulse.reset();
        desktop.reset();
    }

    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("xdotool", !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", desktop != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse != nullptr);
        display = desktop->display();
        keys = std::make_unique<XTestKeys>(display);
        ASSERT_TRUE(keys->isOpen());
        shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    }

    void TearDown() override
    {
        if (app.isRunning()) {
            app.sendSignal(SIGTERM);
            app.waitForExit(8000);
        }
        if (compositor.state() != QProcess::NotRunning) {
            compositor.terminate();
            compositor.waitForFinished(5000);
        }
    }

    // A returning user; with a HUD position, one whose HUD shows there; with
    // preferences, one who chose those.
    void launch(const char *hudPosition = nullptr, QJsonObject preferences = {}, PrivatePulseAudio *sound = nullptr)
    {
        home = makeTempDir(QStringLiteral("home"));
        auto entry = [](const char *type, const QJsonValue &value) { return QJsonObject{{"type", type}, {"value", value}}; };
        if (hudPosition)
            preferences.insert(QStringLiteral("com.brintovale.hudPosition"), entry("string", QString::fromUtf8(hudPosition)));
        if (!preferences.isEmpty()) {
            preferences.insert(QStringLiteral("com.brintovale.onboardingCompleted"), entry("bool", true));
            QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
            QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
            ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
            prefs.write(QJsonDocument(preferences).toJson());
        }
        AppUnderTest::installStandInModel(home);
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = display;
        o.pulseServer = (sound ? sound : pulse.get())->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
            << app.logText().toStdString();
    }

    // A window under the HUD, and the target with its line field focused in front,
    // away from the HUD.
    void startWindows()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        ASSERT_TRUE(beneath.start(buildPath(DELIVERY_TARGET_APP), {}, env, QProcess::SeparateChannels));
        ASSERT_TRUE(target.start(buildPath(DELIVERY_TARGET_APP), {}, env, QProcess::SeparateChannels));
        const QString beneathWindow = windowOf(beneath.pid());
        const QString targetWindow = windowOf(target.pid());
        ASSERT_FALSE(beneathWindow.isEmpty());
        ASSERT_FALSE(targetWindow.isEmpty());
        xdotool({QStringLiteral("windowsize"), beneathWindow, QStringLiteral("1280"), QStringLiteral("420")});
        xdotool({QStringLiteral("windowmove"), beneathWindow, QStringLiteral("0"), QStringLiteral("380")});
        xdotool({QStringLiteral("windowmove"), targetWindow, QStringLiteral("40"), QStringLiteral("20")});
        focusTarget();
    }

    // The target's line field takes the keyboard, as a user clicks into it (the
    // application's main window had it at launch).
    void focusTarget() { focusField(target, "line"); }
    void focusField(TargetAppProcess &window, const QByteArray &field)
    {
        ASSERT_TRUE(waitUntil([&] {
            window.command("focus " + field);
            const QJsonObject state = window.commandJson("dump");
            return state.value(QStringLiteral("focus")).toString() == QLatin1String(field)
                && state.value(QStringLiteral("active")).toBool();
        }, 10000));
    }

    QString windowOf(qint32 pid)
    {
        QString id;
        waitUntil([&] {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), display);
            p.setProcessEnvironment(env);
            p.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                QStringLiteral("--pid"), QString::number(pid)});
            p.waitForFinished(5000);
            id = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n')).value(0).trimmed();
            return !id.isEmpty();
        }, 10000);
        return id;
    }

    int xdotool(const QStringList &args) { return runOnDisplay(display, QStringLiteral("xdotool"), args, 10000); }

    // A control of the application by its accessible name, where it is on the screen.
    QRect extents(const QString &name, int timeoutS = 10)
    {
        QProcess p;
        QProcessEnvironment env = app.environment();
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("/usr/bin/python3"),
                {sourcePath(UI_HELPER), QStringLiteral("extents"), name, QString::number(timeoutS)});
        p.waitForFinished((timeoutS + 10) * 1000);
        const QStringList v = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (v.size() != 4)
            return {};
        return QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
    }

    QImage grab(const QString &name)
    {
        const QString file = shots + QStringLiteral("/") + name + QStringLiteral(".png");
        runOnDisplay(display, buildPath(SCREEN_GRAB), {file}, 10000);
        return QImage(file);
    }

    void moveTo(const QPoint &p)
    {
        xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())});
    }
    void click() { xdotool({QStringLiteral("click"), QStringLiteral("1")}); }
    // The pointer goes to a control and clicks once the HUD has seen it come: a hand
    // rests on a control before it clicks. (The top form reveals nothing on hover: its
    // controls take the click as it comes.)
    void clickAt(const QPoint &p, bool waitForHover = true)
    {
        const qsizetype before = app.logSize();
        moveTo(p);
        if (waitForHover) {
            EXPECT_TRUE(app.waitForLog(QStringLiteral(", true) — before:"), 8000, before)) << "the HUD saw no pointer come";
        }
        click();
    }
    // The process whose window is active.
    qint64 activePID()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowpid")});
        p.waitForFinished(5000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toLongLong();
    }
    // The application's main window spread over the screen, beneath everything the
    // HUD draws at the bottom and at the top.
    void mainWindowBeneathTheHUD()
    {
        const QString window = windowOf(qint32(app.pid()));
        ASSERT_FALSE(window.isEmpty()) << "the application shows no main window";
        xdotool({QStringLiteral("windowsize"), window, QStringLiteral("1280"), QStringLiteral("800")});
        xdotool({QStringLiteral("windowmove"), window, QStringLiteral("0"), QStringLiteral("0")});
    }
    // A moment of silence after the words, as a speaker leaves before stopping: the
    // pipe is paced in real time, so once it has gone in, the words have been read.
    void trailingPause()
    {
        pulse->play(std::vector<qint16>(size_t(PrivatePulseAudio::sampleRate * 3 / 10)));
        ASSERT_TRUE(waitUntil([&] { return pulse->drained(); }, 20000));
    }

    // The front window is still the target, and nothing the pointer did reached the
    // window beneath the HUD.
    void expectTargetInFront(const char *when)
    {
        const QJsonObject t = target.commandJson("dump");
        EXPECT_TRUE(t.value(QStringLiteral("active")).toBool()) << when;
        EXPECT_EQ(t.value(QStringLiteral("focus")).toString(), QStringLiteral("line")) << when;
        EXPECT_FALSE(beneath.commandJson("dump").value(QStringLiteral("active")).toBool()) << when;
    }

    void startCompositor()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        compositor.setProcessEnvironment(env);
        compositor.start(QStringLiteral("xcompmgr"), {});
        ASSERT_TRUE(compositor.waitForStarted(5000));
        Display *d = XOpenDisplay(display.toLatin1().constData());
        ASSERT_TRUE(d);
        const Atom cm = XInternAtom(d, "_NET_WM_CM_S0", False);
        const bool owned = waitUntil([&] { return XGetSelectionOwner(d, cm) != 0; }, 5000);
        XCloseDisplay(d);
        ASSERT_TRUE(owned) << "xcompmgr took no compositing selection";
    }

    // Starts a run the way its shortcut does.
    void startDictation() { keys->tap("Control_R"); }
    void startTranslation() { keys->translationChord(); }
    void startAskAnything() { keys->askAnythingChord(); }
    void cancelledByClick(const QString &label, const std::function<void()> &start);
    void finishedByClicks(const std::vector<Field> &fields, int rounds, bool revealsOnHover);
    std::vector<Field> startFields();
    void clickWhereFinishWasAfterACancel(const Field &field);
    void translationTargetPickedByClick(const QString &label);

    QString display;
    QString shots;
    QString home;
    AppUnderTest app;
    TargetAppProcess target;
    TargetAppProcess beneath;
    TargetAppProcess gtk;
    QProcess compositor;
    std::unique_ptr<XTestKeys> keys;
};


// A few spoken words, made once.
const std::vector<qint16> &speech()
{
    static const std::vector<qint16> samples = synthesizeSpeech(QStringLiteral("Hello world, this is a translation test."));
    return samples;
}

// Pixels of the round button face (a grey gradient) in a box of a screenshot: the
// capsule around it is black, its icon and the level bars white.
int facePixels(const QImage &image, const QRect &box)
{
    int n = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int hi = std::max({c.red(), c.green(), c.blue()});
            n += hi >= 45 && hi <= 150 ? 1 : 0;
        }
    return n;
}

// Where a round button face is drawn inside a box of a screenshot: the bounds of its
// face pixels (empty when none). Its grey leans to blue; the capsule's smoothed edge
// over the window beneath, or its shadow, is a neutral grey.
QRect faceBounds(const QImage &image, const QRect &box)
{
    QRect out;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int hi = std::max({c.red(), c.green(), c.blue()});
            if (hi >= 45 && hi <= 150 && c.blue() - c.red() >= 8)
                out |= QRect(x, y, 1, 1);
        }
    return out;
}

// Pixels of a box that are dark (a HUD surface), not the light window beneath.
double darkShare(const QImage &image, const QRect &box)
{
    int dark = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            dark += QColor(image.pixel(x, y)).lightness() < 80 ? 1 : 0;
    return box.isEmpty() ? 0 : double(dark) / double(box.width() * box.height());
}

QStringList recordStates(const QString &appSupport)
{
    QStringList out;
    QDirIterator it(appSupport + QStringLiteral("/.TranscriptionRecords"), {QStringLiteral("*.json")}, QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        f.open(QIODevice::ReadOnly);
        out << QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("state")).toString();
    }
    return out;
}

} // namespace

// A run: the pointer resting on the capsule reveals cancel and finish; a click on
// cancel ends the run with nothing delivered.
void HUDPointer::cancelledByClick(const QString &label, const std::function<void()> &start)
{
    const qsizetype before = app.logSize();
    start();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), 10000, before))
        << app.logSince(before).toStdString();
    const QRect cancel = extents(QStringLiteral("取消录音"));
    const QRect finish = extents(QStringLiteral("结束录音"));
    ASSERT_FALSE(cancel.isEmpty());
    ASSERT_FALSE(finish.isEmpty());
    // The capsule has come in: it is drawn between its controls.
    const QRect between(cancel.right() + 2, cancel.top() + 4, finish.left() - cancel.right() - 4, cancel.height() - 8);
    QImage resting;
    EXPECT_TRUE(waitUntil([&] {
        resting = grab(label + QStringLiteral("-recording"));
        return darkShare(resting, between) > 0.6;
    }, 8000)) << "the capsule is not drawn";
    EXPECT_LT(facePixels(resting, cancel), 40) << "the controls show before the pointer comes";
    // The boxes a screen reader reads at rest, once the capsule's coming in is over.
    QRect restingCancel, restingFinish;
    waitUntil([&] {
        const QRect c = extents(QStringLiteral("取消录音")), f = extents(QStringLiteral("结束录音"));
        const bool still = c == restingCancel && f == restingFinish;
        restingCancel = c;
        restingFinish = f;
        return still;
    }, 8000);

    // Between the two controls, then onto cancel: both faces appear (the reveal
    // animates in 0.18 s; a loaded machine draws it later).
    moveTo(QPoint((cancel.right() + finish.left()) / 2, cancel.center().y()));
    QImage hovered;
    waitUntil([&] {
        hovered = grab(label + QStringLiteral("-recording-hovered"));
        return facePixels(hovered, cancel) > 150 && facePixels(hovered, finish) > 150;
    }, 8000);
    EXPECT_GT(facePixels(hovered, cancel), 150) << "hover reveals no cancel";
    EXPECT_GT(facePixels(hovered, finish), 150) << "hover reveals no finish";
    // Revealed, each face is drawn across the box its control gave a screen reader
    // while it rested (within a pixel of edge smoothing), once the reveal has run.
    const auto across = [](const QRect &drawn, const QRect &box) {
        return std::abs(drawn.left() - box.left()) <= 1 && std::abs(drawn.right() - box.right()) <= 1;
    };
    QRect cancelDrawn, finishDrawn;
    waitUntil([&] {
        hovered = grab(label + QStringLiteral("-recording-hovered"));
        cancelDrawn = faceBounds(hovered, restingCancel.adjusted(-6, -6, 6, 6));
        finishDrawn = faceBounds(hovered, restingFinish.adjusted(-6, -6, 6, 6));
        return across(cancelDrawn, restingCancel) && across(finishDrawn, restingFinish);
    }, 8000);
    EXPECT_TRUE(across(cancelDrawn, restingCancel))
        << "cancel is drawn from x=" << cancelDrawn.left() << " to " << cancelDrawn.right()
        << ", its accessible box reads " << restingCancel.left() << " to " << restingCancel.right();
    EXPECT_TRUE(across(finishDrawn, restingFinish))
        << "finish is drawn from x=" << finishDrawn.left() << " to " << finishDrawn.right()
        << ", its accessible box reads " << restingFinish.left() << " to " << restingFinish.right();

    clickAt(cancel.center(), false);
    EXPECT_TRUE(waitUntil([&] {
        const QString log = app.logSince(before);
        return log.contains(QStringLiteral("cancelRequested=true outcome=cancelled"))
            || log.contains(QStringLiteral("Recording cancelled and discarded"));
    }, 5000)) << app.logSince(before).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before)) << app.logSince(before).toStdString();
    expectTargetInFront("after the click on cancel");
    EXPECT_EQ(target.commandJson("dump").value(QStringLiteral("line")).toString(), QString());
    EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("delivery.start")));
    for (const QString &state : recordStates(app.appSupportFolder()))
        EXPECT_EQ(state, QStringLiteral("cancelled"));
    moveTo(QPoint(900, 150));
}

// A translation: a click on the mode label opens the language list (drawn with or
// without a compositor), a click on a language takes it and closes the list.
void HUDPointer::translationTargetPickedByClick(const QString &label)
{
    const qsizetype before = app.logSize();
    startTranslation();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), 10000, before))
        << app.logSince(before).toStdString();
    const QRect dropdown = extents(QStringLiteral("翻译为：*"));
    ASSERT_FALSE(dropdown.isEmpty());
    clickAt(dropdown.center());
    const QRect japanese = extents(QStringLiteral("日本語"), 5);
    ASSERT_FALSE(japanese.isEmpty()) << "the language list did not open";
    QImage open;
    waitUntil([&] {
        open = grab(label + QStringLiteral("-translate-picker"));
        return darkShare(open, japanese) > 0.6;
    }, 8000);
    EXPECT_GT(darkShare(open, japanese), 0.6) << "the language list is not drawn";
    expectTargetInFront("after the click on the mode label");

    clickAt(japanese.center(), false);
    EXPECT_FALSE(extents(QStringLiteral("*日本語*"), 5).isEmpty()) << "the label does not name the chosen language";
    EXPECT_TRUE(extents(QStringLiteral("日本語"), 1).isEmpty()) << "the list stayed open";
    expectTargetInFront("after the click on a language");

    // Ended with cancel, by click as well: nothing is translated into the field.
    clickAt(extents(QStringLiteral("取消录音")).center());
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before)) << app.logSince(before).toStdString();
    EXPECT_EQ(target.commandJson("dump").value(QStringLiteral("line")).toString(), QString());
    expectTargetInFront("after the translation was cancelled");
    moveTo(QPoint(900, 150));
}

TEST_F(HUDPointer, ControlsWorkByPointerWithoutACompositingManager)
{
    launch();
    startWindows();
    cancelledByClick(QStringLiteral("hud-pointer-nocm"), [this] { startDictation(); });
    cancelledByClick(QStringLiteral("hud-pointer-nocm-ask"), [this] { startAskAnything(); });
    translationTargetPickedByClick(QStringLiteral("hud-pointer-nocm"));
}

TEST_F(HUDPointer, ControlsWorkByPointerWithACompositingManager)
{
    BRINTOVALE_REQUIRE_SERVICE("xcompmgr", !QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty());
    startCompositor();
    launch();
    startWindows();
    cancelledByClick(QStringLiteral("hud-pointer-cm"), [this] { startDictation(); });
    translationTargetPickedByClick(QStringLiteral("hud-pointer-cm"));
}


// The top form (in the agent island) and the side islands: their cancel takes the
// click too.
TEST_F(HUDPointer, AtTheTopAndAtTheSidesTheCancelControlTakesTheClick)
{
    for (const char *position : {"顶部", "右侧", "左侧"}) {
        SCOPED_TRACE(position);
        launch(position);
        if (!beneath.pid())
            startWindows();
        else
            focusTarget();
        const qsizetype before = app.logSize();
        startDictation();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), 10000, before));
        const QRect cancel = extents(QStringLiteral("取消录音"));
        ASSERT_FALSE(cancel.isEmpty());
        // The form has come in: it is drawn, black, around its hidden cancel.
        EXPECT_TRUE(waitUntil([&] {
            return darkShare(grab(QStringLiteral("hud-pointer-nocm-") + QString::fromUtf8(position)
                                  + QStringLiteral("-recording")),
                             cancel) > 0.6;
        }, 8000)) << "the HUD is not drawn";
        clickAt(cancel.center(), std::strcmp(position, "顶部") != 0);
        EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before))
            << app.logSince(before).toStdString();
        EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("delivery.start")));
        expectTargetInFront("after the click on cancel");
        moveTo(QPoint(900, 150));
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(8000), 0);
    }
}

// The side islands' hover label, beside the control the pointer rests on, drawn whole
// on the screen: one dark box, towards the screen's middle, with the words inside it
// from end to end. Left and right, without and with a compositing manager, in Chinese
// and in English.
TEST_F(HUDPointer, AtTheSidesTheHoverLabelIsDrawnWhole)
{
    const bool withCompositor = !QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty();
    for (const bool composited : {false, true}) {
        if (composited && !withCompositor) {
            std::printf("xcompmgr is not installed: the composited case is left out\n");
            continue;
        }
        if (composited)
            startCompositor();
        for (const char *position : {"右侧", "左侧"})
            for (const char *language : {"zh", "en"}) {
                const QString label = QStringLiteral("hud-side-label-%1-%2-%3")
                                          .arg(composited ? QStringLiteral("cm") : QStringLiteral("nocm"),
                                               QString::fromUtf8(position) == QStringLiteral("右侧") ? QStringLiteral("right")
                                                                                                   : QStringLiteral("left"),
                                               QString::fromLatin1(language));
                SCOPED_TRACE(label.toStdString());
                launch(position, {{QStringLiteral("com.brintovale.appLanguage"),
                                   QJsonObject{{"type", "string"}, {"value", language}}}});
                if (!beneath.pid())
                    startWindows();
                else
                    focusTarget();
                const qsizetype before = app.logSize();
                startDictation();
                ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), 10000, before));
                const QString name = std::strcmp(language, "en") == 0 ? QStringLiteral("Cancel recording")
                                                                      : QStringLiteral("取消录音");
                // Where the control rests once the island has come in.
                QRect cancel;
                waitUntil([&] {
                    const QRect now = extents(name);
                    const bool still = !now.isEmpty() && now == cancel;
                    cancel = now;
                    return still;
                }, 8000);
                ASSERT_FALSE(cancel.isEmpty());
                const bool right = cancel.center().x() > 640;
                const qsizetype hovering = app.logSize();
                moveTo(cancel.center());
                EXPECT_TRUE(app.waitForLog(QStringLiteral(", true) — before:"), 8000, hovering)) << "the HUD saw no pointer come";
                // The label's row, from the control towards the screen's middle: past the
                // island's black and the gap beside it, one dark box (dark above its
                // words) with the words' light inside it near both its ends.
                const int y = cancel.center().y();
                struct Run { int from = -1, to = -1, firstWord = -1, lastWord = -1; };
                const auto measure = [&](const QImage &shot) {
                    Run run;
                    const int step = right ? -1 : 1;
                    const auto dark = [&](int x) { return QColor(shot.pixel(x, y - 8)).lightness() < 60; };
                    const auto inside = [&](int x) { return x >= 0 && x < shot.width(); };
                    int x = right ? cancel.left() : cancel.right();
                    while (inside(x) && dark(x))
                        x += step; // the island
                    for (int gap = 0; gap < 20 && inside(x) && !dark(x); ++gap)
                        x += step;
                    for (; inside(x) && dark(x); x += step) {
                        const int distance = std::abs(x - cancel.center().x());
                        if (run.from < 0)
                            run.from = distance;
                        run.to = distance;
                        bool word = false;
                        for (int dy = -5; dy <= 5; ++dy)
                            word = word || QColor(shot.pixel(x, y + dy)).lightness() > 150;
                        if (word) {
                            if (run.firstWord < 0)
                                run.firstWord = distance;
                            run.lastWord = distance;
                        }
                    }
                    return run;
                };
                // The words of the label the control names, at the label's size (10 px).
                const int minWords = std::strcmp(language, "en") == 0 ? 60 : 35;
                QImage shot;
                Run run;
                waitUntil([&] {
                    shot = grab(label);
                    run = measure(shot);
                    return run.lastWord >= 0 && run.lastWord - run.firstWord >= minWords && run.to - run.lastWord <= 12
                        && run.firstWord - run.from <= 12;
                }, 8000);
                EXPECT_GE(run.lastWord - run.firstWord, minWords)
                    << "the label's words span " << run.firstWord << " to " << run.lastWord
                    << " px from the control at " << cancel.x() << "," << cancel.y();
                EXPECT_LE(run.to - run.lastWord, 12) << "the label's box runs on past its words to " << run.to;
                EXPECT_LE(run.firstWord - run.from, 12) << "the label's box starts at " << run.from
                                                        << " px, before its words at " << run.firstWord;
                moveTo(QPoint(640, 150));
                app.sendSignal(SIGTERM);
                EXPECT_EQ(app.waitForExit(8000), 0);
            }
    }
}

// A translation whose language-model provider takes the request and never answers:
// while the capsule says so, the pointer resting on it reveals the processing cancel,
// and a click there ends the run at once, with nothing pasted and the target still
// in front. Without and with a compositing manager.
TEST_F(HUDPointer, ASilentProvidersRunEndsAtOnceByAClickOnTheCapsulesCancel)
{
    FakeChatCompletions provider;
    provider.setBehaviour(FakeChatCompletions::Behaviour::silent);
    SecretServiceCredentialStore keyring;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    ASSERT_TRUE(keyring.write(id, provider.apiKey()).ok()) << "the keyring takes no key";
    const QByteArray providers =
        QJsonDocument(QJsonArray{QJsonObject{{"id", id}, {"name", "Stand-in"}, {"providerType", "openaiCompatible"},
                                             {"baseURL", provider.baseUrl()}, {"apiKey", ""}, {"model", "stand-in-1"},
                                             {"isEnabled", true}}})
            .toJson(QJsonDocument::Compact);
    auto entry = [](const char *type, const QJsonValue &value) { return QJsonObject{{"type", type}, {"value", value}}; };
    const QJsonObject preferences{
        {"com.brintovale.customAIProviders", entry("data", QString::fromLatin1(providers.toBase64()))},
        {"com.brintovale.activeCustomProviderID", entry("string", id)},
    };
    const bool withCompositor = !QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty();
    for (const bool composited : {false, true}) {
        if (composited && !withCompositor) {
            std::printf("xcompmgr is not installed: the composited case is left out\n");
            break;
        }
        SCOPED_TRACE(composited ? "with a compositing manager" : "without a compositing manager");
        const QString label = composited ? QStringLiteral("hud-pointer-cm") : QStringLiteral("hud-pointer-nocm");
        if (composited) {
            app.sendSignal(SIGTERM);
            EXPECT_EQ(app.waitForExit(8000), 0);
            ASSERT_NO_FATAL_FAILURE(startCompositor());
        }
        ASSERT_NO_FATAL_FAILURE(launch(nullptr, preferences));
        if (!beneath.pid())
            ASSERT_NO_FATAL_FAILURE(startWindows());
        else
            ASSERT_NO_FATAL_FAILURE(focusTarget());

        const qsizetype before = app.logSize();
        const int asked = provider.completionRequests();
        startTranslation();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before))
            << app.logSince(before).toStdString();
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech().empty());
        pulse->play(speech());
        ASSERT_TRUE(waitUntil([&] { return pulse->drained(); }, 20000));
        ASSERT_NO_FATAL_FAILURE(trailingPause());
        keys->tap("Control_R");
        ASSERT_TRUE(waitUntil([&] { return provider.completionRequests() > asked; }, 40000))
            << "the provider was never asked\n" << app.logSince(before).toStdString();
        const QString hint = QStringLiteral("服务商未回应，仍在等待…");
        ASSERT_TRUE(app.waitForLog(QStringLiteral("show(state: transcribing(\"") + hint, 8000, before))
            << app.logSince(before).toStdString();
        // Where the cancel is once the capsule has widened for the note.
        QRect cancel;
        ASSERT_TRUE(waitUntil([&] {
            const QRect was = cancel;
            cancel = extents(QStringLiteral("取消处理"));
            return !cancel.isEmpty() && cancel == was;
        }, 10000)) << "the capsule has no processing cancel, or it does not come to rest";
        const QImage resting = grab(label + QStringLiteral("-silent-provider"));
        // The note's spinner turns under the resting cancel: its grey arc is no face.
        EXPECT_LT(facePixels(resting, cancel), 100) << "the cancel shows before the pointer comes";

        moveTo(QPoint(cancel.center().x() + 40, cancel.center().y()));
        QImage hovered;
        waitUntil([&] {
            hovered = grab(label + QStringLiteral("-silent-provider-hovered"));
            return facePixels(hovered, cancel) > 150;
        }, 8000);
        EXPECT_GT(facePixels(hovered, cancel), 150) << "hover reveals no processing cancel";

        // The pointer already rests on the capsule: the cancel takes the click as it comes.
        const qsizetype clicking = app.logSize();
        clickAt(cancel.center(), false);
        // At once, not when the provider's wait runs out.
        EXPECT_TRUE(app.waitForLog(QStringLiteral("show(state: cancelled"), 5000, clicking))
            << app.logSince(clicking).toStdString();
        EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, clicking));
        expectTargetInFront("after the click on the processing cancel");
        // The run is over: nothing can paste after it.
        EXPECT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), 10000, clicking));
        EXPECT_EQ(target.commandJson("dump").value(QStringLiteral("line")).toString(), QString()) << "the cancelled run pasted";
        EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("delivery.start")));
        moveTo(QPoint(900, 150));
    }
}

// Dictations with the application's own main window beneath the HUD, where a click
// that went through would give it the keyboard: the pointer clicks the capsule between
// its controls (bottom), double-clicks finish (the second click meets the capsule
// turning to processing) and clicks the outcome it shows. The field keeps the keyboard all along
// and every text lands in it, in turn in a Qt and in a GTK 3 window.
void HUDPointer::finishedByClicks(const std::vector<Field> &fields, int rounds, bool revealsOnHover)
{
    auto expectFieldActive = [&](const Field &field, const char *when) {
        EXPECT_EQ(activePID(), field.app->pid()) << when << " (the application is " << app.pid() << ")";
        EXPECT_EQ(field.app->commandJson("dump").value(QStringLiteral("focus")).toString(), QLatin1String(field.name))
            << when;
    };
    int landed = 0;
    for (int round = 0; round < rounds; ++round) {
        const Field &field = fields[size_t(round) % fields.size()];
        SCOPED_TRACE(testing::Message() << "round " << round << " into a " << field.kind << " field");
        field.app->command("set " + field.name + " ");
        ASSERT_NO_FATAL_FAILURE(focusField(*field.app, field.name));
        const qsizetype before = app.logSize();
        startDictation();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before))
            << app.logSince(before).toStdString();
        // Where the controls rest once the HUD has grown in.
        QRect cancel, finish;
        ASSERT_TRUE(waitUntil([&] {
            const QRect c = extents(QStringLiteral("取消录音")), f = extents(QStringLiteral("结束录音"));
            const bool still = !f.isEmpty() && c == cancel && f == finish;
            cancel = c;
            finish = f;
            return still;
        }, 15000)) << "the controls do not come to rest";
        const QPoint between((cancel.right() + finish.left()) / 2, finish.center().y());
        pulse->play(speech());
        // The capsule reveals its controls to the pointer resting on it, and a click
        // between them does nothing. (The top form's two controls sit side by side.)
        if (revealsOnHover) {
            clickAt(between, false);
            EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] setHovered(\"capsule\", true)"), 8000, before));
        }
        ASSERT_TRUE(waitUntil([&] { return pulse->drained(); }, 20000));
        ASSERT_NO_FATAL_FAILURE(trailingPause());
        expectFieldActive(field, revealsOnHover ? "after a click on the capsule" : "while recording");
        EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("[HUD-CT] hide()")))
            << "a click between the controls ended the recording";
        // A double click on finish: its second click meets the capsule turning to processing.
        moveTo(finish.center());
        xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                 QStringLiteral("80"), QStringLiteral("1")});
        const bool pasted = waitUntil([&] {
            return field.app->commandJson("dump").value(QLatin1String(field.name)).toString() == kTranscript;
        }, 40000);
        EXPECT_TRUE(pasted) << app.logSince(before).toStdString();
        landed += pasted ? 1 : 0;
        EXPECT_TRUE(app.waitForLog(QStringLiteral("reason=confirmed"), 10000, before));
        // And a click on the outcome the capsule shows.
        ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: success"), 10000, before));
        xdotool({QStringLiteral("mousemove"), QString::number(between.x()), QString::number(between.y()),
                 QStringLiteral("click"), QStringLiteral("1")});
        // The outcome hides long after the window manager has acted on that click.
        EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 15000, before));
        expectFieldActive(field, "after the text landed");
        EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("show(state: error")))
            << app.logSince(before).toStdString();
        moveTo(QPoint(900, 150));
    }
    EXPECT_EQ(landed, rounds);
}

// A run cancelled by a click, the application's main window beneath: the capsule turns
// to its narrower outcome, and a click where finish was drawn (now beside the capsule,
// above the pointer zone) stays on the HUD; the field keeps the keyboard.
void HUDPointer::clickWhereFinishWasAfterACancel(const Field &field)
{
    ASSERT_NO_FATAL_FAILURE(focusField(*field.app, field.name));
    const qsizetype before = app.logSize();
    startDictation();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), 10000, before));
    const QRect cancel = extents(QStringLiteral("取消录音"));
    const QRect finish = extents(QStringLiteral("结束录音"));
    ASSERT_FALSE(finish.isEmpty());
    // On the capsule's right end, a few pixels from its top: drawn now, beside the
    // capsule once it is narrower.
    const QPoint place(finish.right() - 6, finish.top() + 3);
    const QRect spot(place - QPoint(1, 1), QSize(3, 3));
    const QRect inside(cancel.right() + 2, cancel.top() + 4, finish.left() - cancel.right() - 4, cancel.height() - 8);
    ASSERT_TRUE(waitUntil([&] {
        const QImage shot = grab(QStringLiteral("hud-pointer-before-cancel"));
        return darkShare(shot, inside) > 0.6 && darkShare(shot, spot) > 0.9;
    }, 8000)) << "the capsule is not drawn there";
    clickAt(QPoint((cancel.right() + finish.left()) / 2, cancel.center().y()));
    clickAt(cancel.center(), false);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: cancelled"), 8000, before));
    ASSERT_TRUE(waitUntil([&] { return darkShare(grab(QStringLiteral("hud-pointer-cancelled")), spot) < 0.1; }, 8000))
        << "the cancelled capsule is not narrower";
    xdotool({QStringLiteral("mousemove"), QString::number(place.x()), QString::number(place.y()), QStringLiteral("click"),
             QStringLiteral("1")});
    // The outcome hides long after the window manager has acted on that click.
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before));
    EXPECT_EQ(activePID(), field.app->pid()) << "a click where finish was reached the window beneath";
    EXPECT_EQ(field.app->commandJson("dump").value(QStringLiteral("focus")).toString(), QLatin1String(field.name));
    moveTo(QPoint(900, 150));
}

// The fields of the finishing rounds, in a Qt window and a GTK 3 one, away from the HUD.
std::vector<Field> HUDPointer::startFields()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    if (!target.pid()) {
        EXPECT_TRUE(target.start(buildPath(DELIVERY_TARGET_APP), {}, env, QProcess::SeparateChannels));
        xdotool({QStringLiteral("windowmove"), windowOf(target.pid()), QStringLiteral("40"), QStringLiteral("60")});
    }
    if (!gtk.pid()) {
        EXPECT_TRUE(gtk.start(QStringLiteral("/usr/bin/python3"),
                              {sourceDir() + QStringLiteral("/tests/Support/TargetApps/gtk_fields.py")}, env,
                              QProcess::SeparateChannels))
            << "the GTK window did not start";
        xdotool({QStringLiteral("windowmove"), windowOf(gtk.pid()), QStringLiteral("800"), QStringLiteral("300")});
    }
    return {{&target, "line", "Qt"}, {&gtk, "entry", "GTK 3"}};
}

// Ten rounds without a compositing manager, three with one.
TEST_F(HUDPointer, ADictationFinishedByClicksOnTheCapsuleLandsInTheTargetEveryTime)
{
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech().empty());
    const bool withCompositor = !QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty();
    for (const bool composited : {false, true}) {
        if (composited && !withCompositor) {
            std::printf("xcompmgr is not installed: the composited case is left out\n");
            break;
        }
        SCOPED_TRACE(composited ? "with a compositing manager" : "without a compositing manager");
        if (composited) {
            app.sendSignal(SIGTERM);
            EXPECT_EQ(app.waitForExit(8000), 0);
            ASSERT_NO_FATAL_FAILURE(startCompositor());
        }
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_NO_FATAL_FAILURE(mainWindowBeneathTheHUD());
        const std::vector<Field> fields = startFields();
        ASSERT_NO_FATAL_FAILURE(finishedByClicks(fields, composited ? 3 : 10, true));
        ASSERT_NO_FATAL_FAILURE(clickWhereFinishWasAfterACancel(fields.back()));
    }
}

// The same at the top, where the HUD is drawn in the island beside the notch; the
// island outlives the HUD at quit, and its form reads nothing that went first.
TEST_F(HUDPointer, ADictationFinishedByClicksOnTheTopFormLandsInTheTarget)
{
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech().empty());
    const bool withCompositor = !QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty();
    for (const bool composited : {false, true}) {
        if (composited && !withCompositor) {
            std::printf("xcompmgr is not installed: the composited case is left out\n");
            break;
        }
        SCOPED_TRACE(composited ? "with a compositing manager" : "without a compositing manager");
        if (composited) {
            ASSERT_NO_FATAL_FAILURE(startCompositor());
        }
        ASSERT_NO_FATAL_FAILURE(launch("顶部"));
        ASSERT_NO_FATAL_FAILURE(mainWindowBeneathTheHUD());
        const std::vector<Field> fields = startFields();
        ASSERT_NO_FATAL_FAILURE(finishedByClicks(fields, 2, false));
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(8000), 0);
        const QString errors = QString::fromUtf8(app.standardError());
        EXPECT_FALSE(errors.contains(QStringLiteral("TypeError"))) << errors.toStdString();
    }
}

// Finish clicked as the recording starts, before the microphone (one that wakes from
// suspension and gives nothing for its first two seconds) has delivered anything: a
// recording too short to recognise, shown as nothing recognised, not as a microphone
// fault; nothing is pasted and the field keeps the keyboard.
TEST_F(HUDPointer, FinishClickedBeforeAnyAudioCameEndsAsNothingRecognised)
{
    PrivatePulseAudio waking;
    BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)",
                               waking.start(makeTempDir(QStringLiteral("pulse-waking")),
                                            PrivatePulseAudio::Microphone::suspendingMonitor));
    ASSERT_NO_FATAL_FAILURE(launch(nullptr, {}, &waking));
    ASSERT_NO_FATAL_FAILURE(mainWindowBeneathTheHUD());
    const std::vector<Field> fields = startFields();
    const Field &field = fields.front();
    ASSERT_TRUE(waitUntil([&] { return waking.inputSuspended(); }, 15000)) << "the microphone is not asleep";
    ASSERT_NO_FATAL_FAILURE(focusField(*field.app, field.name));
    // The hand already rests where finish comes, at the right end of the capsule
    // centred at the bottom of the 1280 x 800 screen.
    const QPoint finishPlace(640 + 50 - 14, 800 - 22 - 58 - 14);
    moveTo(finishPlace);
    const qsizetype before = app.logSize();
    startDictation();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] setHovered(\"capsule\", true)"), 10000, before))
        << app.logSince(before).toStdString();
    click();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: emptyResult"), 15000, before))
        << app.logSince(before).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), 10000, before));
    const QString log = app.logSince(before);
    EXPECT_TRUE(log.contains(QStringLiteral("stopped before its input's first buffer"))) << "audio came before the click";
    EXPECT_FALSE(log.contains(QStringLiteral("show(state: error"))) << log.toStdString();
    EXPECT_EQ(field.app->commandJson("dump").value(QLatin1String(field.name)).toString(), QString());
    EXPECT_EQ(activePID(), field.app->pid());
    grab(QStringLiteral("hud-pointer-finish-before-audio"));
    moveTo(QPoint(900, 150));
}

// Clicks a pixel or three around the recording capsule's top edge and its rounded
// corners (where no control answers) while a window lies beneath: one on what the
// capsule draws stays on it, one beside it reaches the window beneath; so does one
// on its faint shadow. Within the HUD's pointer zone, which holds its clicks as a
// whole (160 x 80 at the bottom centre of the 520 x 270 panel, 22 above the screen's
// bottom edge), none goes through. Without and with a compositing manager.
TEST_F(HUDPointer, TheCapsuleTakesTheClicksOnWhatItDrawsAndNoneBesideIt)
{
    const bool withCompositor = !QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty();
    const QRect zone(640 - 80, 800 - 22 - 80, 160, 80);
    auto presses = [&] { return beneath.commandJson("dump").value(QStringLiteral("presses")).toInt(); };
    for (const bool composited : {false, true}) {
        if (composited && !withCompositor) {
            std::printf("xcompmgr is not installed: the composited case is left out\n");
            break;
        }
        SCOPED_TRACE(composited ? "with a compositing manager" : "without a compositing manager");
        const QString label = composited ? QStringLiteral("hud-pointer-cm") : QStringLiteral("hud-pointer-nocm");
        if (composited) {
            app.sendSignal(SIGTERM);
            EXPECT_EQ(app.waitForExit(8000), 0);
            ASSERT_NO_FATAL_FAILURE(startCompositor());
        }
        ASSERT_NO_FATAL_FAILURE(launch());
        if (!beneath.pid()) {
            ASSERT_NO_FATAL_FAILURE(startWindows());
        } else {
            // Over the main window of the application started again.
            ASSERT_NO_FATAL_FAILURE(focusField(beneath, "line"));
            ASSERT_NO_FATAL_FAILURE(focusTarget());
        }
        // The pointer away: the capsule rests with its controls hidden.
        moveTo(QPoint(900, 150));
        const qsizetype before = app.logSize();
        startDictation();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), 10000, before));
        // The capsule at rest (it grows in as it comes): its controls stay where they
        // are, and its drawn left end is where its cancel says.
        QRect cancel, finish;
        QPoint between;
        QImage shot;
        int top = 0, left = 0;
        auto lightness = [&](const QPoint &p) { return QColor(shot.pixel(p)).lightness(); };
        ASSERT_TRUE(waitUntil([&] {
            const QRect c = extents(QStringLiteral("取消录音")), f = extents(QStringLiteral("结束录音"));
            const bool still = !c.isEmpty() && c == cancel && f == finish;
            cancel = c;
            finish = f;
            if (!still)
                return false;
            between = QPoint((cancel.right() + finish.left()) / 2, cancel.center().y());
            shot = grab(label + QStringLiteral("-edges"));
            const QRect inside(cancel.right() + 2, cancel.top() + 4, finish.left() - cancel.right() - 4, cancel.height() - 8);
            if (darkShare(shot, inside) <= 0.6)
                return false;
            // The top edge and the left end, as drawn (the end on a row clear of the
            // level bars' dots along the middle).
            top = between.y();
            left = between.x();
            while (top > between.y() - 40 && lightness(QPoint(between.x(), top - 1)) < 120)
                --top;
            while (left > between.x() - 100 && lightness(QPoint(left - 1, top + 10)) < 120)
                --left;
            return std::abs(left - (cancel.left() - 2)) <= 1;
        }, 15000)) << "the capsule does not come to rest";
        std::vector<QPoint> probes;
        for (int dy = -3; dy <= 2; ++dy)
            probes.push_back({between.x(), top + dy});
        for (int k = 1; k <= 3; ++k)
            probes.push_back({left + k, top + k});
        probes.push_back({left + 14, top}); // above the cancel button, on the straight edge
        probes.push_back({left - 2, between.y()});
        int tried = 0;
        for (const QPoint &p : probes) {
            const int l = lightness(p);
            // A pixel the edge only partly covers tells neither way; one of a control
            // would act on the click (the light corners of their squares must not).
            if ((l >= 80 && l <= 160) || (l < 80 && (cancel.contains(p) || finish.contains(p))))
                continue;
            const bool held = l < 80 || zone.contains(p);
            SCOPED_TRACE(testing::Message() << "at " << p.x() << "," << p.y() << " (lightness " << l << ")");
            const int was = presses();
            xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()), QStringLiteral("click"),
                     QStringLiteral("1")});
            // A click on the window beneath, far from the HUD, comes after it in the
            // window's own order: once it is counted, so is the probe, if it got through.
            xdotool({QStringLiteral("mousemove"), QStringLiteral("200"), QStringLiteral("600"), QStringLiteral("click"),
                     QStringLiteral("1")});
            ASSERT_TRUE(waitUntil([&] { return presses() > was; }, 8000)) << "the window beneath counts no clicks";
            const bool through = presses() - was == 2;
            EXPECT_NE(through, held) << (held ? "a click on the capsule went through" : "a click beside the capsule stayed on it");
            std::printf("%s: %d,%d lightness %d: %s\n", composited ? "composited" : "plain", p.x(), p.y(), l,
                        through ? "through" : "held");
            ++tried;
        }
        EXPECT_GE(tried, 8);
        EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("[HUD-CT] hide()"))) << "a probe ended the recording";
        ASSERT_NO_FATAL_FAILURE(focusTarget());
        clickAt(cancel.center());
        EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, before));
        moveTo(QPoint(900, 150));
    }
}
