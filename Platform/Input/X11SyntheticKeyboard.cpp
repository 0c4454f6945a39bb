#include "Platform/Input/X11SyntheticKeyboard.h"

#include "Platform/Input/FakeSyntheticKeyboard.h"
#include "Platform/Workspace/Workspace.h"
#include "Platform/Workspace/X11Connection.h"
#include "Platform/Keys/SyntheticKeyGuard.h"

#include <X11/Xlib.h>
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
    const KeyCode key = XKeysymToKeycode(d, insert ? XK_Insert : chord == Chord::copy ? XK_c : XK_v);
    const bool withCtrl = !insert;
    const bool withShift = chord == Chord::terminalPaste || insert;
    if ((withCtrl && !ctrl) || !key || (withShift && !shift))
        return false;

    // The global key listener must never take our own chord for the user's keys.
    const SyntheticKeyGuard::Scope injecting;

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
        XTestFakeKeyEvent(d, code, False, CurrentTime);

    if (withCtrl)
        XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    if (withShift)
        XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    if (withShift)
        XTestFakeKeyEvent(d, shift, False, CurrentTime);
    if (withCtrl)
        XTestFakeKeyEvent(d, ctrl, False, CurrentTime);

    for (KeyCode code : held)
        XTestFakeKeyEvent(d, code, True, CurrentTime);
    XSync(d, False);
    return true;
}

} // namespace brintovale
