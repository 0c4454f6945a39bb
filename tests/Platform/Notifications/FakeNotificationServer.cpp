/*
 * Plays the desktop's notification service for tests, speaking the freedesktop interface over a
 * private session bus connection. Calls from a client arrive in the exported slots, which record
 * them in public lists, while tests call invokeAction and close to send signals back. All signals
 * leave through the connection opened by start, so start must succeed before any are sent.
 */
#include "tests/Platform/Notifications/FakeNotificationServer.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QUuid>

namespace brintovale::test {

namespace {
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
} // namespace

bool FakeNotificationServer::start(const QString &service)
{
    // Qt keeps connections by name for the whole process, so a random name gives each server a
    // connection of its own.
    m_connectionName = QStringLiteral("fake-notifications-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName);
    if (!bus.isConnected())
        return false;
    // The object is registered before the service name, so a client that sees the name owned finds
    // the object already there.
    if (!bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots))
        return false;
    if (!bus.registerService(service))
        return false;
    // Set only once the name is owned, so the destructor never releases a name that start failed
    // to get.
    m_service = service;
    return true;
}

FakeNotificationServer::~FakeNotificationServer()
{
    if (m_connectionName.isEmpty())
        return;
    QDBusConnection bus(m_connectionName);
    if (!m_service.isEmpty())
        bus.unregisterService(m_service);
    bus.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(m_connectionName);
}

QStringList FakeNotificationServer::GetCapabilities()
{
    return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("sound")};
}

uint FakeNotificationServer::Notify(const QString &appName, uint replacesId, const QString &appIcon,
                                    const QString &summary, const QString &body, const QStringList &actions,
                                    const QVariantMap &hints, int expireTimeout)
{
    // Ids count up from 1 and are not reused. A nonzero replacesId is only recorded, and the
    // notice still gets a new id.
    const uint id = m_nextId++;
    notices.append({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout, id});
    return id;
}

void FakeNotificationServer::CloseNotification(uint id)
{
    closedByClient.append(id);
    // Reason 3 is the specification's code for a notice closed by this very call.
    close(id, 3);
}

QString FakeNotificationServer::GetServerInformation(QString &vendor, QString &version, QString &specVersion)
{
    vendor = QStringLiteral("Brintovale tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    // Over D-Bus the return value is the first output, followed by the three reference parameters
    // in order.
    return QStringLiteral("fake-notifications");
}

void FakeNotificationServer::invokeAction(uint id, const QString &actionKey)
{
    // The id stays an unsigned integer inside the variant list, which gives the signal the
    // argument types the interface specifies.
    emitSignal(QStringLiteral("ActionInvoked"), {id, actionKey});
}

void FakeNotificationServer::close(uint id, uint reason)
{
    emitSignal(QStringLiteral("NotificationClosed"), {id, reason});
}

void FakeNotificationServer::emitSignal(const QString &name, const QVariantList &args)
{
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, name);
    signal.setArguments(args);
    QDBusConnection(m_connectionName).send(signal);
}

} // namespace brintovale::test
