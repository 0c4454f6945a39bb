#include "Platform/Portal/PortalRequest.h"

#include "Platform/Logging/AppLog.h"

#include <QAtomicInteger>
#include <QFile>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>

namespace brintovale::Portal {

namespace {
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// Listens on one request path until its Response comes (or the call fails).
class PendingRequest : public QObject {
    Q_OBJECT
public:
    PendingRequest(QDBusConnection bus, QString service, QObject *context, Done done)
        : m_bus(std::move(bus)), m_service(std::move(service)), m_done(std::move(done))
    {
        // Gone with the caller: its answer has nobody to go to.
        connect(context, &QObject::destroyed, this, [this] { finish(failed, {}); });
    }

    bool listen(const QString &path)
    {
        if (path == m_path)
            return true;
        if (!m_path.isEmpty())
            m_bus.disconnect(m_service, m_path, kRequestInterface, QStringLiteral("Response"), this,
                             SLOT(onResponse(uint, QVariantMap)));
        m_path = path;
        return m_bus.connect(m_service, m_path, kRequestInterface, QStringLiteral("Response"), this,
                             SLOT(onResponse(uint, QVariantMap)));
    }

    void finish(uint response, const QVariantMap &results)
    {
        if (!m_done)
            return;
        Done done = std::move(m_done);
        m_done = nullptr;
        if (!m_path.isEmpty())
            m_bus.disconnect(m_service, m_path, kRequestInterface, QStringLiteral("Response"), this,
                             SLOT(onResponse(uint, QVariantMap)));
        deleteLater();
        done(response, results);
    }

public Q_SLOTS:
    void onResponse(uint response, const QVariantMap &results) { finish(response, results); }

private:
    QDBusConnection m_bus;
    QString m_service;
    QString m_path;
    Done m_done;
};
} // namespace

QString handlePath(const QDBusConnection &bus, const QString &kind, const QString &token)
{
    QString sender = bus.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("%1/%2/%3/%4").arg(QLatin1String(desktopPath), kind, sender, token);
}

QString newToken()
{
    static QAtomicInteger<quint32> counter(0);
    return QStringLiteral("brintovale%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
}

namespace {
struct HostRegistry {
    QMutex mutex;
    QString appId;
    QSet<QString> told; // connection, service and the portal's unique name
};
HostRegistry &hostRegistry()
{
    static HostRegistry registry;
    return registry;
}
QString registryKey(const QDBusConnection &bus, const QString &service, const QString &owner)
{
    return bus.name() + QLatin1Char('\n') + service + QLatin1Char('\n') + owner;
}
const AppLog &portalLog()
{
    static const AppLog l(QStringLiteral("Portal"));
    return l;
}
} // namespace

QString appIdScope(const QString &cgroupText, const QString &appId)
{
    if (appId.isEmpty())
        return {};
    // The unified hierarchy's line ("0::/user.slice/…/app-…-<id>-<n>.scope"); the
    // id stands whole between the launcher's part and the instance's.
    for (const QString &line : cgroupText.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("0::")))
            continue;
        const QString unit = line.section(QLatin1Char('/'), -1);
        if (!unit.startsWith(QLatin1String("app-"))
            || !(unit.endsWith(QLatin1String(".scope")) || unit.endsWith(QLatin1String(".service"))))
            continue;
        const QString name = unit.left(unit.lastIndexOf(QLatin1Char('.')));
        for (qsizetype at = name.indexOf(appId); at >= 0; at = name.indexOf(appId, at + 1)) {
            const qsizetype end = at + appId.size();
            const bool startsWhole = at > 0 && name.at(at - 1) == QLatin1Char('-');
            const bool endsWhole = end == name.size() || name.at(end) == QLatin1Char('-') || name.at(end) == QLatin1Char('@');
            if (startsWhole && endsWhole)
                return unit;
        }
    }
    return {};
}

QString ownAppIdScope(const QString &appId)
{
    QFile f(QStringLiteral("/proc/self/cgroup"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return appIdScope(QString::fromUtf8(f.readAll()), appId);
}

void setHostAppId(const QString &appId)
{
    HostRegistry &r = hostRegistry();
    const QMutexLocker lock(&r.mutex);
    r.appId = appId;
}

void registerHostApp(const QDBusConnection &bus, const QString &service)
{
    HostRegistry &r = hostRegistry();
    QString appId;
    {
        const QMutexLocker lock(&r.mutex);
        appId = r.appId;
    }
    if (appId.isEmpty() || !bus.isConnected())
        return;
    QDBusConnection connection(bus);
    const QString owner = connection.interface()->serviceOwner(service).value();
    {
        const QMutexLocker lock(&r.mutex);
        if (r.told.contains(registryKey(bus, service, owner)))
            return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, QLatin1String(desktopPath),
                                                       QStringLiteral("org.freedesktop.host.portal.Registry"),
                                                       QStringLiteral("Register"));
    call.setArguments({appId, QVariantMap()});
    // An error (an older portal without the interface, or one that knows us
    // already) changes nothing: the portal then finds the application itself, from
    // the systemd scope the desktop's menu starts it in.
    // Long enough for a portal the call starts on a busy machine: an answer that
    // comes after the time limit registers us all the same, unseen.
    const QDBusMessage reply = connection.call(call, QDBus::Block, 5000);
    // The call may have started the portal: the instance it reached is the one told.
    const QString now = owner.isEmpty() ? connection.interface()->serviceOwner(service).value() : owner;
    {
        const QMutexLocker lock(&r.mutex);
        r.told.insert(registryKey(bus, service, now));
    }
    // Which road gave the portal our id, once per portal instance: without one,
    // GNOME binds no shortcut and names no application in its dialogs.
    // "Already associated": an earlier call on this connection registered it.
    if (reply.type() == QDBusMessage::ReplyMessage || reply.errorMessage().contains(QLatin1String("already associated"))) {
        portalLog().info(QStringLiteral("portal app id %1 from the host registry").arg(appId));
        return;
    }
    const QString scope = ownAppIdScope(appId);
    const QString refused = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")
                                    || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
                                ? QStringLiteral("this portal has no host registry")
                                : QStringLiteral("the host registry refused it: ") + reply.errorMessage();
    if (!scope.isEmpty())
        portalLog().info(QStringLiteral("portal app id %1 from the systemd scope %2 (%3)").arg(appId, scope, refused));
    else
        portalLog().warning(QStringLiteral("portal app id: none (%1; not in a systemd scope named after %2)").arg(refused, appId));
}

void request(const QDBusConnection &bus, const QString &service, const QString &interface, const QString &method,
             QVariantList arguments, QObject *context, Done done)
{
    registerHostApp(bus, service);
    const QString token = newToken();
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);

    auto *pending = new PendingRequest(bus, service, context, std::move(done));
    QPointer<PendingRequest> guard(pending);
    if (!pending->listen(handlePath(bus, QStringLiteral("request"), token))) {
        pending->finish(failed, {});
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, QLatin1String(desktopPath), interface, method);
    call.setArguments(arguments);
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection(bus).asyncCall(call), pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, pending, [guard](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (!guard)
            return;
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            guard->finish(failed, {});
            return;
        }
        // Portals older than the predicted path answer with their own.
        if (!guard->listen(reply.value().path()))
            guard->finish(failed, {});
    });
}

void closeSession(const QDBusConnection &bus, const QString &service, const QString &sessionHandle)
{
    if (sessionHandle.isEmpty())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, sessionHandle, QStringLiteral("org.freedesktop.portal.Session"),
                                                       QStringLiteral("Close"));
    QDBusConnection(bus).call(call, QDBus::NoBlock);
}

QVariant property(const QDBusConnection &bus, const QString &service, const QString &interface, const QString &name,
                  int timeoutMs)
{
    registerHostApp(bus, service);
    QDBusMessage call = QDBusMessage::createMethodCall(service, QLatin1String(desktopPath),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call.setArguments({interface, name});
    const QDBusMessage reply = QDBusConnection(bus).call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

} // namespace brintovale::Portal

#include "PortalRequest.moc"
