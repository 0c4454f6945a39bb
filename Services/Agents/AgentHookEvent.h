#pragma once
#include "Services/Agents/AgentClientSource.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <optional>
#include <variant>

namespace brintovale {

// One coding-agent session event: the JSON object a hook client sends over the
// socket, also built directly by the agent runs the application starts itself.
struct AgentHookEvent {
    QString sessionId;
    std::optional<QString> turnId;
    QString event;
    QString status;
    std::optional<QString> cwd;
    std::optional<QString> tool;
    std::optional<QMap<QString, QString>> toolInput;
    std::optional<qint64> pid;
    AgentClientSource source = AgentClientSource::unknown;
    std::optional<QString> model;

    friend bool operator==(const AgentHookEvent &, const AgentHookEvent &) = default;

    // The event, or why the text is not one (the decoder's description).
    static std::variant<AgentHookEvent, QString> decode(const QByteArray &json);
    QByteArray encode() const;
};

} // namespace brintovale
