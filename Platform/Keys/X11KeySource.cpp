/*
 * Turns the X server's raw key events into KeyEvents for two handlers. start() opens a connection,
 * builds the keycode maps and selects the events; the notifier then runs processEvents, which
 * filters out synthetic keys and passes the rest to deliver. Fn comes from an EvdevKeyReader and
 * joins at deliver through onFn, so one held set yields the flags for both sources. Waiting for a
 * server reply can pull events into Xlib's queue unnoticed, so such calls made outside
 * processEvents need drainSoon after them.
 */
#include "Platform/Keys/X11KeySource.h"

#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include "Platform/Keys/KeyTable.h"
#include "Platform/Keys/EvdevKeyReader.h"
#include "Platform/Keys/KeyCodeMap.h"
#include "Platform/Keys/SyntheticKeyGuard.h"
#include "Platform/Workspace/X11Display.h"

namespace brintovale {

namespace {

// An X error handler receives no context pointer, so the code travels through this global; it is
// reset before each grab attempt.
int g_lastError = 0;
int recordError(Display *, XErrorEvent *e)
{
    g_lastError = e->error_code;
    return 0;
}

struct KeysymRow {
    KeySym sym;
    quint16 code;
};
// Fn has no row, because its events come from the evdev reader.
const KeysymRow kKeysyms[] = {
    {XK_Control_L, KeyCodes::leftCtrl}, {XK_Control_R, KeyCodes::rightCtrl}, {XK_Alt_L, KeyCodes::leftOption},
    {XK_Alt_R, KeyCodes::rightOption},  {XK_Super_L, KeyCodes::leftCmd},     {XK_Super_R, KeyCodes::rightCmd},
    {XK_Shift_L, KeyCodes::leftShift},  {XK_Shift_R, KeyCodes::rightShift},  {XK_space, KeyCodes::space},
    {XK_Tab, KeyCodes::tab},            {XK_Escape, KeyCodes::escape},
};

} // namespace

X11KeySource::X11KeySource(QObject *parent) : X11KeySource(Options{}, parent) {}

X11KeySource::X11KeySource(Options options, QObject *parent) : QObject(parent), m_options(std::move(options)) {}

// The grabs are given back and the notifier deleted while the connection, and with it the socket,
// is still open.
X11KeySource::~X11KeySource()
{
    if (m_display) {
        setInterceptionEngaged(false);
        delete m_notifier;
        X11Display::close(m_display);
    }
}

// Uses a short-lived connection of its own, closed whatever the answer, and leaves no state
// behind.
bool X11KeySource::isAvailable(const QByteArray &displayName)
{
    Display *d = X11Display::open(displayName);
    if (!d) return false;
    int opcode, event, error, major = 2, minor = 0;
    const bool ok = XQueryExtension(d, "XInputExtension", &opcode, &event, &error) &&
                    XIQueryVersion(d, &major, &minor) == Success;
    X11Display::close(d);
    return ok;
}

bool X11KeySource::start(Handler modifierHandler, Handler keyHandler)
{
    m_modifierHandler = std::move(modifierHandler);
    m_keyHandler = std::move(keyHandler);
    // A second call only swaps the handlers; the connection and its event selection stay.
    if (m_display) return true;
    Display *d = X11Display::open(m_options.displayName);
    if (!d) return false;
    // The version asked for matters during grabs: from XInput 2.1 on, raw events arrive even while
    // another client holds one.
    int event, error, major = 2, minor = 2;
    if (!XQueryExtension(d, "XInputExtension", &m_xiOpcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
        X11Display::close(d);
        return false;
    }
    // Set only once the extension has answered, so a failed start leaves no display and can be
    // tried again.
    m_display = d;

    // The devices present now are classified up front, which spares processEvents a round trip for
    // their events.
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(d, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        const bool xtest = QByteArray(devices[i].name).contains("XTEST keyboard");
        m_sourceIsXTest.insert(devices[i].deviceid, xtest);
        if (xtest) m_xtestIds.insert(devices[i].deviceid);
    }
    XIFreeDeviceInfo(devices);

    for (const KeysymRow &row : kKeysyms) {
        // Zero means the current layout has no key for this keysym; such a key stays out of both
        // maps.
        const KeyCode kc = XKeysymToKeycode(d, row.sym);
        if (!kc) continue;
        m_fromX.insert(kc, row.code);
        m_toX.insert(row.code, kc);
    }

    unsigned char maskBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(maskBits, XI_RawKeyPress);
    XISetMask(maskBits, XI_RawKeyRelease);
    // Raw events are selected on the root window, so they come whichever window has the focus.
    // Selecting on master devices alone avoids a second copy of each event from the physical
    // device.
    XIEventMask mask{XIAllMasterDevices, int(sizeof maskBits), maskBits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False); // the selection is in force once start() returns

    m_notifier = new QSocketNotifier(ConnectionNumber(d), QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11KeySource::processEvents);
    drainSoon();

    // The number of devices found is ignored: without readable ones the other keys still work.
    // Only one code is asked for, so the lambda can leave its code argument unused.
    if (m_options.readEvdevFn) {
        EvdevKeyReader::Options fn;
        fn.codes = {KeyCodeMap::evdevFn};
        m_fn = std::make_unique<EvdevKeyReader>(std::move(fn), [this](int, bool pressed, bool repeat) { onFn(pressed, repeat); });
        m_fn->start();
    }
    return true;
}

void X11KeySource::processEvents()
{
    while (m_display && XPending(m_display)) {
        XEvent ev;
        XNextEvent(m_display, &ev);
        // Core key events of our own Space/Tab grabs carry nothing new: the raw
        // events below already said everything, so they are only drained.
        if (ev.type != GenericEvent || ev.xcookie.extension != m_xiOpcode) continue;
        // Each successful call must be matched by XFreeEventData, so a new early exit below has to
        // free the data first.
        if (!XGetEventData(m_display, &ev.xcookie)) continue;
        const double stamp = monotonicSeconds();
        const int type = ev.xcookie.evtype;
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
            const auto *raw = static_cast<const XIRawEvent *>(ev.xcookie.data);
            const bool synthetic = isXTestSource(raw->sourceid);
            // Only events from XTEST devices can be dropped. takeEcho stands before isActive on
            // purpose: an echo arriving while an injection runs must still be crossed off, or its
            // entry could swallow the user's own event for that key within the next two seconds.
            const bool dropped = synthetic
                                 && (m_options.dropXTestDevice
                                     || SyntheticKeyGuard::takeEcho(raw->detail, type == XI_RawKeyPress, stamp)
                                     || SyntheticKeyGuard::isActive(stamp));
            const auto code = m_fromX.constFind(raw->detail);
            if (!dropped && code != m_fromX.constEnd()) deliver(*code, type == XI_RawKeyPress, stamp);
        }
        XFreeEventData(m_display, &ev.xcookie);
    }
    // No key comes from a server that went away; its socket would wake us for ever.
    if (m_display && m_notifier && X11Display::isLost(m_display))
        m_notifier->setEnabled(false);
}

bool X11KeySource::isXTestSource(int deviceId)
{
    const auto known = m_sourceIsXTest.constFind(deviceId);
    if (known != m_sourceIsXTest.constEnd()) return *known;
    // A device we have not seen (added later): look its name up once.
    int count = 0;
    bool xtest = false;
    if (XIDeviceInfo *info = XIQueryDevice(m_display, deviceId, &count)) {
        xtest = count > 0 && QByteArray(info[0].name).contains("XTEST keyboard");
        XIFreeDeviceInfo(info);
    }
    // The answer is kept even when the lookup found nothing, so each unknown id costs one round
    // trip and counts as a real keyboard from then on.
    m_sourceIsXTest.insert(deviceId, xtest);
    if (xtest) m_xtestIds.insert(deviceId);
    return xtest;
}

// The call is queued, not direct, so that handlers do not run in the middle of the method that
// made the round trip.
void X11KeySource::drainSoon() const
{
    // A round trip may have read events into Xlib's queue without waking the notifier.
    if (m_display && XPending(m_display))
        QMetaObject::invokeMethod(const_cast<X11KeySource *>(this), &X11KeySource::processEvents, Qt::QueuedConnection);
}

// Updates the held set and then builds the event from it, so the flags show the state after the
// change. Modifier repeats are swallowed, while repeats of Space, Tab and Escape go on to their
// handler marked as such.
void X11KeySource::deliver(quint16 keyCode, bool pressed, double timestamp)
{
    if (pressed && KeyCodeMap::isModifier(keyCode) && m_display && !m_held.isEmpty()) {
        // A release we never saw (dropped, or lost to a grab) must not leave a key held
        // for ever: the keyboard's own state decides which other modifiers are down.
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        drainSoon();
        for (auto it = m_held.begin(); it != m_held.end();) {
            // A code of 0 means keep: the X keymap does not show Fn, and the pressed key itself
            // must stay in the set to be recognised as a repeat below. For others, keycode 37 is
            // bit 5 of byte 4. A key erased here gets no release event; the handlers see the
            // change only in the flags.
            const int kc = *it == keyCode || *it == KeyCodes::fn ? 0 : m_toX.value(*it, 0);
            if (kc && !(keys[kc / 8] & (1 << (kc % 8))))
                it = m_held.erase(it);
            else
                ++it;
        }
    }
    // Worked out before the insert below, which would make every press look like a repeat.
    const bool repeat = pressed && m_held.contains(keyCode);
    if (pressed)
        m_held.insert(keyCode);
    else
        m_held.remove(keyCode);
    const KeyEvent event{keyCode, pressed, repeat, timestamp, KeyCodeMap::flagsForHeldKeys(m_held)};
    if (KeyCodeMap::isModifier(keyCode)) {
        if (!repeat && m_modifierHandler) m_modifierHandler(event);
    } else if (m_keyHandler) {
        m_keyHandler(event);
    }
}

// Repeats stop here. Presses and releases are stamped on arrival with the same clock as the X
// events.
void X11KeySource::onFn(bool pressed, bool autoRepeat)
{
    if (autoRepeat) return;
    deliver(KeyCodes::fn, pressed, monotonicSeconds());
}

bool X11KeySource::setInterceptionEngaged(bool engaged)
{
    if (!m_display || engaged == m_engaged) return true;
    const Window root = DefaultRootWindow(m_display);
    // A key the layout lacks gives 0, which the loops must skip: to XGrabKey that value is AnyKey
    // and would take the whole keyboard.
    const int keys[] = {m_toX.value(KeyCodes::space), m_toX.value(KeyCodes::tab)};
    if (!engaged) {
        for (int kc : keys)
            if (kc) XUngrabKey(m_display, kc, AnyModifier, root);
        XFlush(m_display);
        m_engaged = false;
        return true;
    }
    // Flushes out errors of earlier requests while the previous handler is still installed, so
    // they are not mistaken for a failed grab.
    XSync(m_display, False);
    g_lastError = 0;
    auto *previous = XSetErrorHandler(recordError);
    for (int kc : keys)
        if (kc) XGrabKey(m_display, kc, AnyModifier, root, True, GrabModeAsync, GrabModeAsync);
    // Errors arrive asynchronously; this waits for those of the grabs before the previous handler
    // returns.
    XSync(m_display, False);
    XSetErrorHandler(previous);
    drainSoon();
    if (g_lastError != 0) { // BadAccess: another client holds the combination
        // Both keys are released even if only one was refused, so Space is not left grabbed when
        // Tab belongs to another client.
        for (int kc : keys)
            if (kc) XUngrabKey(m_display, kc, AnyModifier, root);
        XFlush(m_display);
        return false;
    }
    m_engaged = true;
    return true;
}

// Fn is asked of the evdev reader and counts as up when there is none. Other keys are read from
// the server's keymap, not from m_held, so a missed release does not distort the answer.
bool X11KeySource::isKeyPhysicallyDown(quint16 keyCode) const
{
    if (keyCode == KeyCodes::fn) return m_fn && m_fn->isKeyDown(KeyCodeMap::evdevFn);
    if (!m_display) return false;
    const int kc = m_toX.value(keyCode, 0);
    if (!kc) return false;
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    drainSoon();
    return keys[kc / 8] & (1 << (kc % 8));
}

} // namespace brintovale
