#include "Platform/Portal/GlobalShortcutsPortal.h"

#include "Platform/Keys/KeyTable.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Portal/PortalRequest.h"
#include "Platform/Portal/PortalShortcutList.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace brintovale {

namespace {
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
// A session ended within this long of its binding counts as ending at once.
constexpr qint64 kQuickCloseMs = 30000;
constexpr int kMaxQuickCloses = 3;
// A held key counts as let go after this many of its repeat intervals without one.
constexpr qint64 kMissedRepeats = 8;
// A watch that fires this late had the process stalled: repeats may wait unread.
constexpr qint64 kLateWatchMs = 150;
// A held key's first repeat comes at the repeat delay: this long after it, none
// will. A repeat this much before the delay is another press (a quick second tap).
constexpr qint64 kFirstRepeatMarginMs = 300;
constexpr qint64 kFirstRepeatEarlyMs = 100;

// GNOME Shell, which repeats a held shortcut's Activated ($XDG_CURRENT_DESKTOP
// lists the desktops the session is, "ubuntu:GNOME" on Ubuntu).
bool gnomeSession()
{
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    return desktops.contains(QLatin1String("GNOME"), Qt::CaseInsensitive);
}
} // namespace

GlobalShortcutsPortal::GlobalShortcutsPortal(const QDBusConnection &bus, const QString &service)
    : DesktopShortcuts(nullptr), m_bus(bus), m_service(service)
{
    registerPortalShortcutTypes();
    // A restarted portal has forgotten our session: it is opened again there.
    m_watcher = new QDBusServiceWatcher(m_service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &GlobalShortcutsPortal::onPortalOwnerChanged);
    m_repeatWatch = new QTimer(this);
    m_repeatWatch->setSingleShot(true);
    connect(m_repeatWatch, &QTimer::timeout, this, &GlobalShortcutsPortal::onRepeatsWatched);
    m_repeatClock.start();
    m_desktopRepeats = gnomeSession();
}

GlobalShortcutsPortal::~GlobalShortcutsPortal() { Portal::closeSession(m_bus, m_service, m_session); }

bool GlobalShortcutsPortal::isAvailable() { return version() >= 1; }

uint GlobalShortcutsPortal::version()
{
    if (m_available < 0) {
        // The first question may start the portal service: give it time to come up.
        const QVariant version = Portal::property(m_bus, m_service, kShortcutsInterface, QStringLiteral("version"), 1500);
        m_version = version.isValid() ? version.toUInt() : 0;
        m_available = m_version >= 1 ? 1 : 0;
    }
    return m_version;
}

bool GlobalShortcutsPortal::listsUsInSettings() const
{
    for (const Shortcut &s : m_shortcuts)
        if (!s.trigger.isEmpty())
            return true;
    return false;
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
                        if (!self->m_listening) {
                            self->m_listening = true;
                            self->m_bus.connect(self->m_service, path, kShortcutsInterface, QStringLiteral("Activated"),
                                                self, SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
                            self->m_bus.connect(self->m_service, path, kShortcutsInterface, QStringLiteral("Deactivated"),
                                                self, SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
                            self->m_bus.connect(self->m_service, path, kShortcutsInterface,
                                                QStringLiteral("ShortcutsChanged"), self, SLOT(onShortcutsChanged(QDBusMessage)));
                        }
                        self->m_bus.connect(self->m_service, session, kSessionInterface, QStringLiteral("Closed"), self,
                                            SLOT(onSessionClosed()));
                        self->listOrBind();
                    });
}

void GlobalShortcutsPortal::listOrBind()
{
    // A desktop that keeps the keys of an earlier run lists them in the new session:
    // binding again would open its shortcut dialog at every start (KDE Plasma does).
    QPointer<GlobalShortcutsPortal> self(this);
    Portal::request(m_bus, m_service, kShortcutsInterface, QStringLiteral("ListShortcuts"),
                    {QVariant::fromValue(QDBusObjectPath(m_session)), QVariantMap()}, this,
                    [self](uint response, const QVariantMap &results) {
                        if (!self || self->m_state != State::starting)
                            return;
                        const PortalShortcutList listed = portalShortcutsFrom(results.value(QStringLiteral("shortcuts")));
                        bool all = response == Portal::success && !self->m_shortcuts.isEmpty();
                        for (const Shortcut &s : std::as_const(self->m_shortcuts)) {
                            bool found = false;
                            for (const PortalShortcutEntry &entry : listed)
                                found = found || entry.id == s.id;
                            all = all && found;
                        }
                        if (!all) {
                            self->bind();
                            return;
                        }
                        self->takeBindings(results.value(QStringLiteral("shortcuts")));
                        self->m_boundSince.start();
                        self->setState(State::bound);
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
    // GNOME shows its dialog now and answers once the user does.
    static const AppLog log(QStringLiteral("Portal"));
    log.info(QStringLiteral("shortcut portal: %1 shortcuts to bind, the desktop asks the user").arg(m_shortcuts.size()));
    setAskingUser(true);
    Portal::request(m_bus, m_service, kShortcutsInterface, QStringLiteral("BindShortcuts"),
                    {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(list), QString(), QVariantMap()},
                    this, [self](uint response, const QVariantMap &results) {
                        if (!self)
                            return;
                        // Told together with the state that follows: no moment without either.
                        self->m_asking = false;
                        // GNOME 48 answers "other" after its dialog even where it bound
                        // the keys (and said so with ShortcutsChanged): a list of what it
                        // bound is taken for a binding; only a refusal without one fails.
                        const bool boundAnyway = response == Portal::failed
                                                 && !portalShortcutsFrom(results.value(QStringLiteral("shortcuts"))).isEmpty();
                        if (response != Portal::success && !boundAnyway) {
                            // Refused or failed: the session is of no use.
                            Portal::closeSession(self->m_bus, self->m_service, self->m_session);
                            self->dropSession();
                            self->setState(State::failed);
                            return;
                        }
                        self->takeBindings(results.value(QStringLiteral("shortcuts")));
                        self->m_boundSince.start();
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

namespace {
// GNOME's words: "Press <Shift>Control_R", the modifiers held in angle brackets
// and the key pressed last; the accelerator without the word before it.
QString acceleratorIn(const QString &triggerDescription)
{
    QString accelerator = triggerDescription.trimmed();
    if (accelerator.startsWith(QLatin1String("Press ")))
        accelerator.remove(0, 6);
    return accelerator.trimmed();
}
} // namespace

bool GlobalShortcutsPortal::releaseGoesUnreported(const QString &triggerDescription)
{
    QString key = acceleratorIn(triggerDescription);
    static const QRegularExpression held(QStringLiteral("<[^>]*>"));
    key.remove(held);
    static const QSet<QString> modifiers{
        QStringLiteral("Control_L"), QStringLiteral("Control_R"), QStringLiteral("Shift_L"), QStringLiteral("Shift_R"),
        QStringLiteral("Alt_L"),     QStringLiteral("Alt_R"),     QStringLiteral("Super_L"), QStringLiteral("Super_R"),
        QStringLiteral("Meta_L"),    QStringLiteral("Meta_R"),    QStringLiteral("Hyper_L"), QStringLiteral("Hyper_R"),
        QStringLiteral("ISO_Level3_Shift")};
    return modifiers.contains(key.trimmed());
}

QString GlobalShortcutsPortal::keyNames(const QString &triggerDescription)
{
    // Modifiers held, then one key: anything else is no accelerator of GNOME's.
    static const QRegularExpression form(QStringLiteral("^((?:<[A-Za-z0-9_]+>)*)([A-Za-z0-9_]+)$"));
    const QRegularExpressionMatch parts = form.match(acceleratorIn(triggerDescription));
    if (!parts.hasMatch())
        return triggerDescription;
    // The side-less modifiers under GNOME's names and the aliases its parser takes.
    static const QHash<QString, QString> modifierNames{
        {QStringLiteral("control"), QStringLiteral("Ctrl")}, {QStringLiteral("ctrl"), QStringLiteral("Ctrl")},
        {QStringLiteral("ctl"), QStringLiteral("Ctrl")},     {QStringLiteral("primary"), QStringLiteral("Ctrl")},
        {QStringLiteral("shift"), QStringLiteral("Shift")},  {QStringLiteral("shft"), QStringLiteral("Shift")},
        {QStringLiteral("alt"), QStringLiteral("Alt")},      {QStringLiteral("mod1"), QStringLiteral("Alt")},
        {QStringLiteral("super"), QStringLiteral("Super")},  {QStringLiteral("meta"), QStringLiteral("Meta")},
        {QStringLiteral("hyper"), QStringLiteral("Hyper")}};
    // The keys the application names itself, under their X keysym names.
    static const QHash<QString, quint16> ownKeys{
        {QStringLiteral("Control_L"), KeyCodes::leftCtrl}, {QStringLiteral("Control_R"), KeyCodes::rightCtrl},
        {QStringLiteral("Alt_L"), KeyCodes::leftOption},   {QStringLiteral("Alt_R"), KeyCodes::rightOption},
        {QStringLiteral("Super_L"), KeyCodes::leftCmd},    {QStringLiteral("Super_R"), KeyCodes::rightCmd},
        {QStringLiteral("Shift_L"), KeyCodes::leftShift},  {QStringLiteral("Shift_R"), KeyCodes::rightShift},
        {QStringLiteral("space"), KeyCodes::space},        {QStringLiteral("Tab"), KeyCodes::tab}};
    QStringList names;
    const QString held = parts.captured(1);
    for (const QString &modifier : held.mid(1, held.size() - 2).split(QStringLiteral("><"), Qt::SkipEmptyParts))
        names.append(modifierNames.value(modifier.toLower(), modifier));
    const QString key = parts.captured(2);
    const KeyTable::Row *own = KeyTable::rowForCode(ownKeys.value(key, KeyCodes::none));
    // Keys the application's texts name without a row of their own ("Shift+Esc").
    static const QHash<QString, QString> textNames{{QStringLiteral("Escape"), QStringLiteral("Esc")}};
    // A letter's keysym is its lower case; the key's cap shows the capital.
    names.append(own                       ? QString::fromUtf8(own->cap)
                 : textNames.contains(key) ? textNames.value(key)
                 : key.size() == 1         ? key.toUpper()
                                           : key);
    return names.join(QStringLiteral(" + "));
}

void GlobalShortcutsPortal::onActivated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp,
                                        const QVariantMap &)
{
    if (session.path() != m_session || m_state != State::bound)
        return;
    const auto stamp = quint32(timestamp);
    if (const auto letGo = m_letGo.constFind(id); letGo != m_letGo.cend()) {
        // The desktop's own clock says this came when the stream let go could still
        // have gone on: it did, only late. It starts no new press, and what follows
        // it is an ordinary repeat.
        const quint32 since = stamp - letGo->stamp;
        if (since < 0x80000000u && qint64(since) >= letGo->fromMs && qint64(since) < letGo->gapMs) {
            LetGo &going = m_letGo[id];
            if (going.beforeFirstRepeat)
                going = {stamp, false, 1, std::max<qint64>(m_repeatGapMs, kMissedRepeats * m_keyRepeat.intervalMs)};
            going.stamp = stamp;
            return;
        }
        m_letGo.remove(id);
    }
    // A key held down repeats its Activated on some desktops: one press is one press.
    if (m_down.contains(id)) {
        Repeats &r = m_repeats[id];
        if (!r.repeating && r.awaitsFirst && stamp != 0
            && qint32(stamp - r.pressStamp) < m_keyRepeat.delayMs - kFirstRepeatEarlyMs) {
            // Too soon for its first repeat (by the desktop's clock): the key went up
            // unreported and this is the next press.
            const int lastDownAgo = int(r.sincePress.elapsed());
            m_down.remove(id);
            m_repeats.remove(id);
            Q_EMIT deactivated(id, lastDownAgo);
            onActivated(session, id, timestamp, {});
            return;
        }
        if (r.repeating) {
            r.intervalMs = r.sinceLast.elapsed();
        } else {
            // The first repeat: the desktop repeats held keys, after this long.
            m_desktopRepeats = true;
            const quint32 delay = stamp - r.pressStamp;
            if (delay < 60000u)
                m_seenDelayMs = std::max<qint64>(m_seenDelayMs, delay);
        }
        r.repeating = true;
        r.sinceLast.restart();
        r.stamp = stamp;
        watchRepeats();
        return;
    }
    QString trigger;
    for (const Shortcut &s : std::as_const(m_shortcuts))
        if (s.id == id)
            trigger = s.trigger;
    if (releaseGoesUnreported(trigger)) {
        // GNOME Shell reports a key made of modifiers alone going down, never up: a
        // press of it is a tap, so that the application toggles instead of waiting
        // for a release that does not come.
        Q_EMIT activated(id);
        Q_EMIT deactivated(id);
        return;
    }
    m_down.insert(id);
    Repeats &r = m_repeats[id];
    r = Repeats{};
    r.sinceLast.start();
    r.sincePress.start();
    r.stamp = stamp;
    r.pressStamp = stamp;
    r.awaitsFirst = m_desktopRepeats && m_keyRepeat.repeats;
    watchRepeats();
    Q_EMIT activated(id);
}

qint64 GlobalShortcutsPortal::allowedGap(const Repeats &r) const
{
    return std::max<qint64>(m_repeatGapMs, kMissedRepeats * std::max<qint64>(r.intervalMs, 0));
}

qint64 GlobalShortcutsPortal::firstRepeatDueMs() const
{
    return std::max<qint64>(m_keyRepeat.delayMs, m_seenDelayMs) + kFirstRepeatMarginMs;
}

bool GlobalShortcutsPortal::dueAsLetGo(const Repeats &r) const
{
    if (r.repeating)
        return r.sinceLast.elapsed() >= allowedGap(r);
    return r.awaitsFirst && r.sincePress.elapsed() >= firstRepeatDueMs();
}

void GlobalShortcutsPortal::watchRepeats()
{
    qint64 dueIn = -1;
    for (const Repeats &r : std::as_const(m_repeats)) {
        qint64 left = 0;
        if (r.repeating)
            left = allowedGap(r) - r.sinceLast.elapsed();
        else if (r.awaitsFirst)
            left = firstRepeatDueMs() - r.sincePress.elapsed();
        else
            continue;
        left = std::max<qint64>(left, 0);
        dueIn = dueIn < 0 ? left : std::min(dueIn, left);
    }
    if (dueIn < 0) {
        m_repeatWatch->stop();
        return;
    }
    m_repeatWatchDueMs = m_repeatClock.elapsed() + dueIn;
    m_repeatWatch->start(int(dueIn));
}

void GlobalShortcutsPortal::onRepeatsWatched()
{
    // Fired late, the process was held up: the repeats that came meanwhile are read
    // first, and only a silence that remains counts.
    if (m_repeatClock.elapsed() - m_repeatWatchDueMs > kLateWatchMs) {
        m_repeatWatchDueMs = m_repeatClock.elapsed() + 50;
        m_repeatWatch->start(50);
        return;
    }
    QStringList up;
    for (auto it = m_repeats.cbegin(); it != m_repeats.cend(); ++it)
        if (dueAsLetGo(it.value()))
            up.append(it.key());
    for (const QString &id : std::as_const(up)) {
        const Repeats r = m_repeats.take(id);
        qint64 lastDownAgo = 0;
        if (r.repeating) {
            m_letGo.insert(id, {r.stamp, false, 1, allowedGap(r)});
            lastDownAgo = r.sinceLast.elapsed();
        } else {
            // Let go before its first repeat: last known down at its press, so the
            // press was short, a tap. Only a repeat at the delay's time continues it.
            m_letGo.insert(id, {r.pressStamp, true, std::max<qint64>(m_keyRepeat.delayMs - kFirstRepeatEarlyMs, 1),
                                firstRepeatDueMs()});
            lastDownAgo = r.sincePress.elapsed();
        }
        if (m_down.remove(id))
            Q_EMIT deactivated(id, int(lastDownAgo));
    }
    watchRepeats();
}

void GlobalShortcutsPortal::onDeactivated(const QDBusObjectPath &session, const QString &id, qulonglong,
                                          const QVariantMap &)
{
    if (session.path() != m_session || m_state != State::bound)
        return;
    // Only what went down goes up (a tap above has gone up already).
    m_repeats.remove(id);
    if (!m_down.remove(id))
        return;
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

bool GlobalShortcutsPortal::waitUntilLetGo(int timeoutMs)
{
    if (m_down.isEmpty())
        return true;
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &DesktopShortcuts::deactivated, &loop, [this, &loop] {
        if (m_down.isEmpty())
            loop.quit();
    });
    bound.start(timeoutMs);
    loop.exec();
    return m_down.isEmpty();
}

void GlobalShortcutsPortal::dropSession()
{
    if (!m_session.isEmpty())
        m_bus.disconnect(m_service, m_session, kSessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
    m_session.clear();
    m_asking = false;
    // No release comes from a session that is gone: the keys held go up now.
    m_repeats.clear();
    m_letGo.clear();
    m_repeatWatch->stop();
    const QSet<QString> held = std::exchange(m_down, {});
    for (const QString &id : held)
        Q_EMIT deactivated(id);
}

void GlobalShortcutsPortal::onSessionClosed()
{
    // The desktop ended the session (the user revoked it, the portal restarted).
    dropSession();
    setState(State::closed);
    retrySoon();
}

void GlobalShortcutsPortal::onPortalOwnerChanged(const QString &, const QString &oldOwner, const QString &newOwner)
{
    if (!oldOwner.isEmpty() && !m_session.isEmpty()) {
        // The session went with the portal that held it.
        dropSession();
        setState(State::closed);
    }
    if (!newOwner.isEmpty() && m_state == State::closed)
        retrySoon();
}

void GlobalShortcutsPortal::retrySoon()
{
    if (m_shortcuts.isEmpty())
        return;
    const bool quick = m_boundSince.isValid() && m_boundSince.elapsed() < kQuickCloseMs;
    m_quickCloses = quick ? m_quickCloses + 1 : 1;
    // A desktop that ends every session at once means it: stop asking.
    if (m_quickCloses > kMaxQuickCloses)
        return;
    QPointer<GlobalShortcutsPortal> self(this);
    QTimer::singleShot(m_retryDelayMs, this, [self] {
        if (self && self->m_state == State::closed)
            self->start(self->m_shortcuts);
    });
}

} // namespace brintovale
