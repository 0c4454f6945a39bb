#include "Platform/Portal/GlobalShortcutsPortal.h"

#include "Platform/Portal/PortalRequest.h"
#include "Platform/Portal/PortalShortcutList.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPointer>

namespace brintovale {

namespace {
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
} // namespace

GlobalShortcutsPortal::GlobalShortcutsPortal(const QDBusConnection &bus, const QString &service)
    : m_bus(bus), m_service(service)
{
    registerPortalShortcutTypes();
}

GlobalShortcutsPortal::~GlobalShortcutsPortal() { Portal::closeSession(m_bus, m_service, m_session); }

bool GlobalShortcutsPortal::isAvailable()
{
    if (m_available < 0) {
        // The first question may start the portal service: give it time to come up.
        const QVariant version = Portal::property(m_bus, m_service, kShortcutsInterface, QStringLiteral("version"), 1500);
        m_available = version.isValid() && version.toUInt() >= 1 ? 1 : 0;
    }
    return m_available == 1;
}

bool GlobalShortcutsPortal::allBound() const
{
    if (m_state != State::bound || m_shortcuts.isEmpty())
        return false;
    for (const Shortcut &s : m_shortcuts)
        if (s.trigger.isEmpty())
            return false;
    return true;
}

void GlobalShortcutsPortal::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
}

void GlobalShortcutsPortal::start(const QList<Shortcut> &shortcuts)
{
    if (m_state == State::starting || m_state == State::bound)
        return;
    m_shortcuts = shortcuts;
    setState(State::starting);
    const QVariantMap options{{QStringLiteral("session_handle_token"), Portal::newToken()}};
    QPointer<GlobalShortcutsPortal> self(this);
    Portal::request(m_bus, m_service, kShortcutsInterface, QStringLiteral("CreateSession"), {options}, this,
                    [self](uint response, const QVariantMap &results) {
                        if (!self)
                            return;
                        const QString session = results.value(QStringLiteral("session_handle")).toString();
                        if (response != Portal::success || session.isEmpty()) {
                            self->setState(State::failed);
                            return;
                        }
                        self->m_session = session;
                        // Every shortcut of the application comes through these; only ours count.
                        const QString path = QLatin1String(Portal::desktopPath);
                        self->m_bus.connect(self->m_service, path, kShortcutsInterface, QStringLiteral("Activated"), self,
                                            SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
                        self->m_bus.connect(self->m_service, path, kShortcutsInterface, QStringLiteral("Deactivated"), self,
                                            SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
                        self->m_bus.connect(self->m_service, path, kShortcutsInterface, QStringLiteral("ShortcutsChanged"),
                                            self, SLOT(onShortcutsChanged(QDBusMessage)));
                        self->m_bus.connect(self->m_service, session, kSessionInterface, QStringLiteral("Closed"), self,
                                            SLOT(onSessionClosed()));
                        self->bind();
                    });
}

void GlobalShortcutsPortal::bind()
{
    PortalShortcutList list;
    for (const Shortcut &s : std::as_const(m_shortcuts)) {
        QVariantMap properties{{QStringLiteral("description"), s.description}};
        if (!s.preferredTrigger.isEmpty())
            properties.insert(QStringLiteral("preferred_trigger"), s.preferredTrigger);
        list.append({s.id, properties});
    }
    QPointer<GlobalShortcutsPortal> self(this);
    Portal::request(m_bus, m_service, kShortcutsInterface, QStringLiteral("BindShortcuts"),
                    {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(list), QString(), QVariantMap()},
                    this, [self](uint response, const QVariantMap &results) {
                        if (!self)
                            return;
                        if (response != Portal::success) {
                            // Refused or failed: the session is of no use.
                            Portal::closeSession(self->m_bus, self->m_service, self->m_session);
                            self->m_session.clear();
                            self->setState(State::failed);
                            return;
                        }
                        self->takeBindings(results.value(QStringLiteral("shortcuts")));
                        self->setState(State::bound);
                    });
}

void GlobalShortcutsPortal::takeBindings(const QVariant &shortcuts)
{
    const PortalShortcutList bound = portalShortcutsFrom(shortcuts);
    for (Shortcut &s : m_shortcuts) {
        s.trigger.clear();
        for (const PortalShortcutEntry &entry : bound)
            if (entry.id == s.id)
                s.trigger = entry.properties.value(QStringLiteral("trigger_description")).toString();
    }
}

void GlobalShortcutsPortal::onActivated(const QDBusObjectPath &session, const QString &id, qulonglong, const QVariantMap &)
{
    if (session.path() == m_session && m_state == State::bound)
        Q_EMIT activated(id);
}

void GlobalShortcutsPortal::onDeactivated(const QDBusObjectPath &session, const QString &id, qulonglong,
                                          const QVariantMap &)
{
    if (session.path() == m_session && m_state == State::bound)
        Q_EMIT deactivated(id);
}

void GlobalShortcutsPortal::onShortcutsChanged(const QDBusMessage &message)
{
    const QVariantList args = message.arguments();
    if (args.size() < 2 || args.at(0).value<QDBusObjectPath>().path() != m_session)
        return;
    takeBindings(args.at(1));
    Q_EMIT stateChanged();
}

void GlobalShortcutsPortal::onSessionClosed()
{
    // The desktop ended the session (the user revoked it, the portal restarted).
    m_session.clear();
    setState(State::closed);
}

} // namespace brintovale
