#include "Platform/Input/X11SyntheticKeyboard.h"

#include "Platform/Input/FakeSyntheticKeyboard.h"
#include "Platform/Workspace/Workspace.h"
#include "Platform/Workspace/X11Connection.h"
#include "Platform/Keys/SyntheticKeyGuard.h"

#include <QCoreApplication>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <vector>

namespace brintovale {

namespace {
// Lives for the whole process: never torn down after the application object.
std::shared_ptr<SyntheticKeyboard> &g_sharedRef()
{
    static auto *holder = new std::shared_ptr<SyntheticKeyboard>();
    return *holder;
}

const KeySym modifierSyms[] = {XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R, XK_Alt_L,   XK_Alt_R,
                               XK_Super_L,   XK_Super_R,   XK_Meta_L,  XK_Meta_R,  XK_ISO_Level3_Shift};
} // namespace

SyntheticKeyboard::~SyntheticKeyboard() = default;

SyntheticKeyboard &SyntheticKeyboard::shared()
{
    if (!g_sharedRef()) {
        std::shared_ptr<SyntheticKeyboard> x11;
        if (Workspace::detectSessionType() != DisplaySessionType::wayland)
            x11 = X11SyntheticKeyboard::connect();
        if (x11)
            g_sharedRef() = x11;
        else {
            auto none = std::make_shared<FakeSyntheticKeyboard>();
            none->postAllowed = false;
            none->listenAllowed = false;
            g_sharedRef() = none;
        }
    }
    return *g_sharedRef();
}

void SyntheticKeyboard::setShared(std::shared_ptr<SyntheticKeyboard> keyboard) { g_sharedRef() = std::move(keyboard); }

X11SyntheticKeyboard::X11SyntheticKeyboard(std::shared_ptr<X11Connection> c) : m_conn(std::move(c))
{
    Display *d = m_conn->display();
    int ev = 0, err = 0, major = 0, minor = 0;
    m_xtest = XTestQueryExtension(d, &ev, &err, &major, &minor);
    int opcode = 0;
    m_xinput2 = XQueryExtension(d, "XInputExtension", &opcode, &ev, &err);
}

X11SyntheticKeyboard::~X11SyntheticKeyboard() { restoreBorrowedKey(); }

unsigned char X11SyntheticKeyboard::keycodeFor(unsigned long sym)
{
    Display *d = m_conn->display();
    if (m_borrowed && m_borrowed->sym == sym) {
        m_restoreTimer->start();
        return m_borrowed->keycode;
    }
    if (const KeyCode code = XKeysymToKeycode(d, KeySym(sym)))
        return code;
    // No key of the layout gives the letter (a Cyrillic or Greek layout alone): an
    // unused key gets it, as other XTest clients do, and gives it back shortly after.
    restoreBorrowedKey();
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    int perCode = 0;
    KeySym *map = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map)
        return 0;
    KeyCode spare = 0;
    for (int code = maxCode; code >= minCode && !spare; --code) {
        bool empty = true;
        for (int i = 0; i < perCode && empty; ++i)
            empty = map[(code - minCode) * perCode + i] == NoSymbol;
        if (empty)
            spare = KeyCode(code);
    }
    XFree(map);
    if (!spare || perCode < 2)
        return 0;
    std::vector<KeySym> syms(size_t(perCode), NoSymbol);
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(KeySym(sym), &lower, &upper);
    syms[0] = lower;
    syms[1] = upper;
    XChangeKeyboardMapping(d, spare, perCode, syms.data(), 1);
    XSync(d, False);
    m_borrowed = Borrowed{spare, sym};
    if (!m_restoreTimer) {
        m_restoreTimer = std::make_unique<QTimer>();
        m_restoreTimer->setSingleShot(true);
        m_restoreTimer->setInterval(borrowedKeyHoldMs);
        QObject::connect(m_restoreTimer.get(), &QTimer::timeout, m_restoreTimer.get(), [this] { restoreBorrowedKey(); });
        // This keyboard lives for the whole process: a quit right after a chord gives
        // the key back too.
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, m_restoreTimer.get(), [this] { restoreBorrowedKey(); });
    }
    m_restoreTimer->start();
    return spare;
}

void X11SyntheticKeyboard::restoreBorrowedKey()
{
    if (!m_borrowed)
        return;
    const Borrowed borrowed = *m_borrowed;
    m_borrowed.reset();
    if (m_restoreTimer)
        m_restoreTimer->stop();
    Display *d = m_conn->display();
    int perCode = 0;
    KeySym *now = XGetKeyboardMapping(d, borrowed.keycode, 1, &perCode);
    if (!now)
        return;
    // Given back only while it still holds the letter: whoever changed it since keeps it.
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(KeySym(borrowed.sym), &lower, &upper);
    const bool ours = perCode >= 1 && now[0] == lower;
    XFree(now);
    if (!ours)
        return;
    std::vector<KeySym> empty(size_t(perCode), NoSymbol);
    XChangeKeyboardMapping(d, borrowed.keycode, perCode, empty.data(), 1);
    XSync(d, False);
}

std::shared_ptr<X11SyntheticKeyboard> X11SyntheticKeyboard::connect(std::shared_ptr<X11Connection> connection)
{
    if (!connection)
        connection = X11Connection::shared();
    if (!connection)
        return nullptr;
    return std::shared_ptr<X11SyntheticKeyboard>(new X11SyntheticKeyboard(std::move(connection)));
}

bool X11SyntheticKeyboard::post(Chord chord)
{
    if (!m_xtest)
        return false;
    Display *d = m_conn->display();
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    const bool insert = chord == Chord::insertPaste;
    const KeyCode key = insert ? XKeysymToKeycode(d, XK_Insert) : keycodeFor(chord == Chord::copy ? XK_c : XK_v);
    const bool withCtrl = !insert;
    const bool withShift = chord == Chord::terminalPaste || insert;
    if ((withCtrl && !ctrl) || !key || (withShift && !shift))
        return false;

    // The global key listener must never take our own chord for the user's keys: each
    // event is noted, so that it drops exactly these as they come back.
    const SyntheticKeyGuard::Scope injecting(true);
    const auto fake = [d](KeyCode code, bool press) {
        SyntheticKeyGuard::expectEcho(code, press);
        XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
    };

    // Release what the user holds, so the target sees exactly our chord.
    char keys[32] = {};
    XQueryKeymap(d, keys);
    std::vector<KeyCode> held;
    for (KeySym sym : modifierSyms) {
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (code && (keys[code / 8] & (1 << (code % 8))))
            held.push_back(code);
    }
    for (KeyCode code : held)
        fake(code, false);

    if (withCtrl)
        fake(ctrl, true);
    if (withShift)
        fake(shift, true);
    fake(key, true);
    fake(key, false);
    if (withShift)
        fake(shift, false);
    if (withCtrl)
        fake(ctrl, false);

    for (KeyCode code : held)
        fake(code, true);
    XSync(d, False);
    return true;
}

std::optional<bool> X11SyntheticKeyboard::keyboardHeldElsewhere()
{
    // The server answers a grab of our own with AlreadyGrabbed exactly while
    // another client holds one; ours is let go at once.
    Display *d = m_conn->display();
    const int result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) {
        XUngrabKeyboard(d, CurrentTime);
        XSync(d, False);
        return false;
    }
    if (result == AlreadyGrabbed)
        return true;
    return std::nullopt;
}

} // namespace brintovale
