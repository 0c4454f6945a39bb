/*
 * Plays the desktop portal on the session bus, so that portal clients can be tested without a
 * desktop or a user. Calls reach thin interface objects, which pass them on to one FakePortal; it
 * notes them in m_record and lets m_behaviour decide the outcome. A request is answered twice,
 * first with its object path and later with a Response signal on that path. For key input the
 * order matters: SelectDevices stores the restore token that Start uses, and keys are accepted
 * only for a started session. m_mutex guards the shared state, because calls come in on other
 * threads than the test's.
 */
#include "tests/Platform/Portal/FakePortal.h"

#include <QDBusConnection>
#include <QMutexLocker>
#include <QTimer>
#include <QUuid>

namespace brintovale::test {

namespace {
const QString kDesktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRemote = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

// Turns the caller's unique bus name into a path element: ":1.42" becomes "1_42". Clients build
// the same path themselves to listen for the Response before they call, so the form must match
// exactly.
QString senderElement(const QDBusMessage &msg)
{
    QString sender = msg.service();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    return sender.replace(QLatin1Char('.'), QLatin1Char('_'));
}
} // namespace

FakePortal::FakePortal(Behaviour behaviour) : m_behaviour(std::move(behaviour))
{
    registerPortalShortcutTypes();
}

FakePortal::~FakePortal()
{
    // The name is empty if start() was not called. The service and objects leave the bus first, so
    // that no new call is sent to m_host while its thread is being stopped.
    if (!m_connectionName.isEmpty()) {
        QDBusConnection bus(m_connectionName);
        bus.unregisterService(m_service);
        bus.unregisterObject(kDesktopPath);
        bus.unregisterObject(kDesktopPath + QStringLiteral("/session"));
        QDBusConnection::disconnectFromBus(m_connectionName);
    }
    // The host is deleted through the finished signal connected in start(), so the thread has to
    // end before this object goes away.
    m_thread.quit();
    m_thread.wait();
}

bool FakePortal::start(const QString &service)
{
    // Has no parent, because an object with one cannot be moved to another thread. What is
    // attached to it as a child moves along with it.
    m_host = new QObject;
    new FakeGlobalShortcuts(m_host, this);
    new FakeRemoteDesktop(m_host, this);
    if (m_behaviour.registry)
        new FakeRegistry(m_host, this);
    // Not moved: the bus calls it from its own thread, and it only records.
    m_sessions = std::make_unique<FakeSessions>(this);
    m_host->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_host, &QObject::deleteLater);
    m_thread.start();

    // A name of its own gives a connection of its own; connectToBus() with a name already in use
    // would return the existing one. Several fakes can so exist in one process.
    m_connectionName = QStringLiteral("fake-portal-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName);
    if (!bus.isConnected())
        return false;
    if (!bus.registerObject(kDesktopPath, m_host, QDBusConnection::ExportAdaptors))
        return false;
    if (!bus.registerVirtualObject(kDesktopPath + QStringLiteral("/session"), m_sessions.get(),
                                   QDBusConnection::SubPath))
        return false;
    // The service name is claimed last: a client that sees it appear finds the objects already in
    // place.
    if (!bus.registerService(service))
        return false;
    m_service = service;
    return true;
}

// Returns a copy made under the lock, so a test can look through it while further calls are being
// recorded.
FakePortal::Record FakePortal::record() const
{
    QMutexLocker lock(&m_mutex);
    return m_record;
}

// Makes the request path and schedules the Response signal for it. A caller ":1.42" with the token
// "t1" gets /org/freedesktop/portal/desktop/request/1_42/t1. The caller's slot returns this path
// as its direct reply.
QDBusObjectPath FakePortal::respond(const QDBusMessage &msg, const QVariantMap &options, uint response,
                                    const QVariantMap &results, int delayMs)
{
    const QString path = QStringLiteral("%1/request/%2/%3")
                             .arg(kDesktopPath, senderElement(msg), options.value(QStringLiteral("handle_token")).toString());
    const QString connection = m_connectionName;
    // After the method's reply, as the portal answers.
    QTimer::singleShot(delayMs, m_host, [connection, path, response, results] {
        QDBusMessage signal =
            QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        signal.setArguments({response, results});
        QDBusConnection(connection).send(signal);
    });
    return QDBusObjectPath(path);
}

QDBusObjectPath FakePortal::createSession(const QString &interface, const QVariantMap &options, const QDBusMessage &msg)
{
    const QString session = QStringLiteral("%1/session/%2/%3")
                                .arg(kDesktopPath, senderElement(msg),
                                     options.value(QStringLiteral("session_handle_token")).toString());
    {
        QMutexLocker lock(&m_mutex);
        m_record.calls.append(interface + QStringLiteral(".CreateSession"));
        // Remembers that this connection has used the portal; registerApp() refuses it from now
        // on.
        m_callers.insert(msg.service());
        // Only the shortcuts session is kept, since the key signals need its path. A newer session
        // replaces an older one.
        if (interface == kShortcuts)
            m_shortcutsSession = session;
    }
    return respond(msg, options, 0, {{QStringLiteral("session_handle"), session}});
}

QDBusObjectPath FakePortal::bindShortcuts(const QDBusObjectPath &session, const PortalShortcutList &shortcuts,
                                          const QVariantMap &options, const QDBusMessage &msg)
{
    PortalShortcutList bound;
    {
        QMutexLocker lock(&m_mutex);
        m_record.calls.append(QStringLiteral("BindShortcuts"));
        m_record.bound = shortcuts;
    }
    for (const PortalShortcutEntry &s : shortcuts) {
        QVariantMap properties = s.properties;
        // A shortcut without a configured key is still bound, with just the properties the client
        // sent.
        if (m_behaviour.keys.contains(s.id))
            properties.insert(QStringLiteral("trigger_description"), m_behaviour.keys.value(s.id));
        bound.append({s.id, properties});
    }
    QVariantMap results;
    // Any other response code goes out with empty results and leaves the keys kept from an earlier
    // binding as they were.
    if (m_behaviour.bindResponse == 0) {
        results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(bound));
        QMutexLocker lock(&m_mutex);
        m_keptKeys = bound;
    }
    return respond(msg, options, m_behaviour.bindResponse, results);
}

QDBusObjectPath FakePortal::listShortcuts(const QVariantMap &options, const QDBusMessage &msg)
{
    PortalShortcutList listed;
    {
        QMutexLocker lock(&m_mutex);
        m_record.calls.append(QStringLiteral("ListShortcuts"));
        // Otherwise the list is empty, as for a portal that has forgotten the bindings.
        if (m_behaviour.keepsKeys)
            listed = m_keptKeys;
    }
    return respond(msg, options, 0, {{QStringLiteral("shortcuts"), QVariant::fromValue(listed)}});
}

QDBusObjectPath FakePortal::selectDevices(const QDBusObjectPath &session, const QVariantMap &options,
                                          const QDBusMessage &msg)
{
    QMutexLocker lock(&m_mutex);
    m_record.calls.append(QStringLiteral("SelectDevices"));
    const QString token = options.value(QStringLiteral("restore_token")).toString();
    if (!token.isEmpty())
        m_record.restoreTokensOffered.append(token);
    // Counts calls that mention persistence at all, even with an empty token, whereas
    // restoreTokensOffered takes only tokens with content.
    if (options.contains(QStringLiteral("persist_mode")) || options.contains(QStringLiteral("restore_token")))
        ++m_record.persistenceAsked;
    // Kept per session until startSession() looks it up. An empty token is stored too and matches
    // no valid one there.
    m_pendingToken.insert(session.path(), token);
    lock.unlock();
    // Bit 1 of the device types is the keyboard. Types 3 includes it and succeeds; types 2, or no
    // types at all, gives response 2.
    const bool keyboard = options.value(QStringLiteral("types")).toUInt() & 1;
    return respond(msg, options, keyboard ? 0 : 2, {});
}

QDBusObjectPath FakePortal::startSession(const QDBusObjectPath &session, const QVariantMap &options,
                                         const QDBusMessage &msg)
{
    QMutexLocker lock(&m_mutex);
    m_record.calls.append(QStringLiteral("Start"));
    const QString offered = m_pendingToken.value(session.path());
    // A valid token restores the session without asking; each one is good once.
    // Version 1 knows no tokens.
    const bool tokens = m_behaviour.remoteDesktopVersion >= 2;
    // remove() tells whether the token was valid and uses it up in the same step, so offering it
    // again leads to the dialog. Below version 2 it is not called at all.
    const bool restored = tokens && m_validTokens.remove(offered);
    bool allowed = restored;
    if (!restored) {
        ++m_record.dialogs;
        allowed = m_behaviour.userAllows;
    }
    QVariantMap results;
    if (allowed) {
        m_record.startedSessions.append(session.path());
        results = {{QStringLiteral("devices"), uint(1)}};
        if (tokens) {
            // Each permitted start hands out a fresh token, also when it was itself restored from
            // one; the client must keep the newest.
            const QString next = QStringLiteral("restore-%1").arg(m_nextToken++);
            m_validTokens.insert(next);
            results.insert(QStringLiteral("restore_token"), next);
        }
    }
    lock.unlock();
    // Response 0 is success and 1 is the user's refusal. Only this request uses the configured
    // delay, like a dialog that stays open for a while.
    return respond(msg, options, allowed ? 0 : 1, results, m_behaviour.startDelayMs);
}

bool FakePortal::notifyKeycode(const QDBusObjectPath &session, int keycode, uint state)
{
    QMutexLocker lock(&m_mutex);
    // Closing a session does not take it out of startedSessions, so both lists have to be checked.
    // Refused keys are not recorded.
    if (!m_record.startedSessions.contains(session.path()) || m_record.closedSessions.contains(session.path()))
        return false;
    m_record.keys.append({session.path(), keycode, state});
    return true;
}

bool FakePortal::registerApp(const QString &appId, const QDBusMessage &msg)
{
    QMutexLocker lock(&m_mutex);
    m_record.calls.append(QStringLiteral("Register"));
    // As the portal documents it: once per connection, before any portal call.
    if (m_callers.contains(msg.service()) || m_registered.contains(msg.service())) {
        // The call itself was recorded above, so a refused attempt appears in calls as well, but
        // not in registered.
        ++m_record.refusedRegistrations;
        return false;
    }
    m_registered.insert(msg.service());
    m_record.registered.append(appId);
    return true;
}

void FakePortal::sendError(const QDBusMessage &msg, const QString &text)
{
    QDBusConnection(m_connectionName)
        .send(msg.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"), text));
}

void FakePortal::closeSession(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_record.closedSessions.append(path);
}

// The path is copied under the lock and the signal sent without it. A shortcuts session has to
// exist, as its path is the first argument.
void FakePortal::emitShortcutSignal(const QString &name, const QString &id, qulonglong timestamp)
{
    QString session;
    {
        QMutexLocker lock(&m_mutex);
        session = m_shortcutsSession;
    }
    QDBusMessage signal = QDBusMessage::createSignal(kDesktopPath, kShortcuts, name);
    signal.setArguments({QVariant::fromValue(QDBusObjectPath(session)), id, timestamp, QVariantMap()});
    QDBusConnection(m_connectionName).send(signal);
}

void FakePortal::press(const QString &id, qulonglong timestamp) { emitShortcutSignal(QStringLiteral("Activated"), id, timestamp); }
void FakePortal::release(const QString &id) { emitShortcutSignal(QStringLiteral("Deactivated"), id); }

// Only sends the signal; unlike endSession() it does not add the session to closedSessions.
void FakePortal::closeShortcutsSession()
{
    QString session;
    {
        QMutexLocker lock(&m_mutex);
        session = m_shortcutsSession;
    }
    QDBusMessage signal =
        QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
    signal.setArguments({QVariantMap()});
    QDBusConnection(m_connectionName).send(signal);
}

void FakePortal::endSession(const QString &path)
{
    // Recorded before the signal goes out, so keys from a client that has not yet heard of the end
    // are already refused.
    closeSession(path);
    QDBusMessage signal =
        QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
    signal.setArguments({QVariantMap()});
    QDBusConnection(m_connectionName).send(signal);
}

// Affects later starts only: the next one has to ask again, while sessions already started go on.
void FakePortal::revokeTokens()
{
    QMutexLocker lock(&m_mutex);
    m_validTokens.clear();
}

QDBusObjectPath FakeGlobalShortcuts::CreateSession(const QVariantMap &options, const QDBusMessage &msg)
{
    return m_portal->createSession(kShortcuts, options, msg);
}

QDBusObjectPath FakeGlobalShortcuts::BindShortcuts(const QDBusObjectPath &session, const PortalShortcutList &shortcuts,
                                                   const QString &, const QVariantMap &options, const QDBusMessage &msg)
{
    return m_portal->bindShortcuts(session, shortcuts, options, msg);
}

QDBusObjectPath FakeGlobalShortcuts::ListShortcuts(const QDBusObjectPath &, const QVariantMap &options,
                                                   const QDBusMessage &msg)
{
    return m_portal->listShortcuts(options, msg);
}

QDBusObjectPath FakeRemoteDesktop::CreateSession(const QVariantMap &options, const QDBusMessage &msg)
{
    return m_portal->createSession(kRemote, options, msg);
}

QDBusObjectPath FakeRemoteDesktop::SelectDevices(const QDBusObjectPath &session, const QVariantMap &options,
                                                 const QDBusMessage &msg)
{
    return m_portal->selectDevices(session, options, msg);
}

QDBusObjectPath FakeRemoteDesktop::Start(const QDBusObjectPath &session, const QString &, const QVariantMap &options,
                                         const QDBusMessage &msg)
{
    return m_portal->startSession(session, options, msg);
}

void FakeRemoteDesktop::NotifyKeyboardKeycode(const QDBusObjectPath &session, const QVariantMap &, int keycode,
                                              uint state, const QDBusMessage &msg)
{
    if (m_portal->notifyKeycode(session, keycode, state))
        return;
    // Without this QtDBus would send its ordinary empty reply when the slot returns, and the
    // caller would take the key as accepted.
    msg.setDelayedReply(true);
    m_portal->sendError(msg, QStringLiteral("session not started"));
}

void FakeRegistry::Register(const QString &appId, const QVariantMap &, const QDBusMessage &msg)
{
    if (m_portal->registerApp(appId, msg))
        return;
    // As for the key calls, this holds back the automatic success reply, so that the error is the
    // only answer.
    msg.setDelayedReply(true);
    m_portal->sendError(msg, QStringLiteral("registering is possible once, before any portal call"));
}

// The sessions are one virtual object without a class behind each path, so the interface
// description has to be written out here.
QString FakeSessions::introspect(const QString &) const
{
    return QStringLiteral("<interface name=\"org.freedesktop.portal.Session\"><method name=\"Close\"/>"
                          "<signal name=\"Closed\"><arg type=\"a{sv}\"/></signal></interface>");
}

// Receives messages for all paths below /session. Returning false reports the message as not
// handled, so only Close on the session interface gets our reply.
bool FakeSessions::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    if (message.interface() != QLatin1String("org.freedesktop.portal.Session")
        || message.member() != QLatin1String("Close"))
        return false;
    m_portal->closeSession(message.path());
    // A virtual object gets no automatic reply; without this the caller of Close would wait until
    // its timeout.
    connection.send(message.createReply());
    return true;
}

} // namespace brintovale::test
