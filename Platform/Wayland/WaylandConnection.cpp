/*
 * Runs a libwayland client connection inside the Qt event loop. open connects, collects the
 * registry's globals and binds a seat; from then on a socket notifier reads and dispatches events
 * as they arrive. Callers that need an answer use roundtrip or dispatchWithin, which run listeners
 * before they return. These paths share m_broken: once it is set, roundtrips, waits, flushes and
 * reads return at once.
 */
#include "Platform/Wayland/WaylandConnection.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <wayland-client.h>

namespace brintovale {

std::shared_ptr<WaylandConnection> WaylandConnection::open(const QByteArray &socketName)
{
    wl_display *display = wl_display_connect(socketName.isEmpty() ? nullptr : socketName.constData());
    if (!display)
        return nullptr;
    // From here on the object owns the display, so the early returns below disconnect through the
    // destructor.
    std::shared_ptr<WaylandConnection> c(new WaylandConnection);
    c->m_display = display;
    c->m_registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {&WaylandConnection::onGlobal, &WaylandConnection::onGlobalRemove};
    wl_registry_add_listener(c->m_registry, &listener, c.get());
    // The globals are announced during this roundtrip; before it, globalVersion would answer 0 for
    // everything.
    if (wl_display_roundtrip(display) < 0)
        return nullptr;
    if (c->globalVersion("wl_seat") > 0) {
        c->m_seat = static_cast<wl_seat *>(c->bind(&wl_seat_interface, 5));
        // Capabilities are or-ed in, so one that is withdrawn stays noted: a pointer (1) and later
        // a keyboard (2) give 3. The empty second entry takes the seat's name event, since
        // libwayland aborts on a missing handler.
        static const wl_seat_listener seatListener = {
            [](void *data, wl_seat *, quint32 caps) { static_cast<WaylandConnection *>(data)->m_seatCapabilities |= caps; },
            [](void *, wl_seat *, const char *) {}};
        wl_seat_add_listener(c->m_seat, &seatListener, c.get());
        // Brings the seat's capabilities, so they are known when open returns.
        if (wl_display_roundtrip(display) < 0)
            return nullptr;
    }
    c->m_notifier = new QSocketNotifier(wl_display_get_fd(display), QSocketNotifier::Read, c.get());
    // The raw pointer is deliberate: a shared one held by the connection's own notifier would keep
    // the connection alive forever.
    QObject::connect(c->m_notifier, &QSocketNotifier::activated, c.get(), [raw = c.get()] { raw->readEvents(); });
    return c;
}

std::shared_ptr<WaylandConnection> WaylandConnection::shared()
{
    // Kept for the whole process: the services holding it outlive the application object.
    static auto *holder = new std::shared_ptr<WaylandConnection>();
    static bool tried = false;
    if (!tried) {
        // Set before the attempt, so a failure is remembered too: later calls return null without
        // trying again.
        tried = true;
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            *holder = open();
    }
    return *holder;
}

WaylandConnection::~WaylandConnection()
{
    // The notifier goes before the descriptor it watches is closed, and the proxies before the
    // display they belong to.
    delete m_notifier;
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_registry)
        wl_registry_destroy(m_registry);
    if (m_display)
        wl_display_disconnect(m_display);
}

void WaylandConnection::onGlobal(void *data, wl_registry *, quint32 name, const char *interface, quint32 version)
{
    auto *self = static_cast<WaylandConnection *>(data);
    const QByteArray key(interface);
    if (!self->m_globals.contains(key)) // the first of a kind (one seat is enough)
        self->m_globals.insert(key, Global{name, version});
}

void WaylandConnection::onGlobalRemove(void *data, wl_registry *, quint32 name)
{
    auto *self = static_cast<WaylandConnection *>(data);
    // Removal names a number, not an interface. A second seat that was never stored matches
    // nothing here.
    for (auto it = self->m_globals.begin(); it != self->m_globals.end(); ++it) {
        if (it->name == name) {
            self->m_globals.erase(it);
            return;
        }
    }
}

quint32 WaylandConnection::globalVersion(const char *interfaceName) const
{
    return m_globals.value(QByteArray(interfaceName)).version;
}

void *WaylandConnection::bind(const wl_interface *interface, quint32 maxVersion)
{
    const auto it = m_globals.constFind(QByteArray(interface->name));
    if (it == m_globals.constEnd())
        return nullptr;
    // A global offered at 7 with maxVersion 5 is bound at 5. Asking for more than the offered
    // version is a protocol error.
    return wl_registry_bind(m_registry, it->name, interface, std::min(it->version, maxVersion));
}

bool WaylandConnection::roundtrip()
{
    if (m_broken)
        return false;
    if (wl_display_roundtrip(m_display) < 0) {
        m_broken = true;
        return false;
    }
    return true;
}

bool WaylandConnection::dispatchWithin(int timeoutMs)
{
    if (m_broken)
        return false;
    // Reading cannot be prepared while events are still queued, so those are dispatched first.
    while (wl_display_prepare_read(m_display) != 0)
        wl_display_dispatch_pending(m_display);
    // EAGAIN means that the socket is full for now; the rest stays queued. On other errors the
    // prepared read has to be cancelled, or later readers would wait for it.
    if (wl_display_flush(m_display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(m_display);
        m_broken = true;
        return false;
    }
    pollfd pfd{wl_display_get_fd(m_display), POLLIN, 0};
    // A negative timeout becomes 0, because poll would take it as waiting without end.
    const bool readable = ::poll(&pfd, 1, std::max(0, timeoutMs)) > 0 && (pfd.revents & POLLIN);
    const int rc = readable ? wl_display_read_events(m_display) : (wl_display_cancel_read(m_display), 0);
    // Events read together with a hangup are still dispatched before the connection counts as
    // broken. A mere timeout leaves rc at 0 and returns true.
    if (rc < 0 || wl_display_dispatch_pending(m_display) < 0 || (pfd.revents & (POLLHUP | POLLERR))) {
        m_broken = true;
        // A dead socket stays readable and would fire the notifier again and again.
        m_notifier->setEnabled(false);
        return false;
    }
    return true;
}

void WaylandConnection::flush()
{
    if (!m_broken && wl_display_flush(m_display) < 0 && errno != EAGAIN)
        m_broken = true;
}

void WaylandConnection::readEvents()
{
    if (m_broken)
        return;
    // A roundtrip may have read the data already: read only what is there now.
    while (wl_display_prepare_read(m_display) != 0)
        wl_display_dispatch_pending(m_display);
    // Timeout 0: the notifier may fire for data already consumed, and the event loop must not
    // block on it.
    pollfd pfd{wl_display_get_fd(m_display), POLLIN, 0};
    const bool readable = ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
    const int rc = readable ? wl_display_read_events(m_display) : (wl_display_cancel_read(m_display), 0);
    if (rc < 0 || wl_display_dispatch_pending(m_display) < 0 || (pfd.revents & (POLLHUP | POLLERR))) {
        m_broken = true;
        m_notifier->setEnabled(false);
    }
}

} // namespace brintovale
