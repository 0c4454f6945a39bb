// The HUD on a real X server with a window manager: it never takes the keyboard
// focus, stays above and on every workspace, lets clicks through outside its
// controls, takes them on its controls, and is unmapped when hidden.
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/RecordingHUDModel.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QQuickView>
#include <QRasterWindow>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>
#include <gtest/gtest.h>

// X11 last: its macros (Status, None, Bool) clash with Qt headers.
#include "tests/Support/PrivateDesktop.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace brintovale;

namespace {

Display *xDisplay() { return qApp->nativeInterface<QNativeInterface::QX11Application>()->display(); }

Window focusedWindow()
{
    Window w = 0;
    int revert = 0;
    XGetInputFocus(xDisplay(), &w, &revert);
    return w;
}

// The client window or one of its ancestors (the manager's frame) holds the focus.
bool focusBelongsTo(Window client)
{
    Display *d = xDisplay();
    Window w = focusedWindow();
    for (int i = 0; i < 8 && w && w != DefaultRootWindow(d); ++i) {
        if (w == client)
            return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n))
            break;
        if (children)
            XFree(children);
        w = parent;
    }
    // Focus on the frame counts too: walk down from the frame instead.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    const Window focus = focusedWindow();
    bool found = false;
    if (XQueryTree(d, focus, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i)
            found = found || children[i] == client;
        if (children)
            XFree(children);
    }
    return found;
}

// The top-level ancestor of a window (its frame when the manager framed it).
Window topLevel(Window w)
{
    Display *d = xDisplay();
    for (int i = 0; i < 8; ++i) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n))
            return w;
        if (children)
            XFree(children);
        if (parent == root)
            return w;
        w = parent;
    }
    return w;
}

// Whether a is stacked above b among the root's children.
bool isAbove(Window a, Window b)
{
    Display *d = xDisplay();
    const Window ta = topLevel(a), tb = topLevel(b);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
        return false;
    int ia = -1, ib = -1;
    for (unsigned int i = 0; i < n; ++i) {
        if (children[i] == ta) ia = int(i);
        if (children[i] == tb) ib = int(i);
    }
    if (children)
        XFree(children);
    return ia > ib && ib >= 0; // later children are higher
}

bool isMapped(Window w)
{
    XWindowAttributes attrs{};
    return XGetWindowAttributes(xDisplay(), w, &attrs) && attrs.map_state == IsViewable;
}

void click(QPoint global)
{
    Display *d = xDisplay();
    XTestFakeMotionEvent(d, -1, global.x(), global.y(), 0);
    XFlush(d);
    test::waitUntil([] { return false; }, 250); // the HUD's pointer poll notices the pointer
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
}

// The application the user dictates into: records whether it was clicked.
class TargetWindow : public QRasterWindow {
public:
    int presses = 0;

protected:
    void paintEvent(QPaintEvent *) override {}
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

} // namespace

TEST(RecordingHUDDesktop, neverTakesFocusAndPassesClicksOutsideItsControls)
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

    TargetWindow target;
    target.setGeometry(0, 0, 1280, 800);
    target.show();
    // An activation asked before the window manager has mapped the window can be
    // dropped, so it is asked again until the focus is there.
    QElapsedTimer sinceAsked;
    ASSERT_TRUE(test::waitUntil([&] {
        if (target.isExposed() && focusBelongsTo(Window(target.winId())))
            return true;
        if (!sinceAsked.isValid() || sinceAsked.elapsed() > 500) {
            target.requestActivate();
            sinceAsked.start();
        }
        return false;
    }, 15000));

    RecordingHUDEnvironment env = RecordingHUDEnvironment::live();
    env.hudPosition = [] { return HUDPosition::bottom; };
    env.reduceMotion = true;
    int ownerCancels = 0;
    RecordingHUDWindow hud(env);
    hud.setOwnerCancelAction([&] { ++ownerCancels; });
    hud.processingSessionActive = true;
    hud.show(HUDState::recording());
    QQuickView *panel = hud.surface()->panel();
    const Window panelWindow = Window(panel->winId());
    ASSERT_TRUE(test::waitUntil([&] { return isMapped(panelWindow); }, 5000));
    // Out of the window manager's hands: no frame, no focus, on every workspace.
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(xDisplay(), panelWindow, &attrs));
    EXPECT_TRUE(attrs.override_redirect);
    EXPECT_TRUE(isAbove(panelWindow, Window(target.winId())));
    EXPECT_TRUE(focusBelongsTo(Window(target.winId())));

    // The transparent part of the panel lets the click reach the window beneath.
    const QPoint origin = hud.panelFrame().topLeft();
    click(origin + QPoint(30, 30));
    EXPECT_TRUE(test::waitUntil([&] { return target.presses == 1; }, 2000));

    // Over the capsule the controls appear; the cancel button takes the click, and
    // the keyboard focus stays where the user types.
    const QPoint capsuleLeft = origin + QPoint(260 - 50 + 14, 270 - 58 - 14);
    click(capsuleLeft);
    EXPECT_TRUE(test::waitUntil([&] { return ownerCancels == 1; }, 3000));
    EXPECT_EQ(target.presses, 1);
    EXPECT_TRUE(focusBelongsTo(Window(target.winId())));

    hud.processingSessionActive = false;
    hud.show(HUDState::cancelled());
    EXPECT_TRUE(test::waitUntil([&] { return !isMapped(panelWindow); }, 4000));
    EXPECT_TRUE(focusBelongsTo(Window(target.winId())));
}
