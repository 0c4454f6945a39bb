#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include "Platform/Keys/KeyCodeMap.h"
#include "Platform/Keys/SyntheticKeyGuard.h"
#include "Platform/Keys/X11KeySource.h"
#include "Services/Shortcuts/ShortcutManager.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/TestSupport.h"

// X11 last: its macros (Bool, Status, None) break Qt headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace brintovale;

namespace {

QByteArray testDisplay() { return qgetenv("BRINTOVALE_TEST_DISPLAY"); }

// A second X client that plays the user's keyboard through XTest.
class Keyboard {
public:
    explicit Keyboard(const QByteArray &display) : m_d(XOpenDisplay(display.constData())) {}
    ~Keyboard()
    {
        if (m_d) XCloseDisplay(m_d);
    }
    bool ok() const { return m_d != nullptr; }
    void key(KeySym sym, bool down)
    {
        XTestFakeKeyEvent(m_d, XKeysymToKeycode(m_d, sym), down, CurrentTime);
        XFlush(m_d);
    }
    Display *display() const { return m_d; }

private:
    Display *m_d;
};

// A focused window of another client, counting the Space presses it receives.
class FocusedWindow {
public:
    explicit FocusedWindow(const QByteArray &display) : m_d(XOpenDisplay(display.constData()))
    {
        m_w = XCreateSimpleWindow(m_d, DefaultRootWindow(m_d), 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(m_d, m_w, KeyPressMask | StructureNotifyMask);
        XMapWindow(m_d, m_w);
        XSync(m_d, False);
        test::waitUntil([&] {
            pump();
            return m_mapped;
        }, 2000);
        XSetInputFocus(m_d, m_w, RevertToParent, CurrentTime);
        XSync(m_d, False);
    }
    ~FocusedWindow()
    {
        XDestroyWindow(m_d, m_w);
        XCloseDisplay(m_d);
    }
    int spaces()
    {
        pump();
        return m_spaces;
    }

private:
    void pump()
    {
        while (XPending(m_d)) {
            XEvent e;
            XNextEvent(m_d, &e);
            if (e.type == MapNotify) m_mapped = true;
            if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_space) ++m_spaces;
        }
    }
    Display *m_d;
    Window m_w;
    bool m_mapped = false;
    int m_spaces = 0;
};

void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    test::waitUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
}

// The manager on the real X11 key source with a fake recorder.
struct LiveRig {
    QStringList calls;
    QStringList logs;
    bool recording = false;
    DictationMode mode = DictationMode::dictate;
    X11KeySource source;
    ShortcutManager manager;

    explicit LiveRig(bool dropXTest)
        : source(X11KeySource::Options{testDisplay(), dropXTest, false}), manager((test::installInMemorySettings(), ports()), &source)
    {
        manager.registerGlobalShortcut();
    }
    ShortcutManager::Ports ports()
    {
        ShortcutManager::Ports p;
        p.isRecording = [this] { return recording; };
        p.startRecording = [this](ShortcutManager::InputSource) {
            calls << QStringLiteral("start:") + rawValue(mode);
            recording = true;
            return true;
        };
        p.stopRecording = [this] {
            calls << QStringLiteral("stop");
            recording = false;
        };
        p.applyModeUpgradeFromShortcut = [this](DictationMode m) { mode = m; };
        p.currentMode = [this] { return mode; };
        p.log = [this](const QString &level, const QString &text) { logs << level + QStringLiteral(": ") + text; };
        return p;
    }
};

#define REQUIRE_X()                                                                                                \
    BRINTOVALE_REQUIRE_SERVICE("an X display with XInput 2 (BRINTOVALE_TEST_DISPLAY)",                            \
                               !testDisplay().isEmpty() && X11KeySource::isAvailable(testDisplay()))

} // namespace

TEST(X11KeySource, RightCtrlHoldStartsAndStopsTheRecording)
{
    REQUIRE_X();
    LiveRig rig(false); // XTest stands in for the user's keyboard here
    Keyboard kb(testDisplay());
    ASSERT_TRUE(kb.ok());

    kb.key(XK_Control_R, true);
    ASSERT_TRUE(test::waitUntil([&] { return rig.calls == QStringList{"start:dictate"}; }, 3000))
        << qPrintable(rig.calls.join(",") + "\n" + rig.logs.join("\n"));
    EXPECT_TRUE(rig.source.isKeyPhysicallyDown(KeyCodes::rightCtrl));
    settle(500); // hold past the push-to-talk limit
    kb.key(XK_Control_R, false);
    ASSERT_TRUE(test::waitUntil([&] { return rig.calls.size() == 2; }, 3000));
    EXPECT_EQ(rig.calls.last(), "stop");
    EXPECT_FALSE(rig.source.isKeyPhysicallyDown(KeyCodes::rightCtrl));
    EXPECT_FALSE(rig.source.xtestDeviceIds().isEmpty()); // found by name, not by a fixed id
}

TEST(X11KeySource, RightCtrlSpaceAsksAnythingAndSpaceIsTakenOnlyWhileHeld)
{
    REQUIRE_X();
    LiveRig rig(false);
    Keyboard kb(testDisplay());
    ASSERT_TRUE(kb.ok());
    FocusedWindow window(testDisplay());

    kb.key(XK_space, true);
    kb.key(XK_space, false);
    ASSERT_TRUE(test::waitUntil([&] { return window.spaces() == 1; }, 2000)) << "Space must reach the application";

    kb.key(XK_Control_R, true);
    ASSERT_TRUE(test::waitUntil([&] { return rig.source.isInterceptionEngaged(); }, 2000))
        << qPrintable(rig.logs.join("\n"));
    kb.key(XK_space, true);
    kb.key(XK_space, false);
    ASSERT_TRUE(test::waitUntil([&] { return !rig.calls.isEmpty(); }, 2000));
    settle(300);
    kb.key(XK_Control_R, false);
    ASSERT_TRUE(test::waitUntil([&] { return !rig.source.isInterceptionEngaged(); }, 2000));
    settle(200);
    EXPECT_EQ(rig.calls, QStringList{"start:askAnything"});
    EXPECT_EQ(window.spaces(), 1) << "the chord's Space was delivered to the application";
}

TEST(X11KeySource, OwnSyntheticKeysProduceNothing)
{
    REQUIRE_X();
    Keyboard kb(testDisplay());
    ASSERT_TRUE(kb.ok());
    {
        LiveRig rig(true); // default: the XTest device is not a keyboard of the user
        kb.key(XK_Control_R, true);
        settle(400);
        kb.key(XK_Control_R, false);
        settle(200);
        EXPECT_TRUE(rig.calls.isEmpty()) << qPrintable(rig.calls.join(","));
    }
    {
        LiveRig rig(false);
        {
            SyntheticKeyGuard::Scope injecting; // a paste of our own: trigger + V
            kb.key(XK_Control_R, true);
            kb.key(XK_v, true);
            kb.key(XK_v, false);
            settle(100);
            kb.key(XK_Control_R, false);
            settle(50);
        }
        settle(500);
        EXPECT_TRUE(rig.calls.isEmpty()) << qPrintable(rig.calls.join(","));
        EXPECT_TRUE(rig.manager.router().activeKeyCodes.isEmpty());
    }
}

// A paste of ours that notes each event it posts: exactly those are dropped as they
// come back, and a press of the trigger right after it (through the same synthetic
// device, as an on-screen keyboard sends it) is the user's, no grace time eaten.
TEST(X11KeySource, ATriggerPressedRightAfterANotedPasteStartsADictation)
{
    REQUIRE_X();
    LiveRig rig(false);
    Keyboard kb(testDisplay());
    ASSERT_TRUE(kb.ok());
    const auto posted = [&](KeySym sym, bool down) {
        SyntheticKeyGuard::expectEcho(XKeysymToKeycode(kb.display(), sym), down);
        kb.key(sym, down);
    };
    {
        SyntheticKeyGuard::Scope injecting(true); // our paste: Ctrl+V
        posted(XK_Control_L, true);
        posted(XK_v, true);
        posted(XK_v, false);
        posted(XK_Control_L, false);
    }
    kb.key(XK_Control_R, true);
    ASSERT_TRUE(test::waitUntil([&] { return !rig.calls.isEmpty(); }, 3000)) << qPrintable(rig.logs.join("\n"));
    kb.key(XK_Control_R, false);
    // The pasted chord's Ctrl never reached the shortcuts (it would make a chord of it).
    EXPECT_EQ(rig.calls, QStringList{"start:dictate"}) << qPrintable(rig.logs.join("\n"));
}

// Modifiers whose release never reached us (here they fell inside our own paste's
// guard, which drops what we inject) must not turn the next tap of the trigger into
// a chord: the keyboard's own state says they are up.
TEST(X11KeySource, ATapAfterModifierReleasesWeNeverSawStartsADictation)
{
    REQUIRE_X();
    LiveRig rig(false);
    Keyboard kb(testDisplay());
    ASSERT_TRUE(kb.ok());

    // Ctrl+Shift+V, its releases lost.
    kb.key(XK_Control_L, true);
    kb.key(XK_Shift_L, true);
    kb.key(XK_v, true);
    kb.key(XK_v, false);
    settle(100);
    {
        SyntheticKeyGuard::Scope injecting;
        kb.key(XK_Shift_L, false);
        kb.key(XK_Control_L, false);
        settle(100);
    }
    settle(400); // past the guard's grace time
    ASSERT_FALSE(rig.source.isKeyPhysicallyDown(KeyCodes::leftCtrl));

    kb.key(XK_Control_R, true);
    settle(80);
    kb.key(XK_Control_R, false);
    ASSERT_TRUE(test::waitUntil([&] { return !rig.calls.isEmpty(); }, 3000)) << qPrintable(rig.logs.join("\n"));
    settle(200);
    EXPECT_EQ(rig.calls, QStringList{"start:dictate"}) << qPrintable(rig.logs.join("\n"));
}
