#include <gtest/gtest.h>

#include "Platform/Workspace/X11Display.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/PrivateDesktop.h"
#include "tests/Support/TestSupport.h"

#include <X11/Xlib.h>
#include <atomic>
#include <thread>

using namespace brintovale;

namespace {
std::atomic<int> g_toolkitCalls{0};
Display *g_toolkitDisplay = nullptr;
int toolkitHandler(Display *d)
{
    if (d == g_toolkitDisplay)
        ++g_toolkitCalls;
    return 0;
}
void toolkitKeepsRunning(Display *, void *) {}
} // namespace

// A server going away under connections of ours, met first on a worker thread: the
// process goes on, the connection says it is lost and answers at once from then on,
// the loss is told once, a connection to another server is untouched, and a
// connection the toolkit opened itself still goes to the toolkit's handler.
TEST(X11Display, AServerGoingAwayLosesItsConnectionsNotTheProcess)
{
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !test::testDisplay().isEmpty());
    test::PrivateDesktop going;
    BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", going.start());
    const QByteArray goingName = going.display().toLatin1();

    // The toolkit's handler is in place before ours, as when the toolkit connects first.
    XSetIOErrorHandler(toolkitHandler);
    g_toolkitDisplay = XOpenDisplay(goingName.constData());
    ASSERT_NE(g_toolkitDisplay, nullptr);
    XSetIOErrorExitHandler(g_toolkitDisplay, toolkitKeepsRunning, nullptr);

    std::atomic<int> told{0};
    std::atomic<bool> toldOnWorker{false};
    std::thread::id worker;
    X11Display::setLostHandler([&] {
        ++told;
        toldOnWorker = std::this_thread::get_id() == worker;
    });
    Display *lost = X11Display::open(goingName);
    Display *kept = X11Display::open(test::testDisplay().toLatin1());
    ASSERT_NE(lost, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(X11Display::isLost(lost));

    going.killXServer();
    std::thread reader([&] {
        XSync(lost, False);
        XSync(lost, False);
        XFlush(lost);
    });
    worker = reader.get_id();
    reader.join();

    EXPECT_TRUE(X11Display::isLost(lost));
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(toldOnWorker.load());
    // On this thread too (Xlib's lock for the exit it expected is not left held).
    EXPECT_EQ(XPending(lost), 0);
    XSync(lost, False);
    EXPECT_EQ(told.load(), 1) << "told again";

    EXPECT_FALSE(X11Display::isLost(kept));
    EXPECT_NE(XInternAtom(kept, "_BRINTOVALE_STILL_THERE", False), Atom(None));

    XSync(g_toolkitDisplay, False);
    EXPECT_EQ(g_toolkitCalls.load(), 1);
    EXPECT_FALSE(X11Display::isLost(g_toolkitDisplay));

    // A connection opened later (maybe at the closed one's address) starts afresh.
    X11Display::close(lost);
    Display *again = X11Display::open(test::testDisplay().toLatin1());
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(X11Display::isLost(again));
    X11Display::close(again);
    X11Display::close(kept);
    XCloseDisplay(g_toolkitDisplay);
    X11Display::setLostHandler({});
}
