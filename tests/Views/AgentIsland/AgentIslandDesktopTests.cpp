// The island on a real X server without a compositing manager: a press outside the
// expanded island collapses it however short it is, and the panel is not black where
// nothing blends it.
#include "Services/Agents/AgentHookServer.h"
#include "Views/AgentIsland/AgentIslandPresentation.h"
#include "Views/AgentIsland/AgentProgressWindow.h"
#include "Views/AgentIsland/AgentSessionObservation.h"
#include "Views/Floating/FloatingSurface.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"

#include <QGuiApplication>
#include <QPainter>
#include <QQuickItem>
#include <QQuickView>
#include <QRasterWindow>
// Read before X11's True and False macros: Qt 6.8's test headers use those names,
// and in a unity file the other tests include them after this one.
#include <QSignalSpy>
#include <gtest/gtest.h>

// X11 last: its macros (Status, None, Bool) clash with Qt headers.
#include "tests/Support/PrivateDesktop.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using namespace brintovale;

namespace {

Display *xDisplay() { return qApp->nativeInterface<QNativeInterface::QX11Application>()->display(); }

// The screen's pixel at a point, as 0xRRGGBB.
unsigned long screenPixel(QPoint p)
{
    Display *d = xDisplay();
    XSync(d, False);
    XImage *image = XGetImage(d, DefaultRootWindow(d), p.x(), p.y(), 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0xFFFFFFFFul;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFFul;
    XDestroyImage(image);
    return pixel;
}

void movePointer(QPoint p)
{
    XTestFakeMotionEvent(xDisplay(), -1, p.x(), p.y(), 0);
    XFlush(xDisplay());
}

// Press and release back to back: far shorter than any poll interval.
void quickClick()
{
    XTestFakeButtonEvent(xDisplay(), 1, True, 0);
    XTestFakeButtonEvent(xDisplay(), 1, False, 0);
    XFlush(xDisplay());
}

class Backdrop : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(QRect(QPoint(), size()), Qt::white); }
};

} // namespace

TEST(AgentIslandDesktop, aQuickClickOutsideCollapsesItAndNoCompositorMeansNoBlackPanel)
{
    if (!test::isDisplayRun()) {
        test::PrivateDesktop desktop;
        BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", desktop.start());
        QProcessEnvironment env;
        env.insert(QStringLiteral("BRINTOVALE_TEST_DISPLAY"), desktop.display());
        env.insert(QStringLiteral("DISPLAY"), desktop.display());
        ASSERT_TRUE(test::rerunOnTestDisplay(60000, env));
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    Backdrop backdrop;
    backdrop.setGeometry(0, 0, 1280, 800);
    backdrop.show();
    // Waits are long: on a loaded two-core machine a round through the X server and
    // the window manager can take seconds; each ends as soon as its state holds.
    ASSERT_TRUE(test::waitUntil([&] { return backdrop.isExposed(); }, 20000));

    AgentHookServer server{std::make_unique<HookSocketListener>(QStringLiteral("/nonexistent/desk.sock"))};
    AgentSessionObservationStore store{server};
    AgentProgressWindowEnvironment env = AgentProgressWindowEnvironment::live();
    env.islandEnabled = [] { return true; };
    env.reduceMotion = true;
    AgentProgressWindow window(store, env);
    AgentHookEvent e;
    e.sessionId = QStringLiteral("s1");
    e.status = QStringLiteral("processing");
    e.event = QStringLiteral("PreToolUse");
    e.source = AgentClientSource::claudeCode;
    server.processEvent(e);
    ASSERT_TRUE(test::waitUntil([&] { return window.surface() && window.surface()->isVisible(); }, 20000));
    FloatingSurface *surface = window.surface();
    QQuickView *panel = surface->panel();
    ASSERT_TRUE(test::waitUntil([&] { return panel->isExposed(); }, 20000));
    const QPoint origin = panel->position();

    // This desktop runs no compositor: outside the island the screen beneath shows,
    // beside its rounded shape the desktop's window colour; black only on the island.
    EXPECT_TRUE(surface->drawsOpaqueFallback());
    ASSERT_TRUE(test::waitUntil([&] { return screenPixel(origin + QPoint(220, 10)) == 0; }, 20000));
    EXPECT_EQ(screenPixel(origin + QPoint(10, 200)), 0xFFFFFFul);
    EXPECT_NE(screenPixel(origin + QPoint(72, 45)), 0ul);

    // Opened by a click on it (the pointer rests there first, as a hand does).
    IslandInteraction *interaction = window.interaction();
    ASSERT_TRUE(interaction);
    movePointer(origin + QPoint(220, 16));
    ASSERT_TRUE(test::waitUntil([&] { return !surface->isClickThrough(); }, 15000));
    quickClick();
    ASSERT_TRUE(test::waitUntil([&] { return interaction->isExpanded(); }, 15000));

    // The pointer leaves: clicks pass to what lies beneath again, so the click's
    // release was seen (the island holds the press's window grab then).
    movePointer(QPoint(100, 600));
    EXPECT_TRUE(test::waitUntil([&] { return surface->isClickThrough(); }, 15000));

    // A short press elsewhere: the island collapses.
    quickClick();
    EXPECT_TRUE(test::waitUntil([&] { return !interaction->isExpanded(); }, 15000));
}
