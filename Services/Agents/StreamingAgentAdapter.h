#pragma once
#include "Services/Agents/AgentAdapter.h"
#include "Services/Agents/AgentProcessSupervisor.h"

namespace brintovale {

// What the two streaming adapters (Codex, Claude Code) share: the time-out result,
// the diagnostic text of a failed run and the run options.
namespace StreamingAgentAdapter {

// The partial answer followed by the time-out notice in the interface language.
QString timeoutText(const QString &resultText, int seconds);
// The stream's error message, then the standard error after a diagnostic heading.
QString failureDetails(const std::optional<QString> &streamError, const QString &stderrText);
AgentRunOptions runOptions(const AgentAdapterEnvironment &env, const AgentDispatchContext &context);

} // namespace StreamingAgentAdapter
} // namespace brintovale
