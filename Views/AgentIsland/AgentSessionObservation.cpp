/*
 * Feeds the observation from the hook server: either of its two signals takes a snapshot of the
 * active session and the session count, which is then assigned from the event loop. If one change
 * fires both signals, observers hear twice.
 */
#include "Views/AgentIsland/AgentSessionObservation.h"

#include "Services/Agents/AgentHookServer.h"

#include <QPointer>

namespace brintovale {

AgentSessionObservationStore::AgentSessionObservationStore(AgentHookServer &hookServer, QObject *parent) : QObject(parent)
{
    QPointer<AgentHookServer> server(&hookServer);
    auto handOver = [this, server] {
        if (!server)
            return;
        const AgentSessionObservation next{server->activeSession(), int(server->activeSessions().size())};
        // The snapshot travels by value, so later server changes do not alter it. A call still
        // queued is dropped if the store is destroyed.
        QMetaObject::invokeMethod(this, [this, next] { assign(next); }, Qt::QueuedConnection);
    };
    connect(&hookServer, &AgentHookServer::activeSessionsChanged, this, handOver);
    connect(&hookServer, &AgentHookServer::activeSessionChanged, this, handOver);
    handOver(); // the current values, one turn later
}

AgentSessionObservationStore &AgentSessionObservationStore::shared()
{
    static auto *store = new AgentSessionObservationStore(AgentHookServer::shared());
    return *store;
}

void AgentSessionObservationStore::assign(const AgentSessionObservation &observation)
{
    m_observation = observation;
    Q_EMIT observationChanged();
}

} // namespace brintovale
