#pragma once
#include "Services/Agents/AgentAdapter.h"

namespace brintovale {

struct AgentStreamedRunOutcome;

// Codex: "codex exec --json -" with the instruction on standard input, its JSON
// events shown live in the agent island.
class CodexAdapter : public AgentAdapter {
public:
    CodexAdapter(AgentAdapterEnvironment env, QString name = QStringLiteral("Codex"),
                 QString iconName = QStringLiteral("terminal"), bool reportsProgress = true);
    bool detect() override;
    DispatchResult dispatch(const QString &text, const AgentDispatchContext &context) override;

    static QStringList arguments();
    static int timeLimit(double setting);
    static DispatchResult classify(const AgentStreamedRunOutcome &outcome, int timeout);

private:
    AgentAdapterEnvironment m_env;
};

} // namespace brintovale
