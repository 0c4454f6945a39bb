#pragma once
#include "Services/Agents/AgentHookEvent.h"
#include "Services/Agents/AgentSessionState.h"
#include "Services/Agents/HookSocketListener.h"

#include <QHash>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace brintovale {

// How long a completed session stays, and after how long without events a session is stale.
struct AgentHookServerTiming {
    int removalDelayMs = 2000;
    int staleAfterMs = 180000;
};

// The session tracker: turns hook events into the live state of every coding-agent
// session, picks the foreground session and forgets sessions 2 s after they end or
// after 180 s without news. Main thread only; the socket listener and the agent runs
// the application starts hand their events to processEvent().
class AgentHookServer : public QObject {
    Q_OBJECT
public:
    using Timing = AgentHookServerTiming;

    explicit AgentHookServer(std::unique_ptr<HookSocketListener> listener = {}, Timing timing = Timing(),
                             std::function<QDateTime()> clock = {}, QObject *parent = nullptr);
    ~AgentHookServer() override;
    static AgentHookServer &shared();

    void start();
    void stop();
    void processEvent(const AgentHookEvent &event);

    const QHash<QString, AgentSessionState> &activeSessions() const { return m_sessions; }
    const std::optional<AgentSessionState> &activeSession() const { return m_activeSession; }
    HookSocketListener *listener() const { return m_listener.get(); }

    bool evictSessionIfStale(const QString &sessionId, const QDateTime &expectedLastActivity, double staleAfterSeconds,
                             const QDateTime &now);
    static std::optional<QString> toolDetail(const AgentHookEvent &event);
    static AgentPhase phaseFor(const AgentHookEvent &event);

Q_SIGNALS:
    // Every assignment is published, also an unchanged one.
    void activeSessionsChanged();
    void activeSessionChanged();

private:
    std::optional<AgentSessionState> migratedPlaceholderSession(const AgentHookEvent &event);
    void publishForegroundSession();
    void scheduleRemoval(const AgentSessionState &session);
    void scheduleInactivityEviction(const AgentSessionState &session);
    void cancelTimer(QHash<QString, QTimer *> &timers, const QString &sessionId);
    void assignSessions(QHash<QString, AgentSessionState> sessions);

    std::unique_ptr<HookSocketListener> m_listener;
    Timing m_timing;
    std::function<QDateTime()> m_clock;
    QHash<QString, AgentSessionState> m_sessions;
    std::optional<AgentSessionState> m_activeSession;
    QHash<QString, QTimer *> m_completionTasks;
    QHash<QString, QTimer *> m_inactivityTasks;
};

} // namespace brintovale
