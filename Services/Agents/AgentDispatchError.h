#pragma once
#include "Services/Agents/AgentDispatchFailureCode.h"

#include <QByteArray>
#include <QString>
#include <exception>

namespace brintovale {

// Every way handing an instruction to a coding agent can fail. Thrown as an
// exception: `localizedDescription()` is the short English text for log lines,
// `userFacingMessage()` the Markdown message shown to the user.
class AgentDispatchError : public std::exception {
public:
    enum class Kind { binaryNotFound, timeout, processFailed, socketConnectionFailed };

    // `name` is the command name ("codex", "claude", …) or the router's name for
    // an agent that was not resolved.
    static AgentDispatchError binaryNotFound(const QString &name);
    static AgentDispatchError timeout(const QString &agent, int seconds);
    static AgentDispatchError processFailed(const QString &agent, qint32 exitCode, AgentDispatchFailureCode code);
    // Classifies the agent's diagnostic text into a failure code; the text itself
    // is not kept.
    static AgentDispatchError processFailed(const QString &agent, qint32 exitCode, const QString &stderrText);
    static AgentDispatchError socketConnectionFailed(AgentDispatchFailureCode code);

    Kind kind() const { return m_kind; }
    // The command name (binaryNotFound) or the adapter's name (timeout, processFailed).
    const QString &agent() const { return m_agent; }
    int seconds() const { return m_number; }
    qint32 exitCode() const { return m_number; }
    AgentDispatchFailureCode code() const { return m_code; }

    QString errorDescription() const;
    QString localizedDescription() const { return errorDescription(); }
    QString userFacingMessage() const;
    const char *what() const noexcept override { return m_what.constData(); }

private:
    AgentDispatchError(Kind kind, QString agent, qint32 number, AgentDispatchFailureCode code);
    Kind m_kind;
    QString m_agent;
    qint32 m_number;
    AgentDispatchFailureCode m_code;
    QByteArray m_what;
};

} // namespace brintovale
