/*
 * Folds agent events into a table of sessions keyed by session id and derives the foreground
 * session from it. Socket events are queued onto this object's thread by start(), while other
 * callers enter processEvent() directly. An accepted event changes a copy of the table, assigns
 * it, recomputes the foreground session and arms a timer: a short one after an end, otherwise an
 * inactivity timer that replaces the previous one. Timers check the state again when they fire, so
 * a session that has moved on survives.
 */
#include "Services/Agents/AgentHookServer.h"
#include "Models/L10n.h"

#include "Services/Agents/AgentSystemLog.h"
#include "Services/Agents/HookSocketListener.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace brintovale {

namespace {

const AgentSystemLog &hookLog()
{
    static const AgentSystemLog l(QStringLiteral("AgentHookServer"));
    return l;
}

// Ids with these prefixes stand in until an event from the same process brings another id;
// migratedPlaceholderSession() moves no other entries.
bool isPlaceholderId(const QString &id)
{
    return id.startsWith(QLatin1String("claude-")) || id.startsWith(QLatin1String("codex-local-"));
}

void appendIfNeeded(const AgentActivityEntry &entry, AgentSessionState &session)
{
    // Consecutive events whose phases compare equal share one log entry, which keeps the time of
    // the first.
    if (!session.activityLog.isEmpty() && session.activityLog.last().phase == entry.phase)
        return;
    session.activityLog.append(entry);
    if (session.activityLog.size() > AgentSessionState::maxActivityEntries)
        session.activityLog.remove(0, session.activityLog.size() - AgentSessionState::maxActivityEntries);
}

void mergeIdentity(const AgentHookEvent &event, AgentSessionState &session)
{
    // A field the event lacks keeps its earlier value, so a sparse event cannot erase a known
    // turn, source or model.
    if (event.turnId)
        session.turnId = event.turnId;
    if (event.source != AgentClientSource::unknown)
        session.source = event.source;
    if (event.model)
        session.model = event.model;
}

} // namespace

QString AgentActivityEntry::displayText() const
{
    switch (phase.kind) {
    case AgentPhase::Kind::waiting: return L10n::translated(QStringLiteral("等待响应"));
    case AgentPhase::Kind::working: return L10n::translated(QStringLiteral("思考中"));
    case AgentPhase::Kind::completed: return L10n::translated(QStringLiteral("完成"));
    case AgentPhase::Kind::usingTool: break;
    }
    return phase.detail ? phase.name + QStringLiteral(": ") + *phase.detail : phase.name;
}

AgentHookServer::AgentHookServer(std::unique_ptr<HookSocketListener> listener, Timing timing,
                                 std::function<QDateTime()> clock, QObject *parent)
    : QObject(parent), m_listener(listener ? std::move(listener) : std::make_unique<HookSocketListener>()),
      m_timing(timing), m_clock(clock ? std::move(clock) : [] { return QDateTime::currentDateTimeUtc(); })
{
}

AgentHookServer::~AgentHookServer()
{
    if (m_listener)
        m_listener->stop();
}

AgentHookServer &AgentHookServer::shared()
{
    // Created on first use and never deleted, so its timers are not torn down during static
    // destruction, after the application object is gone.
    static auto *server = new AgentHookServer;
    return *server;
}

void AgentHookServer::start()
{
    QPointer<AgentHookServer> self(this);
    m_listener->onEvent = [self](const AgentHookEvent &event) {
        // One main-thread hop per event, in arrival order.
        QMetaObject::invokeMethod(
            self.data(),
            [self, event] {
                if (self)
                    self->processEvent(event);
            },
            Qt::QueuedConnection);
    };
    // Started after the callback is set, so the first event already has somewhere to go.
    m_listener->start();
}

void AgentHookServer::stop() { m_listener->stop(); }

// Picks the one input worth showing beside the tool's name. Names are compared in lower case; a
// tool outside the three groups, or an event without input, has no detail.
std::optional<QString> AgentHookServer::toolDetail(const AgentHookEvent &event)
{
    if (!event.tool || !event.toolInput)
        return std::nullopt;
    const QString tool = event.tool->toLower();
    const auto &input = *event.toolInput;
    auto first = [&](const char *a, const char *b) -> std::optional<QString> {
        if (input.contains(QLatin1String(a)))
            return input.value(QLatin1String(a));
        if (b && input.contains(QLatin1String(b)))
            return input.value(QLatin1String(b));
        return std::nullopt;
    };
    if (tool == QLatin1String("bash") || tool == QLatin1String("exec_command")) {
        if (auto v = first("command", "cmd"))
            return v->left(60);
    } else if (tool == QLatin1String("edit") || tool == QLatin1String("read") || tool == QLatin1String("write") ||
               tool == QLatin1String("apply_patch")) {
        // Keeps the last path component: /home/me/src/main.cpp becomes main.cpp.
        if (auto v = first("file_path", "path"))
            return QFileInfo(*v).fileName();
    } else if (tool == QLatin1String("grep") || tool == QLatin1String("glob")) {
        if (auto v = first("pattern", nullptr))
            return v;
    }
    return std::nullopt;
}

// Maps the status text to a phase. An unlisted status counts as working, so the session still
// shows as active.
AgentPhase AgentHookServer::phaseFor(const AgentHookEvent &event)
{
    if (event.status == QLatin1String("running_tool"))
        return AgentPhase::usingTool(event.tool.value_or(QStringLiteral("tool")), toolDetail(event));
    if (event.status == QLatin1String("ended"))
        return AgentPhase::completed();
    if (event.status == QLatin1String("needs_attention") || event.status == QLatin1String("waiting_for_input"))
        return AgentPhase::waiting();
    return AgentPhase::working();
}

void AgentHookServer::processEvent(const AgentHookEvent &event)
{
    // Without this check, events from unrelated sessions would collapse into one entry under the
    // same meaningless id.
    if (event.sessionId.isEmpty() || event.sessionId == QLatin1String("unknown")) {
        hookLog().error(QStringLiteral("Ignored hook event without a stable session id: %1").arg(event.event));
        return;
    }
    const QDateTime now = m_clock();
    const AgentActivityEntry entry{QUuid::createUuid(), now, phaseFor(event)};

    if (event.status == QLatin1String("ended")) {
        auto it = m_sessions.find(event.sessionId);
        // An end for an untracked session has nothing to complete, and no entry is created just to
        // be removed again.
        if (it == m_sessions.end())
            return;
        // A late end of turn t1 must not close a session already on t2. If either side has no turn
        // id, the end is accepted.
        if (event.turnId && it->turnId && *event.turnId != *it->turnId) {
            hookLog().info(QStringLiteral("Ignored terminal hook for superseded turn %1; current=%2")
                               .arg(*event.turnId, *it->turnId));
            return;
        }
        cancelTimer(m_completionTasks, event.sessionId);
        cancelTimer(m_inactivityTasks, event.sessionId);
        AgentSessionState session = *it;
        session.phase = AgentPhase::completed();
        mergeIdentity(event, session);
        appendIfNeeded(entry, session);
        session.lastActivity = now;
        auto sessions = m_sessions;
        sessions.insert(event.sessionId, session);
        assignSessions(std::move(sessions));
        publishForegroundSession();
        scheduleRemoval(session);
        return;
    }

    // Must run before the lookup. It takes the placeholder out of the table even when the real
    // session already exists, in which case the returned copy goes unused.
    const std::optional<AgentSessionState> migrated = migratedPlaceholderSession(event);
    AgentSessionState session;
    if (auto it = m_sessions.constFind(event.sessionId); it != m_sessions.constEnd()) {
        session = *it;
    } else if (migrated) {
        session = *migrated;
    } else {
        session.sessionId = event.sessionId;
        session.startTime = now;
        session.lastActivity = now;
    }
    // Only a new prompt or a started turn may move a session to another turn. With t2 current, a
    // tool event for t1 is dropped, while turn.started for t3 passes and mergeIdentity() stores
    // t3.
    if (event.turnId && session.turnId && *event.turnId != *session.turnId &&
        event.event != QLatin1String("UserPromptSubmit") && event.event != QLatin1String("turn.started")) {
        hookLog().info(QStringLiteral("Ignored %1 for superseded turn %2; current=%3")
                           .arg(event.event, *event.turnId, *session.turnId));
        if (migrated)
            assignSessions(m_sessions); // the placeholder stays removed
        return;
    }
    // News after an end revives the session, so its pending removal is called off.
    cancelTimer(m_completionTasks, event.sessionId);
    mergeIdentity(event, session);
    session.phase = entry.phase;
    session.lastActivity = now;
    if (event.pid)
        session.pid = event.pid;
    appendIfNeeded(entry, session);
    if (event.cwd && !event.cwd->isEmpty())
        session.projectName = QFileInfo(*event.cwd).fileName();
    auto sessions = m_sessions;
    sessions.insert(event.sessionId, session);
    assignSessions(std::move(sessions));
    publishForegroundSession();
    scheduleInactivityEviction(session);
    hookLog().info(QStringLiteral("AgentHook: %1/%2 → %3 | tool=%4 | sessions=%5")
                       .arg(AgentClientSources::rawValue(event.source), event.event, event.status,
                            event.tool.value_or(QStringLiteral("-")))
                       .arg(m_sessions.size()));
}

// Finds the placeholder entry of the event's process, removes it from the table and returns it
// under the event's id with its start time and log kept. An event with pid 4242 and id abc can
// thus take over claude-4242.
std::optional<AgentSessionState> AgentHookServer::migratedPlaceholderSession(const AgentHookEvent &event)
{
    if (!event.pid)
        return std::nullopt;
    for (auto it = m_sessions.constBegin(); it != m_sessions.constEnd(); ++it) {
        if (!it->pid || *it->pid != *event.pid || !isPlaceholderId(it.key()) || it.key() == event.sessionId)
            continue;
        // State and key are copied first because remove() invalidates the iterator; the loop is
        // left right afterwards.
        AgentSessionState copy = *it;
        const QString placeholderId = it.key();
        m_sessions.remove(placeholderId); // published with the caller's next assignment
        cancelTimer(m_completionTasks, placeholderId);
        cancelTimer(m_inactivityTasks, placeholderId);
        copy.sessionId = event.sessionId;
        mergeIdentity(event, copy);
        return copy;
    }
    return std::nullopt;
}

// Takes the table by value, so passing m_sessions itself works: the copy is complete before the
// move.
void AgentHookServer::assignSessions(QHash<QString, AgentSessionState> sessions)
{
    m_sessions = std::move(sessions);
    Q_EMIT activeSessionsChanged();
}

// The latest activity wins, and a tie goes to the greater id, so the result does not depend on the
// hash's iteration order. An empty table publishes no session.
void AgentHookServer::publishForegroundSession()
{
    std::optional<AgentSessionState> best;
    for (const AgentSessionState &s : std::as_const(m_sessions)) {
        if (!best || s.lastActivity > best->lastActivity ||
            (s.lastActivity == best->lastActivity && s.sessionId > best->sessionId))
            best = s;
    }
    m_activeSession = best;
    Q_EMIT activeSessionChanged();
}

void AgentHookServer::cancelTimer(QHash<QString, QTimer *> &timers, const QString &sessionId)
{
    if (QTimer *t = timers.take(sessionId)) {
        t->stop();
        t->deleteLater();
    }
}

// The caller must have cancelled an earlier removal timer for this id, because insert() replaces
// the entry without stopping the old timer.
void AgentHookServer::scheduleRemoval(const AgentSessionState &session)
{
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    const QString id = session.sessionId;
    const std::optional<QString> turn = session.turnId;
    connect(timer, &QTimer::timeout, this, [this, id, turn, timer] {
        if (m_completionTasks.value(id) != timer)
            return;
        m_completionTasks.remove(id);
        timer->deleteLater();
        auto it = m_sessions.constFind(id);
        // The session may have been revived, or have ended again with another turn, since the
        // timer was armed; then it stays.
        if (it == m_sessions.constEnd() || it->phase.kind != AgentPhase::Kind::completed || it->turnId != turn)
            return;
        auto sessions = m_sessions;
        sessions.remove(id);
        assignSessions(std::move(sessions));
        publishForegroundSession();
    });
    m_completionTasks.insert(id, timer);
    timer->start(m_timing.removalDelayMs);
}

void AgentHookServer::scheduleInactivityEviction(const AgentSessionState &session)
{
    const QString id = session.sessionId;
    // Serves as a version stamp: if lastActivity differs when the timer fires,
    // evictSessionIfStale() refuses.
    const QDateTime expected = session.lastActivity;
    cancelTimer(m_inactivityTasks, id);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, id, expected, timer] {
        if (m_inactivityTasks.value(id) == timer) {
            m_inactivityTasks.remove(id);
            timer->deleteLater();
        }
        evictSessionIfStale(id, expected, m_timing.staleAfterMs / 1000.0, m_clock());
    });
    m_inactivityTasks.insert(id, timer);
    timer->start(m_timing.staleAfterMs);
}

// Removes the session if it has been idle long enough and its activity time is still the expected
// one; answers whether it did. With a limit of 180 s and last activity at 12:00:00, it stays at
// 12:02:59 and goes at 12:03:00.
bool AgentHookServer::evictSessionIfStale(const QString &sessionId, const QDateTime &expectedLastActivity,
                                          double staleAfterSeconds, const QDateTime &now)
{
    auto it = m_sessions.constFind(sessionId);
    if (it == m_sessions.constEnd() || it->lastActivity != expectedLastActivity)
        return false;
    if (it->lastActivity.msecsTo(now) < qint64(staleAfterSeconds * 1000))
        return false;
    cancelTimer(m_completionTasks, sessionId);
    cancelTimer(m_inactivityTasks, sessionId);
    auto sessions = m_sessions;
    sessions.remove(sessionId);
    assignSessions(std::move(sessions));
    publishForegroundSession();
    return true;
}

} // namespace brintovale
