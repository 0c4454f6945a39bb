/*
 * Reads the full text of one accessible object over a D-Bus connection opened just for that call.
 * The address of the accessibility bus comes from the session bus, and the text is requested only
 * after the owner of the bus name proves to be the expected process. A failed step gives an absent
 * answer, while an empty field gives a present but empty string.
 */
#include "Platform/Accessibility/AccessibleTextProbe.h"
#include "Platform/Core/ProcessIdentity.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

namespace brintovale {

namespace {
// Applies to each blocking call separately: address, owner and text can together take about 3
// seconds, plus the time to connect.
constexpr int timeoutMs = 1000;

std::optional<QString> a11yBusAddress()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                             QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const QDBusReply<QString> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutMs);
    if (!reply.isValid() || reply.value().isEmpty())
        return std::nullopt;
    return reply.value();
}
} // namespace

std::optional<QString> AccessibleTextProbe::text(const QString &busName, const QString &objectPath,
                                                 const QString &processIdentity)
{
    // An application's objects are on its unique connection name, at an object path.
    if (!busName.startsWith(u':') || !objectPath.startsWith(u'/') || !ProcessIdentity::isRunning(processIdentity))
        return std::nullopt;
    // Takes the second space-separated field, so "a 4711 b" gives 4711; a missing or non-numeric
    // field gives 0.
    const qint64 pid = processIdentity.section(QLatin1Char(' '), 1, 1).toLongLong();
    const auto address = a11yBusAddress();
    if (!address)
        return std::nullopt;
    // Qt returns the existing connection when a name is reused, so overlapping calls need
    // different names. Relaxed order suffices, as only uniqueness matters.
    static QAtomicInteger<int> serial;
    const QString name = QStringLiteral("brintovale-text-probe-%1").arg(serial.fetchAndAddRelaxed(1));
    std::optional<QString> out;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(*address, name);
        if (bus.isConnected()) {
            // A unique name is not handed out again while its bus runs, but a new bus
            // (a new session) starts the numbers again: the owner must be that process.
            QDBusMessage owner = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                                QStringLiteral("/org/freedesktop/DBus"),
                                                                QStringLiteral("org.freedesktop.DBus"),
                                                                QStringLiteral("GetConnectionUnixProcessID"));
            owner << busName;
            const QDBusReply<uint> ownerPID = bus.call(owner, QDBus::Block, timeoutMs);
            if (ownerPID.isValid() && qint64(ownerPID.value()) == pid) {
                QDBusMessage get = QDBusMessage::createMethodCall(busName, objectPath, QStringLiteral("org.a11y.atspi.Text"),
                                                                  QStringLiteral("GetText"));
                // Offsets 0 and -1 ask for everything from the start to the end of the text.
                get << qint32(0) << qint32(-1);
                const QDBusReply<QString> text = bus.call(get, QDBus::Block, timeoutMs);
                if (text.isValid())
                    out = text.value();
            }
        }
    }
    // The inner block has ended, so the local handle no longer keeps the connection open. This
    // also runs when connecting or the owner check failed.
    QDBusConnection::disconnectFromBus(name);
    return out;
}

} // namespace brintovale
