/*
 * Keeps one flag, m_available, that is true when a StatusNotifier host or an X11 tray manager is
 * present. The D-Bus signals and the poll timer all end in refresh(), which asks the sources
 * afresh instead of relying on what the event said, and emits availableChanged only when the
 * answer differs from the flag. The timer runs only while no host is known and X11 is available.
 */
#include "App/TrayHostWatch.h"

#include "Platform/Logging/AppLog.h"
#include "Views/Floating/X11SurfaceTraits.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

namespace brintovale {

namespace {
const QString trayWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString trayWatcherPath = QStringLiteral("/StatusNotifierWatcher");
} // namespace

TrayHostWatch::TrayHostWatch(QObject *parent)
    : QObject(parent),
      m_serviceWatcher(new QDBusServiceWatcher(trayWatcherService, QDBusConnection::sessionBus(),
                                               QDBusServiceWatcher::WatchForOwnerChange, this)),
      m_systemTrayPoll(new QTimer(this))
{
    // An X11 tray manager announces itself only to clients listening on the root
    // window; asking for its selection's owner is one cheap round trip.
    m_systemTrayPoll->setInterval(500);
    // The X11 question comes first, so a tick that finds no tray manager does not reach the
    // blocking D-Bus call in refresh().
    connect(m_systemTrayPoll, &QTimer::timeout, this, [this] {
        if (X11SurfaceTraits::screenSelectionOwned("_NET_SYSTEM_TRAY_S"))
            refresh();
    });
    connect(m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHostWatch::watcherSignalled);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // SLOT() looks its target up by name among the declared slots, and refresh() is not one of
    // them; watcherSignalled() stands in for it.
    for (const char *signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        bus.connect(trayWatcherService, trayWatcherPath, trayWatcherService, QString::fromLatin1(signal), this,
                    SLOT(watcherSignalled()));
    // Set directly rather than through refresh(): nothing can be connected to availableChanged
    // yet, so the creator reads the first value from isAvailable().
    m_available = statusNotifierHostRegistered() || X11SurfaceTraits::screenSelectionOwned("_NET_SYSTEM_TRAY_S");
    followSystemTray();
}

void TrayHostWatch::followSystemTray()
{
    if (m_available)
        m_systemTrayPoll->stop();
    else if (X11SurfaceTraits::isAvailable())
        m_systemTrayPoll->start();
}

bool TrayHostWatch::statusNotifierHostRegistered()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(trayWatcherService))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(trayWatcherService, trayWatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << trayWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // Holds the calling thread for up to 2000 ms; a timeout or a D-Bus error comes back as another
    // message type and counts as no host.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

void TrayHostWatch::watcherSignalled() { refresh(); }

void TrayHostWatch::refresh()
{
    const bool available = statusNotifierHostRegistered() || X11SurfaceTraits::screenSelectionOwned("_NET_SYSTEM_TRAY_S");
    if (available == m_available)
        return;
    // Stored before the signal goes out, so a slot that calls isAvailable() or refresh() meets the
    // new value and the same change is not emitted twice.
    m_available = available;
    followSystemTray();
    AppLog(QStringLiteral("App")).info(available ? QStringLiteral("a tray host is available")
                                                 : QStringLiteral("the tray host is gone"));
    Q_EMIT availableChanged(available);
}

} // namespace brintovale
