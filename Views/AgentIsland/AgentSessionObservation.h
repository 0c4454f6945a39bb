#pragma once
#include "Services/Agents/AgentSessionState.h"

#include <QObject>
#include <optional>

namespace brintovale {

class AgentHookServer;

// The island's one-value view of the session tracker.
struct AgentSessionObservation {
    std::optional<AgentSessionState> activeSession;
    int activeSessionCount = 0;

    static AgentSessionObservation empty() { return {}; }
    friend bool operator==(const AgentSessionObservation &, const AgentSessionObservation &) = default;
};

// Joins the tracker's two published values into one observation, one main-loop
// turn after the tracker publishes them. Every hand-over is assigned and
// published, also an unchanged one. Main thread only.
class AgentSessionObservationStore : public QObject {
    Q_OBJECT
public:
    explicit AgentSessionObservationStore(AgentHookServer &hookServer, QObject *parent = nullptr);
    static AgentSessionObservationStore &shared();

    const AgentSessionObservation &observation() const { return m_observation; }
    // Assigns and publishes; the feed's hand-over calls it, tests may too.
    void assign(const AgentSessionObservation &observation);

Q_SIGNALS:
    void observationChanged();

private:
    AgentSessionObservation m_observation;
};

} // namespace brintovale
