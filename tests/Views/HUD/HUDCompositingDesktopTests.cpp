// The HUD on a real X server with and without a compositing manager: without one
// the panel is cut to the capsule or island it shows (no block over the desktop),
// an error's words show at the side positions too, and when a compositing manager
// starts the panel turns transparent again. Each state is compared with its reference.
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/RecordingHUDModel.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/ScreenshotCompare.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QQuickView>
#include <QRasterWindow>
#include <QScreen>
#include <QStandardPaths>
#include <gtest/gtest.h>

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

} // namespace

TEST(RecordingHUDDesktop, isCutToItsContentWithoutACompositorAndTransparentWithOne)
{
    if (!test::isDisplayRun()) {
        BRINTOVALE_REQUIRE_SERVICE("xcompmgr", !QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty());
        test::PrivateDesktop desktop;
        BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", desktop.start());
        QProcessEnvironment env;
        env.insert(QStringLiteral("BRINTOVALE_TEST_DISPLAY"), desktop.display());
        env.insert(QStringLiteral("DISPLAY"), desktop.display());
        ASSERT_TRUE(test::rerunOnTestDisplay(90000, env));
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_FALSE(compositorRuns());
    HUDDesktopBackdrop backdrop;
    backdrop.setGeometry(0, 0, 1280, 800);
    backdrop.show();
    ASSERT_TRUE(test::waitUntil([&] { return backdrop.isExposed(); }, 5000));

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
            test::waitUntil([] { return false; }, 900); // entrance, resize and crossfade settle
            const QImage image = grabPanelArea(hud);
            const QString name = prefix + QString::fromUtf8(step.name);
            // No block over the desktop: its corner shows what lies beneath; the state's
            // own shell is drawn.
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
    ASSERT_TRUE(test::waitUntil([] { return compositorRuns(); }, 5000)) << "xcompmgr took no compositing selection";
    EXPECT_TRUE(test::waitUntil([&] { return !surface->drawsOpaqueFallback(); }, 5000));
    showAll(QStringLiteral("desktop-cm-"));

    // And when it ends, the panel is cut to its content again.
    compositor.terminate();
    compositor.waitForFinished(5000);
    EXPECT_TRUE(test::waitUntil([&] { return surface->drawsOpaqueFallback(); }, 5000));
}
