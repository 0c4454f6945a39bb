/*
 * Plain value types that describe one tracked session: its identity, its current phase and a log
 * of phase changes. The static factories of AgentPhase build each kind and leave the tool fields
 * empty where they do not apply. Equality is memberwise throughout, so two states differ as soon
 * as a timestamp or a log entry does.
 */
#pragma once
#include "Services/Agents/AgentClientSource.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// What a tracked agent session is doing.
struct AgentPhase {
    enum class Kind { usingTool, waiting, working, completed };
    Kind kind = Kind::working;
    QString name;                  // usingTool
    std::optional<QString> detail; // usingTool

    static AgentPhase usingTool(QString name, std::optional<QString> detail = std::nullopt)
    {
        return {Kind::usingTool, std::move(name), std::move(detail)};
    }
    static AgentPhase waiting() { return {Kind::waiting, {}, {}}; }
    static AgentPhase working() { return {Kind::working, {}, {}}; }
    static AgentPhase completed() { return {Kind::completed, {}, {}}; }

    // Compares name and detail as well, so two usingTool phases with different tools are unequal.
    friend bool operator==(const AgentPhase &, const AgentPhase &) = default;
};

// One phase change in a session's activity log.
struct AgentActivityEntry {
    QUuid id;
    QDateTime timestamp;
    AgentPhase phase;

    QString displayText() const;
    friend bool operator==(const AgentActivityEntry &, const AgentActivityEntry &) = default;
};

// One tracked coding-agent session.
struct AgentSessionState {
    // The struct does not enforce this limit on activityLog itself.
    static constexpr int maxActivityEntries = 50;

    QString sessionId;
    std::optional<QString> turnId;
    AgentClientSource source = AgentClientSource::unknown;
    std::optional<QString> model;
    // Overrides the default of AgentPhase, which is working.
    AgentPhase phase = AgentPhase::waiting();
    QString projectName;
    std::optional<qint64> pid;
    QDateTime startTime;
    QDateTime lastActivity;
    QList<AgentActivityEntry> activityLog;

    friend bool operator==(const AgentSessionState &, const AgentSessionState &) = default;
};

} // namespace brintovale
