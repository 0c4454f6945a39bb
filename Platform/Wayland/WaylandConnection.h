#pragma once
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <functional>
#include <memory>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_interface;

class QSocketNotifier;

namespace brintovale {

// A Wayland client connection of our own, apart from the one Qt draws with, so the
// virtual keyboard and the clipboard work whatever window (if any) has focus.
// Events are read on the main thread; main thread only.
class WaylandConnection : public QObject {
    Q_OBJECT
public:
    // The compositor of $WAYLAND_DISPLAY (or the named socket); null when none answers.
    static std::shared_ptr<WaylandConnection> open(const QByteArray &socketName = {});
    // One connection for the process, opened on first use; null outside a Wayland session.
    static std::shared_ptr<WaylandConnection> shared();
    ~WaylandConnection() override;

    wl_display *display() const { return m_display; }
    // The first seat, bound at open; null when the compositor has none.
    wl_seat *seat() const { return m_seat; }
    // The seat has (or had) a keyboard: only then may its keyboard be asked for.
    bool seatHasKeyboard() const { return m_seatCapabilities & 2u; }
    bool seatHasPointer() const { return m_seatCapabilities & 1u; }
    // Whether the compositor offers the global, and at which version (0: not offered).
    quint32 globalVersion(const char *interfaceName) const;
    // Binds the global at min(its version, maxVersion); null when it is not offered.
    void *bind(const wl_interface *interface, quint32 maxVersion);

    // Sends what is queued and waits until the compositor has handled it (and every
    // event before the answer is dispatched); false when the connection broke.
    bool roundtrip();
    // Sends what is queued, then waits up to timeoutMs for events and dispatches
    // them (main thread; a caller waiting on a condition the events change); false
    // when the connection broke.
    bool dispatchWithin(int timeoutMs);
    // Sends queued requests; reads nothing.
    void flush();
    bool isBroken() const { return m_broken; }

private:
    WaylandConnection() = default;
    void readEvents();
    static void onGlobal(void *data, wl_registry *registry, quint32 name, const char *interface, quint32 version);
    static void onGlobalRemove(void *data, wl_registry *registry, quint32 name);

    struct Global {
        quint32 name = 0;
        quint32 version = 0;
    };
    wl_display *m_display = nullptr;
    wl_registry *m_registry = nullptr;
    wl_seat *m_seat = nullptr;
    QHash<QByteArray, Global> m_globals;
    quint32 m_seatCapabilities = 0;
    QSocketNotifier *m_notifier = nullptr;
    bool m_broken = false;
};

} // namespace brintovale
