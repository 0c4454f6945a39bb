// The HUD on a real X server with and without a compositing manager: without one
// the panel is cut to the capsule or island it shows (no block over the desktop),
// an error's words show at the side positions too, and when a compositing manager
// starts the panel turns transparent again. Each state is compared with its reference.
#include "Services/Agents/AgentHookServer.h"
#include "Views/AgentIsland/AgentIslandPresentation.h"
#include "Views/AgentIsland/AgentProgressWindow.h"
#include "Views/AgentIsland/AgentSessionObservation.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/RecordingHUDModel.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "Views/HUD/RecordingHUDWindowRules.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/ScreenshotCompare.h"
#include "tests/Support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QMetaProperty>
#include <QPalette>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QRasterWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <optional>

// X11 last: its macros (Status, None, Bool) clash with Qt headers.
#include "tests/Support/PrivateDesktop.h"
#include <X11/Xlib.h>

using namespace brintovale;

namespace {

const QColor hudDesktopColour(0x3a, 0x6e, 0xa5);

class HUDDesktopBackdrop : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(QRect(QPoint(), size()), hudDesktopColour); }
};

bool compositorRuns()
{
    Display *d = qApp->nativeInterface<QNativeInterface::QX11Application>()->display();
    return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != 0;
}

// The whole panel the HUD lays its content out on; its window covers only part of it.
QImage grabPanelArea(const RecordingHUDWindow &hud)
{
    Display *d = qApp->nativeInterface<QNativeInterface::QX11Application>()->display();
    XSync(d, False);
    const QRect area = hud.panelFrame();
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

bool isDesktop(QRgb pixel) { return QColor(pixel) == hudDesktopColour; }

// The window shrinks to its content a settle time after the content last changed:
// returns once a settle time has passed with no change, its last shrink done.
void waitForTheFrameToSettle(const RecordingHUDWindow &hud)
{
    QQuickItem *root = hud.surface()->rootItem();
    ASSERT_TRUE(root);
    const QMetaProperty drawn = root->metaObject()->property(root->metaObject()->indexOfProperty("drawnRect"));
    ASSERT_TRUE(drawn.hasNotifySignal());
    QSignalSpy changes(root, drawn.notifySignal());
    QDeadlineTimer deadline(test::scaledMs(20000));
    do {
        changes.clear();
        test::waitPastTimersOf(RecordingHUDWindowRules::windowFrameSettleMs);
    } while (!changes.isEmpty() && !deadline.hasExpired());
}

// The outer run: the test once more, on a desktop of its own (Xvfb with openbox);
// nothing when no such desktop starts.
std::optional<::testing::AssertionResult> rerunOnAPrivateDesktop(int timeoutMs)
{
    test::PrivateDesktop desktop;
    if (!desktop.start())
        return std::nullopt;
    QProcessEnvironment env;
    env.insert(QStringLiteral("BRINTOVALE_TEST_DISPLAY"), desktop.display());
    env.insert(QStringLiteral("DISPLAY"), desktop.display());
    return test::rerunOnTestDisplay(timeoutMs, env);
}

} // namespace

TEST(RecordingHUDDesktop, isCutToItsContentWithoutACompositorAndTransparentWithOne)
{
    if (!test::isDisplayRun()) {
        BRINTOVALE_REQUIRE_SERVICE("xcompmgr", !QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty());
        const auto run = rerunOnAPrivateDesktop(90000);
        BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", run.has_value());
        ASSERT_TRUE(*run);
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_FALSE(compositorRuns());
    HUDDesktopBackdrop backdrop;
    backdrop.setGeometry(0, 0, 1280, 800);
    backdrop.show();
    ASSERT_TRUE(test::waitUntil([&] { return backdrop.isExposed(); }, 20000));

    HUDPosition position = HUDPosition::bottom;
    RecordingHUDEnvironment env = RecordingHUDEnvironment::live();
    env.hudPosition = [&] { return position; };
    env.appLanguage = [] { return QStringLiteral("zh"); };
    env.audioLevel = [] { return 0.35f; };
    env.pointer = [] { return QPointF(640, 10); }; // away from the HUD: nothing hovered
    env.reduceMotion = true;
    env.pointerPollMs = 0;
    RecordingHUDWindow hud(env);
    hud.onRetry = [] {};
    FloatingSurface *surface = hud.surface();
    EXPECT_TRUE(surface->drawsOpaqueFallback());

    const QString longError = QStringLiteral("转录失败：模型未加载，请在设置中下载语音模型后重试");
    struct Step {
        const char *name;
        HUDPosition position;
        HUDState state;
        QPoint inside; // a point of the panel the state draws on
    };
    const std::vector<Step> steps = {
        {"recording-bottom", HUDPosition::bottom, HUDState::recording(), QPoint(260, 270 - 58 - 16)},
        {"error-bottom", HUDPosition::bottom, HUDState::error(longError), QPoint(200, 270 - 58 - 10)},
        {"error-right", HUDPosition::right, HUDState::error(longError), QPoint(300, 135)},
        {"transcribing-right", HUDPosition::right, HUDState::transcribing(), QPoint(505, 135)},
    };
    const auto showAll = [&](const QString &prefix) {
        for (const Step &step : steps) {
            position = step.position;
            hud.processingSessionActive = step.state.kind() != HUDState::Kind::error;
            hud.show(step.state);
            const QString name = prefix + QString::fromUtf8(step.name);
            const QString reference = test::referenceDir("tests/Views/HUD") + QLatin1Char('/') + name + QStringLiteral(".png");
            // The entrance, resize, crossfade and cut land late on a loaded machine: look
            // until the state shows as it should (or the deadline), then judge the last look.
            // A reference still to be written is written from that last look only.
            QImage image;
            const auto landed = [&] {
                image = grabPanelArea(hud);
                // No block over the desktop: its corner shows what lies beneath; the
                // state's own shell is drawn.
                if (!isDesktop(image.pixel(4, 4)) || !isDesktop(image.pixel(image.width() / 2, 4))
                    || isDesktop(image.pixel(step.inside)))
                    return false;
                // Once a picture has differed, the others are judged as soon as they show.
                if (!QFile::exists(reference) || qEnvironmentVariableIntValue("BRINTOVALE_UPDATE_REFERENCES") == 1
                    || test::caseHasScreenshotDifferences())
                    return true;
                return test::looksLikeReference(image, test::referenceDir("tests/Views/HUD"), name);
            };
            test::waitUntil(landed, 10000);
            EXPECT_TRUE(isDesktop(image.pixel(4, 4))) << name.toStdString();
            EXPECT_TRUE(isDesktop(image.pixel(image.width() / 2, 4))) << name.toStdString();
            EXPECT_FALSE(isDesktop(image.pixel(step.inside))) << name.toStdString();
            EXPECT_TRUE(test::matchesReference(image, test::referenceDir("tests/Views/HUD"), name));
            hud.processingSessionActive = false;
            hud.hide(true);
        }
    };
    showAll(QStringLiteral("desktop-nocm-"));

    // A compositing manager starts while the application runs: the panel follows it.
    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), {});
    ASSERT_TRUE(compositor.waitForStarted(5000));
    ASSERT_TRUE(test::waitUntil([] { return compositorRuns(); }, 15000)) << "xcompmgr took no compositing selection";
    EXPECT_TRUE(test::waitUntil([&] { return !surface->drawsOpaqueFallback(); }, 15000));
    showAll(QStringLiteral("desktop-cm-"));

    // And when it ends, the panel is cut to its content again.
    compositor.terminate();
    compositor.waitForFinished(5000);
    EXPECT_TRUE(test::waitUntil([&] { return surface->drawsOpaqueFallback(); }, 15000));
}

// Every state at every position, with no compositing manager: nothing of the panel's
// fallback colour shows (it would be the block around the island that the cut
// failed to take away), the state draws, and at the top an error's words show too.
TEST(RecordingHUDDesktop, noStateAtAnyPositionShowsABlockWithoutACompositor)
{
    if (!test::isDisplayRun()) {
        const auto run = rerunOnAPrivateDesktop(120000);
        BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", run.has_value());
        ASSERT_TRUE(*run);
        return;
    }
    ASSERT_FALSE(compositorRuns());
    HUDDesktopBackdrop backdrop;
    backdrop.setGeometry(0, 0, 1280, 800);
    backdrop.show();
    ASSERT_TRUE(test::waitUntil([&] { return backdrop.isExposed(); }, 20000));

    // The top form lives in the agent island, as in the application.
    AgentHookServer server{std::make_unique<HookSocketListener>(QStringLiteral("/nonexistent/hud.sock"))};
    AgentSessionObservationStore store{server};
    AgentProgressWindowEnvironment islandEnv = AgentProgressWindowEnvironment::live();
    islandEnv.islandEnabled = [] { return true; };
    islandEnv.reduceMotion = true;
    AgentProgressWindow island(store, islandEnv);

    HUDPosition position = HUDPosition::bottom;
    DictationMode mode = DictationMode::dictate;
    RecordingHUDEnvironment env = RecordingHUDEnvironment::live();
    env.hudPosition = [&] { return position; };
    env.currentMode = [&] { return mode; };
    env.appLanguage = [] { return QStringLiteral("en"); };
    env.audioLevel = [] { return 0.35f; };
    env.pointer = [] { return QPointF(640, 400); }; // away from the HUD
    env.reduceMotion = true;
    env.pointerPollMs = 0;
    env.island = &island;
    RecordingHUDWindow hud(env);
    hud.setOwnerCancelAction([] {});
    const QColor fallback = QGuiApplication::palette().color(QPalette::Window);
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", test::makeTempDir(QStringLiteral("shots")));

    struct Shown {
        const char *name;
        HUDState state;
        DictationMode mode = DictationMode::dictate;
        bool retry = false;
    };
    const QString message = QStringLiteral("Transcription failed: the speech model is not loaded. Download it in Settings.");
    const std::vector<Shown> states = {
        {"preparing", HUDState::preparingRecording()},
        {"recording", HUDState::recording()},
        {"recording-translate", HUDState::recording(), DictationMode::translate},
        {"streaming", HUDState::streaming(QStringLiteral("hello there"))},
        {"transcribing", HUDState::transcribing()},
        {"success", HUDState::success(QStringLiteral("Pasted"), 12)},
        {"cancelled", HUDState::cancelled()},
        {"empty", HUDState::emptyResult()},
        {"error", HUDState::error(message)},
        {"error-retry", HUDState::error(message), DictationMode::dictate, true},
    };
    const std::vector<std::pair<const char *, HUDPosition>> positions = {
        {"bottom", HUDPosition::bottom}, {"left", HUDPosition::left}, {"right", HUDPosition::right}, {"top", HUDPosition::top}};
    for (const auto &[positionName, where] : positions) {
        for (const Shown &shown : states) {
            const std::string name = std::string(positionName) + "-" + shown.name;
            SCOPED_TRACE(name);
            position = where;
            mode = shown.mode;
            hud.onRetry = shown.retry ? std::function<void()>([] {}) : std::function<void()>();
            hud.processingSessionActive = shown.state.kind() != HUDState::Kind::error;
            hud.show(shown.state);
            waitForTheFrameToSettle(hud);
            const bool wordsBelow = where == HUDPosition::top && shown.state.kind() == HUDState::Kind::error;
            struct Seen {
                int block = 0, drawn = 0, drawnBelowIsland = 0;
            } seen;
            // On a loaded machine the cut can land after the settle: look until it
            // has (or the deadline), then judge what was seen last.
            const auto look = [&] {
                Display *d = qApp->nativeInterface<QNativeInterface::QX11Application>()->display();
                XSync(d, False);
                const QRect area = where == HUDPosition::top && island.surface() ? island.surface()->panel()->geometry()
                                                                                : hud.panelFrame();
                const QImage image = QGuiApplication::primaryScreen()
                                         ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                         .toImage()
                                         .convertToFormat(QImage::Format_RGB32);
                image.save(shots + QStringLiteral("/hud-nocm-") + QString::fromStdString(name) + QStringLiteral(".png"));
                // A block, or a seam along the shell's edge, borders the desktop; a light
                // pixel of the content inside its dark shell does not.
                const auto bordersDesktop = [&](int x, int y) {
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx)
                            if (image.valid(x + dx, y + dy) && isDesktop(image.pixel(x + dx, y + dy)))
                                return true;
                    return false;
                };
                seen = {};
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x) {
                        const QColor c = image.pixelColor(x, y);
                        if (std::abs(c.red() - fallback.red()) <= 3 && std::abs(c.green() - fallback.green()) <= 3
                            && std::abs(c.blue() - fallback.blue()) <= 3 && bordersDesktop(x, y))
                            ++seen.block;
                        if (!isDesktop(c.rgb())) {
                            ++seen.drawn;
                            seen.drawnBelowIsland += y > 44 ? 1 : 0;
                        }
                    }
                return seen.block == 0 && seen.drawn > 200 && (!wordsBelow || seen.drawnBelowIsland > 1500);
            };
            test::waitUntil(look, 10000);
            EXPECT_EQ(seen.block, 0);
            EXPECT_GT(seen.drawn, 200);
            if (wordsBelow) {
                EXPECT_GT(seen.drawnBelowIsland, 1500) << "the error's words do not show";
            }
            hud.processingSessionActive = false;
            hud.hide(true);
            // The next state starts from a hidden HUD: its window ordered out (at the
            // sides after a delay) and the island done with its dismissal.
            ASSERT_TRUE(test::waitUntil(
                [&] { return !hud.surface()->isVisible() && !island.presentation()->recordingHUDModel(); }, 10000))
                << "the HUD did not go away";
        }
    }
}
