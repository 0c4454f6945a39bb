// The real application on a headless KWin (the session: KdeSession.h): the
// recording HUD and the answer window on the compositor's layer shell, as KWin's
// own screenshots show them, clicked with KWin's pointer, while the field dictated
// into keeps the keyboard.
#include "tests/WaylandEndToEnd/KdeSession.h"

#include <QImage>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Pixels that differ between two screenshots inside a box (any channel by more
// than a shade), and the box around them.
struct Change {
    int pixels = 0;
    QRect bounds;
};

Change changeIn(const QImage &before, const QImage &after, const QRect &box)
{
    Change c;
    const QRect area = box & before.rect() & after.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb a = before.pixel(x, y), b = after.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 24 || std::abs(qGreen(a) - qGreen(b)) > 24 || std::abs(qBlue(a) - qBlue(b)) > 24) {
                ++c.pixels;
                c.bounds |= QRect(x, y, 1, 1);
            }
        }
    return c;
}

struct KdeHud : KdeEndToEnd {
    // A returning user who allowed the paste keys and put the HUD at this edge.
    void launchWithHudAt(const char *position)
    {
        ASSERT_NO_FATAL_FAILURE(start(QStringLiteral(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},
                        "com.brintovale.remoteDesktopAllowedBefore": {"type": "bool", "value": true},
                        "com.brintovale.hudPosition": {"type": "string", "value": "%1"}})")
                                          .arg(QString::fromUtf8(position))
                                          .toUtf8()));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("overlayLayer=yes"), kStateMs)) << app.logText().toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("remote desktop portal consent at start granted=true"), kStateMs))
            << app.logText().toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered"), kStateMs)) << app.logText().toStdString();
    }

    QImage screen(const QString &name)
    {
        const QString path = grab(name);
        return path.isEmpty() ? QImage() : QImage(path).convertToFormat(QImage::Format_RGB32);
    }

    // The screen as it comes to differ from `before` inside `box` (the HUD drawn there).
    Change waitForChange(const QImage &before, const QRect &box, int pixels, const QString &name, QImage *shot)
    {
        Change c;
        waitUntil([&] {
            *shot = screen(name);
            c = shot->isNull() ? Change{} : changeIn(before, *shot, box);
            return c.pixels >= pixels;
        }, kStateMs);
        return c;
    }

    bool pointer(const char *verb, const QPoint &at)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(buildPath(KWIN_FAKE_POINTER), {QString::fromLatin1(verb), QString::number(at.x()), QString::number(at.y())});
        return p.waitForFinished(20000) && p.exitCode() == 0;
    }

    bool fieldHasKeyboard(const char *field)
    {
        const QJsonObject dump = target.commandJson("dump");
        return dump.value(QStringLiteral("active")).toBool() && dump.value(QStringLiteral("focus")).toString() == QLatin1String(field);
    }
};

} // namespace

// The HUD at the bottom edge (the default) of the 1280x800 workspace, in the
// middle, on the overlay layer while the recording runs: the GTK entry keeps the
// keyboard, the capsule's finish button clicked with the pointer ends the
// recording and the text lands in the entry; nothing shows at the top edge.
TEST_F(KdeHud, TheCapsuleShowsAtTheBottomWhileRecordingItsFinishButtonStopsAndTheEntryKeepsTheKeyboard)
{
    ASSERT_NO_FATAL_FAILURE(launchWithHudAt("底部"));
    startTarget("entry");
    // The pointer away from where the HUD comes, so that it shows its resting face.
    ASSERT_TRUE(pointer("move", {1270, 10}));
    const QImage before = screen(QStringLiteral("hud-bottom-before"));
    ASSERT_FALSE(before.isNull()) << "KWin gave no screenshot";

    const qsizetype started = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, started)) << app.logSince(started).toStdString();
    speak();
    QImage shown;
    const Change capsule = waitForChange(before, QRect(480, 600, 320, 200), 300, QStringLiteral("hud-bottom-recording"), &shown);
    ASSERT_GE(capsule.pixels, 300) << "no HUD at the bottom edge\n" << app.logSince(started).toStdString();
    // The capsule (100 x 28) in the middle, 80 points above the edge as the panel lays it out.
    EXPECT_NEAR(capsule.bounds.center().x(), 640, 12) << capsule.bounds.x() << "," << capsule.bounds.y();
    EXPECT_NEAR(capsule.bounds.bottom(), 800 - 22 - 58, 14) << capsule.bounds.x() << "," << capsule.bounds.y();
    EXPECT_LE(capsule.bounds.width(), 130);
    EXPECT_LT(changeIn(before, shown, QRect(480, 0, 320, 200)).pixels, 20) << "something showed at the top edge";
    EXPECT_TRUE(fieldHasKeyboard("entry")) << "the HUD took the keyboard";

    // Onto the capsule: its controls come up under the pointer; then the finish
    // button at its right end, clicked.
    const QPoint finish(capsule.bounds.right() - 13, capsule.bounds.center().y());
    const qsizetype hovered = app.logSize();
    ASSERT_TRUE(pointer("move", finish));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("setHovered(\"capsule\", true)"), kStateMs, hovered)) << app.logSince(hovered).toStdString();
    // The button's face fades in where the level bars' quiet end was.
    QImage revealed;
    const Change face = waitForChange(shown, QRect(finish - QPoint(10, 10), QSize(21, 21)), 25, QStringLiteral("hud-bottom-hovered"), &revealed);
    EXPECT_GE(face.pixels, 25) << "the capsule's controls did not come up under the pointer";
    ASSERT_TRUE(pointer("click", finish));
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kKdeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(started).toStdString();
    EXPECT_TRUE(app.logSince(started).contains(QStringLiteral("DictationCaptureSession finished")));
    EXPECT_TRUE(fieldHasKeyboard("entry"));
    // Once the outcome has shown, the HUD goes from the screen.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), kStateMs, started)) << app.logSince(started).toStdString();
    QImage after;
    EXPECT_TRUE(waitUntil([&] {
        after = screen(QStringLiteral("hud-bottom-after"));
        return !after.isNull() && changeIn(before, after, QRect(480, 600, 320, 200)).pixels < 20;
    }, kStateMs)) << "the HUD stayed on screen";
    EXPECT_EQ(quitWithSigterm(), 0);
}

// The side island at the left edge, in the middle of its height; the dictation
// command's stop pastes into the entry, which kept the keyboard all along.
TEST_F(KdeHud, TheSideIslandShowsAtTheLeftEdgeAndThePasteLandsInTheEntry)
{
    ASSERT_NO_FATAL_FAILURE(launchWithHudAt("左侧"));
    startTarget("entry");
    ASSERT_TRUE(pointer("move", {1270, 10}));
    const QImage before = screen(QStringLiteral("hud-left-before"));
    ASSERT_FALSE(before.isNull()) << "KWin gave no screenshot";
    const qsizetype started = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, started)) << app.logSince(started).toStdString();
    speak();
    QImage shown;
    // Black on KWin's black workspace: its glyphs and level dots are what shows.
    const Change island = waitForChange(before, QRect(0, 200, 120, 400), 40, QStringLiteral("hud-left-recording"), &shown);
    ASSERT_GE(island.pixels, 40) << "no HUD at the left edge\n" << app.logSince(started).toStdString();
    EXPECT_LE(island.bounds.right(), 36) << island.bounds.x() << "," << island.bounds.y();
    EXPECT_NEAR(island.bounds.center().y(), 400, 30) << island.bounds.x() << "," << island.bounds.y();
    EXPECT_LT(changeIn(before, shown, QRect(1160, 200, 120, 400)).pixels, 20) << "something showed at the right edge";
    EXPECT_TRUE(fieldHasKeyboard("entry")) << "the HUD took the keyboard";
    shortcut("toggle");
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kKdeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(started).toStdString();
    EXPECT_TRUE(waitUntil([&] { return confirmedSince(started); }, kStateMs)) << app.logSince(started).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}

// An Ask Anything round ends in its answer window (here: that no language-model
// key is set), a panel in the middle of the screen that leaves the keyboard with
// the user's field: a key typed then lands in the entry, the next press of the
// assistant's key records at once, and the panel's close button works by pointer.
TEST_F(KdeHud, TheAnswerWindowLeavesTheKeyboardInTheFieldAndItsCloseButtonWorksByPointer)
{
    ASSERT_NO_FATAL_FAILURE(launchWithHudAt("底部"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("KDE shortcut service state=bound"), kStateMs)) << app.logText().toStdString();
    startTarget("entry");
    ASSERT_TRUE(pointer("move", {1270, 10}));
    const QImage before = screen(QStringLiteral("answer-before"));
    ASSERT_FALSE(before.isNull()) << "KWin gave no screenshot";
    auto holdAsk = [&](qsizetype from) {
        ASSERT_NO_FATAL_FAILURE(down({kKeyLeftMeta, kKeyLeftAlt, kKeySpace}));
        // Started while the keys are still held: the press found the field at once.
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, from)) << app.logSince(from).toStdString();
        speak();
        ASSERT_NO_FATAL_FAILURE(up({kKeyLeftMeta, kKeyLeftAlt, kKeySpace}));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: error"), kStateMs, from)) << app.logSince(from).toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, from)) << app.logSince(from).toStdString();
    };
    qsizetype round = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdAsk(round));
    // The panel (500 x 400) in the middle of the 1280 x 800 workspace.
    const QRect middle(390, 200, 500, 400);
    QImage shown;
    // Over the main window, whose face is much like its own: its text and rules are what differ.
    const Change panel = waitForChange(before, middle, 8000, QStringLiteral("answer-shown"), &shown);
    EXPECT_GE(panel.pixels, 8000) << "no answer window in the middle of the screen";
    EXPECT_TRUE(fieldHasKeyboard("entry")) << "the answer window took the keyboard";
    constexpr int kKeyA = 30;
    ASSERT_TRUE(keyEvent(kKeyA, true) && keyEvent(kKeyA, false));
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == QLatin1String("a"); }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString();

    round = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdAsk(round));
    const QString second = app.logSince(round);
    EXPECT_FALSE(second.contains(QStringLiteral("frontmost=nil"))) << second.toStdString();
    EXPECT_FALSE(second.contains(QStringLiteral("emptyResult"))) << second.toStdString();
    EXPECT_EQ(fieldText("entry"), QStringLiteral("a")); // an answer is shown, never pasted
    EXPECT_TRUE(fieldHasKeyboard("entry"));

    // Its close button, where the panel lays it out (left of the copy button, at the foot).
    const QPoint close = middle.topLeft() + QPoint(352, 370);
    ASSERT_TRUE(pointer("click", close));
    // Its foot, with the buttons, as the screen was before it came (KWin may restack
    // the windows beneath meanwhile).
    const QRect foot(middle.left(), middle.bottom() - 45, middle.width(), 40);
    ASSERT_GE(changeIn(before, shown, foot).pixels, 200) << "no buttons at the answer window's foot";
    QImage after;
    EXPECT_TRUE(waitUntil([&] {
        after = screen(QStringLiteral("answer-closed"));
        return !after.isNull() && changeIn(before, after, foot).pixels < 20;
    }, kStateMs)) << "the answer window stayed on screen";
    EXPECT_TRUE(fieldHasKeyboard("entry")) << "the click took the keyboard";
    EXPECT_EQ(quitWithSigterm(), 0);
}

// A full-screen window in front, where KWin keeps the HUD's panel below it: a
// sign at the top right corner says the recording runs, above the full-screen
// window; a click on it goes through, the entry keeps the keyboard, the text
// lands there at the stop and the sign goes.
TEST_F(KdeHud, AboveAFullScreenWindowASignSaysARecordingRunsAndTakesNoInput)
{
    ASSERT_NO_FATAL_FAILURE(launchWithHudAt("底部"));
    startTarget("entry");
    ASSERT_EQ(target.command("fullscreen").trimmed(), "ok");
    ASSERT_TRUE(waitUntil([&] { return target.commandJson("dump").value(QStringLiteral("fullscreen")).toBool(); }, kStateMs));
    ASSERT_TRUE(pointer("move", {10, 400}));
    // The full-screen window as KWin draws it: its plain face down to both bottom corners.
    QImage before;
    ASSERT_TRUE(waitUntil([&] {
        before = screen(QStringLiteral("fullscreen-before"));
        return !before.isNull() && before.pixel(1270, 790) == before.pixel(1270, 400) && before.pixel(10, 790) == before.pixel(1270, 790);
    }, kStateMs)) << "the window did not go full screen";
    ASSERT_TRUE(fieldHasKeyboard("entry"));

    const qsizetype started = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, started)) << app.logSince(started).toStdString();
    speak();
    const QRect corner(1280 - 200, 0, 200, 60);
    QImage shown;
    const Change sign = waitForChange(before, corner, 150, QStringLiteral("fullscreen-recording"), &shown);
    ASSERT_GE(sign.pixels, 150) << "no sign of the recording above the full-screen window\n" << app.logSince(started).toStdString();
    EXPECT_GE(sign.bounds.right(), 1280 - 20);
    EXPECT_LE(sign.bounds.top(), 20);
    EXPECT_TRUE(fieldHasKeyboard("entry")) << "the sign took the keyboard";
    // A click on it reaches the window beneath: the recording runs on, the entry keeps the keyboard.
    ASSERT_TRUE(pointer("click", sign.bounds.center()));
    ASSERT_TRUE(pointer("move", {10, 400}));
    EXPECT_TRUE(fieldHasKeyboard("entry")) << "the click on the sign took the keyboard";
    EXPECT_FALSE(app.logSince(started).contains(QStringLiteral("DictationCaptureSession finished")));

    shortcut("toggle");
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kKdeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(started).toStdString();
    QImage after;
    EXPECT_TRUE(waitUntil([&] {
        after = screen(QStringLiteral("fullscreen-after"));
        return !after.isNull() && changeIn(before, after, corner).pixels < 20;
    }, kStateMs)) << "the sign stayed on screen";
    EXPECT_EQ(quitWithSigterm(), 0);
}
