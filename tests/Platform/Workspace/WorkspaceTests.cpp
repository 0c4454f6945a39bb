/*
 * Checks that a running program is identified by its pid together with its start time, and that
 * the front window and its process are found on an X server. The process test needs no display,
 * two tests use the server named by BRINTOVALE_TEST_DISPLAY, and the last starts a desktop of its
 * own. The two front-window tests make windows on the same connection the workspace is given, mark
 * them with the test's own pid, move the focus and compare the answers. Xlib buffers requests and
 * the server acts in its own time, so XSync and polling separate the steps.
 */
#include <gtest/gtest.h>

#include "Platform/Workspace/FakeWorkspace.h"
#include "Platform/Workspace/X11Connection.h"
#include "Platform/Workspace/X11Workspace.h"
#include "tests/Support/PrivateDesktop.h"
#include "tests/Support/TestSupport.h"

#include <QDateTime>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdlib>
#include <unistd.h>

using namespace brintovale;

TEST(Workspace, ProcessIdentityComesFromProc)
{
    const qint32 self = getpid();
    const auto ticks = Workspace::processStartTicks(self);
    ASSERT_TRUE(ticks.has_value());
    const auto started = Workspace::processStartDate(self);
    ASSERT_TRUE(started.has_value());
    // The second of slack lets a computed start time land slightly after the present; the lower
    // bound catches a date counted from the wrong origin.
    EXPECT_LE(*started, QDateTime::currentDateTimeUtc().addSecs(1));
    EXPECT_GT(*started, QDateTime::currentDateTimeUtc().addDays(-1));

    // The qualified calls below run the base class's isTerminated even if the fake overrides it.
    FakeWorkspace ws;
    RunningApplication me;
    me.pid = self;
    me.startTicks = *ticks;
    EXPECT_FALSE(ws.Workspace::isTerminated(me));
    me.startTicks = *ticks + 1; // same pid, another instance
    EXPECT_TRUE(ws.Workspace::isTerminated(me));
    me.pid = 0;
    EXPECT_TRUE(ws.Workspace::isTerminated(me));
}

// A request that fails at the server just before the connection closes (a
// property written to a window its program has just destroyed) is counted, not
// handed to Xlib's default handler, which would end the process.
TEST(Workspace, AnErrorStillInFlightWhenTheConnectionClosesIsCounted)
{
    const QString display = qEnvironmentVariable("BRINTOVALE_TEST_DISPLAY");
    auto conn = display.isEmpty() ? nullptr : X11Connection::open(display);
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", conn != nullptr);
    // The statement runs in a child process. Without an XSync, the failed property write can still
    // be unanswered when reset() closes the connection. Xlib's default handler would exit with
    // status 1, so status 0 shows that the close returned and _Exit was reached.
    EXPECT_EXIT(
        {
            auto doomed = X11Connection::open(display);
            const Window gone = XCreateSimpleWindow(doomed->display(), doomed->root(), 0, 0, 1, 1, 0, 0, 0);
            XDestroyWindow(doomed->display(), gone);
            const long one = 1;
            XChangeProperty(doomed->display(), gone, XA_INTEGER, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(&one), 1);
            doomed.reset();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Workspace, X11FrontApplicationFollowsTheFocusedWindow)
{
    const QString display = qEnvironmentVariable("BRINTOVALE_TEST_DISPLAY");
    auto conn = display.isEmpty() ? nullptr : X11Connection::open(display);
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", conn != nullptr);

    Display *d = conn->display();
    const Window w = XCreateSimpleWindow(d, conn->root(), 0, 0, 50, 50, 0, 0, 0);
    // Xlib takes format 32 property data as an array of longs, even where a long has 64 bits, so
    // the pid is widened first.
    const unsigned long pid = getpid();
    XChangeProperty(d, w, conn->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pid), 1);
    XClassHint hint{const_cast<char *>("probe"), const_cast<char *>("org.example.Probe")};
    XSetClassHint(d, w, &hint);
    XMapRaised(d, w);
    XSync(d, False);
    // Focusing a window that is not yet viewable is a BadMatch error, so the focus waits for the
    // map to take effect.
    ASSERT_TRUE(test::waitUntil([&] {
        XWindowAttributes a;
        return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    }));
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    XSync(d, False);

    auto ws = X11Workspace::connect(conn);
    ASSERT_TRUE(ws);
    const auto front = ws->frontmostApplication();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->pid, qint32(getpid()));
    EXPECT_EQ(front->bundleIdentifier, QStringLiteral("org.example.Probe"));
    EXPECT_EQ(front->windowId, quint64(w));
    EXPECT_TRUE(front->launchDate.has_value());
    EXPECT_EQ(ws->frontmostPID(), std::optional<qint32>(getpid())) << "the process alone answers the same";

    // Starts out holding a value, so finding it empty later proves that the signal delivered an
    // empty application.
    std::optional<RunningApplication> changed{RunningApplication{}};
    int signals = 0;
    QObject::connect(ws.get(), &Workspace::frontmostApplicationChanged, [&](auto app) { changed = app; ++signals; });
    // PointerRoot is a focus mode and not a window, so no process can be named as the front one.
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(test::waitUntil([&] { return signals > 0; }, 3000));
    EXPECT_FALSE(changed.has_value());
    EXPECT_FALSE(ws->frontmostPID().has_value());
    XDestroyWindow(d, w);
    XSync(d, False);
}

// After the window manager exits, the active window it left on the root names a window
// that no longer has the keyboard: the input focus decides (a real openbox, stopped).
TEST(Workspace, X11AnExitedWindowManagersActiveWindowNeverOutranksTheInputFocus)
{
    test::PrivateDesktop desktop;
    BRINTOVALE_REQUIRE_SERVICE("Xvfb and openbox", desktop.start());
    auto conn = X11Connection::open(desktop.display());
    ASSERT_TRUE(conn);
    Display *d = conn->display();
    // Both windows carry the same pid, so only the window id can tell which one is in front.
    auto makeWindow = [&](const char *name) {
        const Window w = XCreateSimpleWindow(d, conn->root(), 0, 0, 80, 80, 0, 0, 0);
        const unsigned long pid = getpid();
        XChangeProperty(d, w, conn->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&pid), 1);
        XClassHint hint{const_cast<char *>(name), const_cast<char *>(name)};
        XSetClassHint(d, w, &hint);
        XMapRaised(d, w);
        XSync(d, False);
        return w;
    };
    const Window first = makeWindow("first");
    const Window second = makeWindow("second");
    auto ws = X11Workspace::connect(conn);
    ASSERT_TRUE(ws);
    // The manager activates the first window (as a click would).
    ASSERT_TRUE(test::waitUntil([&] {
        // The request is sent again on each poll, so one that the manager missed while starting
        // does not stall the test.
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = first;
        ev.xclient.message_type = conn->atom("_NET_ACTIVE_WINDOW");
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2; // from a pager: honoured at once
        XSendEvent(d, conn->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XSync(d, False);
        return ws->activeWindow() == first;
    }, 10000)) << "openbox never made the first window active";
    // Without this, the wait for the manager to be gone could succeed without having observed any
    // change.
    ASSERT_TRUE(ws->windowManagerRunning());

    desktop.stopWindowManager();
    ASSERT_TRUE(test::waitUntil([&] { return !ws->windowManagerRunning(); }, 10000));
    // With no manager the keyboard goes where it is set; the root may still name the first.
    XSetInputFocus(d, second, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    // The root's leftover property could only name the first window, so this answer has to come
    // from the input focus.
    EXPECT_EQ(ws->activeWindow(), quint64(second));
    const auto front = ws->frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->windowId, quint64(second));
}
