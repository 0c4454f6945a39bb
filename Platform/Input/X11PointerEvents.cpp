#include "Platform/Input/X11PointerEvents.h"

#include <QPointer>
#include <QSocketNotifier>

#include "Platform/Workspace/X11Display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace brintovale {

X11PointerEvents::X11PointerEvents(QByteArray displayName, QObject *parent)
    : QObject(parent), m_displayName(std::move(displayName))
{
}

X11PointerEvents::~X11PointerEvents()
{
    if (!m_display)
        return;
    delete m_notifier;
    X11Display::close(m_display);
}

namespace {
// Raw events arrive from the root window of every master device.
void selectRawEvents(Display *d, bool on)
{
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XISetMask(bits, XI_RawMotion);
    }
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False); // in force once the call returns
}
} // namespace

bool X11PointerEvents::start()
{
    if (m_running)
        return true;
    if (!m_display) {
        // One connection for the object's life: starting and stopping only selects.
        Display *d = X11Display::open(m_displayName);
        if (!d)
            return false;
        // 2.1 or later: raw events come also while another client (the window manager,
        // or the window a press went to) holds the pointer grabbed; at 2.0 the server
        // keeps them from us then, and a release or the next press goes unseen.
        int event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(d, "XInputExtension", &m_xiOpcode, &event, &error)
            || XIQueryVersion(d, &major, &minor) != Success) {
            X11Display::close(d);
            return false;
        }
        m_display = d;
        m_notifier = new QSocketNotifier(ConnectionNumber(d), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &X11PointerEvents::processEvents);
    }
    selectRawEvents(m_display, true);
    m_running = true;
    return true;
}

void X11PointerEvents::stop()
{
    if (!m_running)
        return;
    m_running = false;
    selectRawEvents(m_display, false);
    // Drop what arrived before the selection ended.
    while (XPending(m_display)) {
        XEvent ev;
        XNextEvent(m_display, &ev);
    }
}

void X11PointerEvents::processEvents()
{
    QPointer<X11PointerEvents> self(this);
    bool moved = false;
    while (m_display && XPending(m_display)) {
        XEvent ev;
        XNextEvent(m_display, &ev);
        if (!m_running || ev.type != GenericEvent || ev.xcookie.extension != m_xiOpcode
            || !XGetEventData(m_display, &ev.xcookie))
            continue;
        const int type = ev.xcookie.evtype;
        const auto *raw = static_cast<const XIRawEvent *>(ev.xcookie.data);
        const int number = raw->detail;
        XFreeEventData(m_display, &ev.xcookie);
        if (type == XI_RawMotion) {
            moved = true;
            continue;
        }
        if (type != XI_RawButtonPress && type != XI_RawButtonRelease)
            continue;
        // A motion before the press is reported first: the press happens where the pointer went.
        if (moved) {
            moved = false;
            Q_EMIT this->moved();
            if (!self)
                return;
        }
        Q_EMIT button(number, type == XI_RawButtonPress);
        if (!self)
            return;
    }
    if (moved)
        Q_EMIT this->moved();
    // Nothing comes from a server that went away; its socket would wake us for ever.
    if (self && m_display && X11Display::isLost(m_display))
        m_notifier->setEnabled(false);
}

} // namespace brintovale
