/*
 * Posts notices to a notification server over D-Bus and turns clicks on them into
 * responseReceived. Callers know a notice by their own identifier, the server by a number that
 * arrives only in the reply to Notify. Until then the identifier waits in m_posting; afterwards
 * m_open maps the server's number to the notice, until remove() or a closed signal drops it.
 * Results come back through the event loop, with an empty error text meaning success.
 */
#include "Platform/Notifications/FreedesktopNotificationCenter.h"

#include "Platform/Core/LaunchEnvironment.h"

#include "NotificationsInterface.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>

namespace brintovale {

namespace {
// The action a server reports when the body of a notice is clicked.
const QString kDefaultAction = QStringLiteral("default");
} // namespace

FreedesktopNotificationCenter::FreedesktopNotificationCenter(const QDBusConnection &bus, const QString &service)
    : m_server(std::make_unique<OrgFreedesktopNotificationsInterface>(service, QString::fromLatin1(objectPath),
                                                                       bus))
{
    // The proxy subscribes to the signals of the service name, so a signal from
    // any other peer on the bus never reaches these slots.
    connect(m_server.get(), &OrgFreedesktopNotificationsInterface::ActionInvoked, this,
            &FreedesktopNotificationCenter::onActionInvoked);
    connect(m_server.get(), &OrgFreedesktopNotificationsInterface::NotificationClosed, this,
            &FreedesktopNotificationCenter::onNotificationClosed);
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() = default;

// Any reply to GetServerInformation counts as success; its contents are not looked at. The timer
// and the watcher are both tied to this object, so done is not called once the object is
// destroyed.
void FreedesktopNotificationCenter::askServer(std::function<void(const QString &error)> done)
{
    if (!m_server->connection().isConnected()) {
        const QString error = QStringLiteral("no session bus: %1").arg(m_server->connection().lastError().message());
        // Deferred so that done never runs before askServer() has returned, just as on the path
        // that waits for a reply.
        QTimer::singleShot(0, this, [done, error] { done(error); });
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(m_server->GetServerInformation(), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QString, QString, QString, QString> reply = *w;
        if (reply.isError())
            done(QStringLiteral("no notification service answered: %1").arg(reply.error().message()));
        else
            done(QString());
    });
}

void FreedesktopNotificationCenter::requestAuthorization(AuthorizationHandler done)
{
    askServer([done](const QString &error) { done(error.isEmpty(), error); });
}

void FreedesktopNotificationCenter::notificationSettings(SettingsHandler done)
{
    // There is no user permission to query here: denied means that the bus or the server could not
    // be reached.
    askServer([done](const QString &error) {
        done(error.isEmpty() ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied);
    });
}

void FreedesktopNotificationCenter::add(const UserNotificationRequest &request, AddHandler done)
{
    if (!m_server->connection().isConnected()) {
        const QString error = QStringLiteral("no session bus: %1").arg(m_server->connection().lastError().message());
        QTimer::singleShot(0, this, [done, error] { done(error); });
        return;
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(LaunchEnvironment::desktopId));
    if (request.playsDefaultSound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    // -1 leaves the display time to the server, while 0 below means the notice does not expire.
    int timeout = -1;
    // The urgency hint has to travel as a D-Bus byte, hence the uchar; a plain int would be sent
    // with another type.
    if (request.staysUntilRemoved) {
        // Critical notices stay on screen until closed; transient ones leave no entry behind.
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2)));
        hints.insert(QStringLiteral("transient"), true);
        timeout = 0;
    }
    // Only the click on the body, no buttons.
    const QStringList actions{kDefaultAction, QString()};
    // The 0 replaces no existing notice, so the server assigns a new number. Actions are read as
    // pairs of key and label, so the list must keep an even length.
    auto *watcher = new QDBusPendingCallWatcher(
        m_server->Notify(QStringLiteral("Brintovale"), 0, QString(), request.title, request.body, actions, hints, timeout),
        this);
    const OpenNotice notice{request.identifier, request.userInfo};
    // False means still wanted; remove() sets it to true if it is called before the reply arrives.
    m_posting.insert(request.identifier, false);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, done, notice](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        const bool removed = m_posting.take(notice.identifier);
        if (reply.isError()) {
            done(reply.error().message().isEmpty() ? reply.error().name() : reply.error().message());
            return;
        }
        // remove() had no number to close at the time, so the close is sent now and the notice
        // never enters m_open. done still reports success, because the post itself worked.
        if (removed) {
            m_server->CloseNotification(reply.value());
        } else {
            m_open.insert(reply.value(), notice);
        }
        done(QString());
    });
}

void FreedesktopNotificationCenter::remove(const QString &identifier)
{
    if (const auto posting = m_posting.find(identifier); posting != m_posting.end())
        *posting = true;
    // m_open is keyed by the server's number, so finding an identifier takes a full pass, which
    // also closes several notices that share it.
    for (auto it = m_open.begin(); it != m_open.end();) {
        if (it->identifier == identifier) {
            m_server->CloseNotification(it.key());
            it = m_open.erase(it);
        } else {
            ++it;
        }
    }
}

void FreedesktopNotificationCenter::onActionInvoked(uint id, const QString &actionKey)
{
    if (actionKey != kDefaultAction)
        return;
    const auto it = m_open.constFind(id);
    if (it == m_open.cend())
        return;
    // Copied because a connected slot may call remove(), which would erase the entry while its
    // fields are still in use. The entry itself stays until the notice is closed.
    const OpenNotice notice = it.value();
    Q_EMIT responseReceived(notice.identifier, notice.userInfo);
}

void FreedesktopNotificationCenter::onNotificationClosed(uint id, uint)
{
    // After remove() the entry is already gone, and this does nothing.
    m_open.remove(id);
}

} // namespace brintovale
