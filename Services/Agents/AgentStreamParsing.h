#pragma once
#include "Services/Agents/AgentHookEvent.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <mutex>

namespace brintovale {

// What a parse state learned about one streamed agent run.
struct AgentStreamRunSummary {
    QString sessionId;
    QString resultText;
    bool didEmitTerminal = false;
    bool didFail = false;
    std::optional<QString> errorMessage;
    friend bool operator==(const AgentStreamRunSummary &, const AgentStreamRunSummary &) = default;
};

// The parse state of one streamed run: turns the child's standard output, chunk by
// chunk, into hook events and keeps what the adapter needs at the end. Thread-safe.
class AgentStreamSupervisionState {
public:
    AgentStreamSupervisionState(qint32 pid, QString placeholderSessionId)
        : m_pid(pid), m_sessionId(std::move(placeholderSessionId)) {}
    virtual ~AgentStreamSupervisionState() = default;

    // The events of every complete line in `data`; with flushRemainder a last line
    // without a line break is parsed too.
    QList<AgentHookEvent> consume(const QByteArray &data, bool flushRemainder);
    AgentStreamRunSummary summary() const;

protected:
    virtual void handleLine(const QByteArray &line, QList<AgentHookEvent> &out) = 0;
    AgentHookEvent makeEvent(const QString &name, const QString &status, AgentClientSource source) const;

    const qint32 m_pid;
    mutable std::mutex m_lock;
    QByteArray m_buffer;
    QString m_sessionId;
    QString m_resultText;
    bool m_didEmitTerminal = false;
    bool m_didFail = false;
    std::optional<QString> m_errorMessage;
};

// Codex's JSON-line events ("thread.started", "turn.started", "item.started", …).
class CodexStreamParseState : public AgentStreamSupervisionState {
public:
    using AgentStreamSupervisionState::AgentStreamSupervisionState;
    // The tool an item stands for and its input; nothing for items that are not tools.
    static std::optional<std::pair<QString, std::optional<QMap<QString, QString>>>> toolPresentation(const QJsonObject &item);

protected:
    void handleLine(const QByteArray &line, QList<AgentHookEvent> &out) override;
};

// Claude Code's stream-JSON records ("system", "assistant", "user", "result").
class ClaudeStreamParseState : public AgentStreamSupervisionState {
public:
    using AgentStreamSupervisionState::AgentStreamSupervisionState;

protected:
    void handleLine(const QByteArray &line, QList<AgentHookEvent> &out) override;
};

} // namespace brintovale
