#pragma once
#include <QObject>

class QDBusServiceWatcher;
class QTimer;

namespace brintovale {

// Whether the desktop shows tray items, and when that changes: a StatusNotifier
// host registered with the session's watcher (a panel, an extension), or an X11
// system-tray manager. The watcher's registration signals and its name on the bus
// are followed, and while no host is there the X server's tray selection is asked
// again every half second, so a panel or a tray that starts after the application
// (or restarts) is used.
class TrayHostWatch : public QObject {
    Q_OBJECT
public:
    explicit TrayHostWatch(QObject *parent = nullptr);

    bool isAvailable() const { return m_available; }
    // Asks the bus and the X server again (also run by every registration signal).
    void refresh();

Q_SIGNALS:
    void availableChanged(bool available);

private Q_SLOTS:
    void watcherSignalled();

private:
    static bool statusNotifierHostRegistered();
    void followSystemTray();

    QDBusServiceWatcher *m_serviceWatcher;
    QTimer *m_systemTrayPoll;
    bool m_available = false;
};

} // namespace brintovale
