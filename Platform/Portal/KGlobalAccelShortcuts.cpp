#include "Platform/Portal/KGlobalAccelShortcuts.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QKeySequence>
#include <QPointer>
#include <algorithm>
#include <utility>

namespace brintovale {

namespace {
const QString kServiceInterface = QStringLiteral("org.kde.KGlobalAccel");
const QString kComponentInterface = QStringLiteral("org.kde.kglobalaccel.Component");
const QString kRoot = QStringLiteral("/kglobalaccel");
// setShortcut's flags: the action is present (its keys are live); the keys given
// are the defaults (what System Settings' "Defaults" restores). Without "no
// autoloading" the service answers with the keys the user gave the action
// before, where there are any.
constexpr uint kSetPresent = 2;
constexpr uint kIsDefault = 8;
// A busy service (KWin under load) answers late, and a late answer is as good as
// a quick one: only a service that does not answer at all fails a step.
constexpr int kCallMs = 60000;
// A failed registration is tried again while the service is there, ever less often.
constexpr int kFirstRetryMs = 1000;
constexpr int kLastRetryMs = 30000;
} // namespace

KGlobalAccelShortcuts::KGlobalAccelShortcuts(const QString &component, const QString &friendlyName,
                                             const QDBusConnection &bus, const QString &service)
    : DesktopShortcuts(nullptr), m_bus(bus), m_service(service), m_component(component), m_friendlyName(friendlyName)
{
    // A restarted service (KWin restarting, the daemon on Plasma 6) knows nothing of us.
    m_watcher = new QDBusServiceWatcher(m_service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &KGlobalAccelShortcuts::onOwnerChanged);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &KGlobalAccelShortcuts::retry);
}

KGlobalAccelShortcuts::~KGlobalAccelShortcuts()
{
    // Whatever became of the registration (bound, failed, still under way), the
    // service may hold our actions active: inactive ones keep their keys in the
    // settings but take no key from anyone. The calls reach the service in order,
    // so waiting for the last waits for all, within one short budget.
    if (m_generation == 0)
        return;
    QDBusPendingCall last = QDBusPendingCall::fromCompletedCall(QDBusMessage());
    for (const Shortcut &s : std::as_const(m_shortcuts)) {
        QDBusMessage call = QDBusMessage::createMethodCall(m_service, kRoot, kServiceInterface, QStringLiteral("setInactive"));
        call << actionId(s);
        last = m_bus.asyncCall(call, 500);
    }
    last.waitForFinished();
}

bool KGlobalAccelShortcuts::isAvailable() const
{
    QDBusConnectionInterface *bus = m_bus.interface();
    if (!bus)
        return false;
    if (bus->isServiceRegistered(m_service).value())
        return true;
    return bus->activatableServiceNames().value().contains(m_service);
}

QStringList KGlobalAccelShortcuts::actionId(const Shortcut &s) const
{
    // The service's action id: component, action, then their names as the settings show them.
    return {m_component, s.id, m_friendlyName, s.description};
}

void KGlobalAccelShortcuts::start(const QList<Shortcut> &shortcuts)
{
    if (m_state == State::starting || m_state == State::bound)
        return;
    m_shortcuts = shortcuts;
    registerAll();
}

void KGlobalAccelShortcuts::registerAll()
{
    if (m_shortcuts.isEmpty())
        return;
    m_retry.stop();
    setState(State::starting);
    const int generation = ++m_generation;
    m_failed = false;
    m_pending = int(m_shortcuts.size());
    // One connection's calls reach the service in the order sent: each action is
    // registered, given its defaults, then made present, and the last answer says
    // which keys it really has.
    for (int i = 0; i < m_shortcuts.size(); ++i) {
        const QStringList id = actionId(m_shortcuts.at(i));
        const QList<int> keys = m_shortcuts.at(i).defaultKeys;
        QDBusMessage doRegister = QDBusMessage::createMethodCall(m_service, kRoot, kServiceInterface, QStringLiteral("doRegister"));
        doRegister << id;
        m_bus.asyncCall(doRegister, kCallMs);
        QDBusMessage defaults = QDBusMessage::createMethodCall(m_service, kRoot, kServiceInterface, QStringLiteral("setShortcut"));
        defaults << id << QVariant::fromValue(keys) << kIsDefault;
        m_bus.asyncCall(defaults, kCallMs);
        QDBusMessage present = QDBusMessage::createMethodCall(m_service, kRoot, kServiceInterface, QStringLiteral("setShortcut"));
        present << id << QVariant::fromValue(keys) << kSetPresent;
        auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(present, kCallMs), this);
        QPointer<KGlobalAccelShortcuts> self(this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [self, watcher, i, generation] {
            watcher->deleteLater();
            if (!self || generation != self->m_generation)
                return;
            const QDBusPendingReply<QList<int>> reply = *watcher;
            if (reply.isError())
                self->m_failed = true;
            else
                self->takeKeys(i, reply.value());
            if (--self->m_pending > 0)
                return;
            if (self->m_failed) {
                self->fail();
                return;
            }
            QDBusMessage component = QDBusMessage::createMethodCall(self->m_service, kRoot, kServiceInterface,
                                                                    QStringLiteral("getComponent"));
            component << self->m_component;
            auto *named = new QDBusPendingCallWatcher(self->m_bus.asyncCall(component, kCallMs), self);
            connect(named, &QDBusPendingCallWatcher::finished, self, [self, named, generation] {
                named->deleteLater();
                if (!self || generation != self->m_generation)
                    return;
                const QDBusPendingReply<QDBusObjectPath> path = *named;
                if (path.isError()) {
                    self->fail();
                    return;
                }
                self->m_retryMs = kFirstRetryMs;
                self->listen(path.value().path());
                self->setState(State::bound);
            });
        });
    }
}

void KGlobalAccelShortcuts::fail()
{
    setState(State::failed);
    m_retry.start(m_retryMs);
    m_retryMs = std::min(m_retryMs * 2, kLastRetryMs);
}

void KGlobalAccelShortcuts::retry()
{
    // A service gone from the bus is registered with again when it comes back.
    if (m_state != State::failed)
        return;
    QDBusConnectionInterface *bus = m_bus.interface();
    if (bus && bus->isServiceRegistered(m_service).value())
        registerAll();
}

void KGlobalAccelShortcuts::takeKeys(int index, const QList<int> &keys)
{
    // The service answers 0 for a key it did not bind (another component holds it).
    QStringList words;
    for (int key : keys)
        if (key != 0)
            words.append(keyText(key));
    m_shortcuts[index].trigger = words.join(QStringLiteral(", "));
}

void KGlobalAccelShortcuts::listen(const QString &path)
{
    if (path == m_path)
        return;
    if (!m_path.isEmpty()) {
        m_bus.disconnect(m_service, m_path, kComponentInterface, QStringLiteral("globalShortcutPressed"), this,
                         SLOT(onPressed(QString, QString, qlonglong)));
        m_bus.disconnect(m_service, m_path, kComponentInterface, QStringLiteral("globalShortcutReleased"), this,
                         SLOT(onReleased(QString, QString, qlonglong)));
    } else {
        // A key changed in the settings comes to the application that owns the action.
        m_bus.connect(m_service, kRoot, kServiceInterface, QStringLiteral("yourShortcutGotChanged"), this,
                      SLOT(onShortcutChanged(QStringList, QList<int>)));
        m_bus.connect(m_service, kRoot, kServiceInterface, QStringLiteral("yourShortcutsChanged"), this,
                      SLOT(onShortcutsChanged(QDBusMessage)));
    }
    m_path = path;
    m_bus.connect(m_service, m_path, kComponentInterface, QStringLiteral("globalShortcutPressed"), this,
                  SLOT(onPressed(QString, QString, qlonglong)));
    m_bus.connect(m_service, m_path, kComponentInterface, QStringLiteral("globalShortcutReleased"), this,
                  SLOT(onReleased(QString, QString, qlonglong)));
}

void KGlobalAccelShortcuts::onPressed(const QString &component, const QString &action, qlonglong)
{
    if (component != m_component || m_state != State::bound || m_down.contains(action))
        return;
    m_down.insert(action);
    Q_EMIT activated(action);
}

void KGlobalAccelShortcuts::onReleased(const QString &component, const QString &action, qlonglong)
{
    if (component != m_component || !m_down.remove(action))
        return;
    Q_EMIT deactivated(action);
}

void KGlobalAccelShortcuts::onShortcutChanged(const QStringList &id, const QList<int> &keys)
{
    if (id.size() < 2 || id.at(0) != m_component)
        return;
    for (int i = 0; i < m_shortcuts.size(); ++i)
        if (m_shortcuts.at(i).id == id.at(1)) {
            takeKeys(i, keys);
            Q_EMIT stateChanged();
        }
}

void KGlobalAccelShortcuts::onShortcutsChanged(const QDBusMessage &message)
{
    const QVariantList args = message.arguments();
    if (args.size() < 2 || args.at(1).userType() != qMetaTypeId<QDBusArgument>()
        || args.at(1).value<QDBusArgument>().currentSignature() != QLatin1String("a(ai)"))
        return;
    // Each key sequence is up to four keys; a shortcut here is its first.
    const QDBusArgument arg = args.at(1).value<QDBusArgument>();
    QList<int> keys;
    arg.beginArray();
    while (!arg.atEnd()) {
        QList<int> sequence;
        arg.beginStructure();
        arg >> sequence;
        arg.endStructure();
        keys.append(sequence.value(0));
    }
    arg.endArray();
    onShortcutChanged(args.at(0).toStringList(), keys);
}

void KGlobalAccelShortcuts::forgetHeld()
{
    // No release comes from a service that is gone: the keys held go up now.
    const QSet<QString> held = std::exchange(m_down, {});
    for (const QString &id : held)
        Q_EMIT deactivated(id);
}

void KGlobalAccelShortcuts::onOwnerChanged(const QString &, const QString &oldOwner, const QString &newOwner)
{
    if (!oldOwner.isEmpty()) {
        forgetHeld();
        m_retry.stop();
        ++m_generation;
        if (m_state != State::idle)
            setState(State::closed);
    }
    if (!newOwner.isEmpty() && (m_state == State::closed || m_state == State::failed)) {
        m_retryMs = kFirstRetryMs;
        registerAll();
    }
}

QString KGlobalAccelShortcuts::keyText(int key)
{
    const int modifiers = key & int(Qt::KeyboardModifierMask);
    const int code = key & ~int(Qt::KeyboardModifierMask);
    struct Modifier {
        int flag;
        int ownKey;
        const char *name;
    };
    static const Modifier order[] = {{int(Qt::MetaModifier), Qt::Key_Meta, "Meta"},
                                     {int(Qt::ControlModifier), Qt::Key_Control, "Ctrl"},
                                     {int(Qt::AltModifier), Qt::Key_Alt, "Alt"},
                                     {int(Qt::ShiftModifier), Qt::Key_Shift, "Shift"}};
    QStringList words;
    bool codeNamed = false;
    for (const Modifier &m : order) {
        if (modifiers & m.flag || code == m.ownKey) {
            words.append(QLatin1String(m.name));
            codeNamed = codeNamed || code == m.ownKey;
        }
    }
    if (!codeNamed && code != 0)
        words.append(QKeySequence(code).toString(QKeySequence::PortableText));
    return words.join(QLatin1Char('+'));
}

} // namespace brintovale
