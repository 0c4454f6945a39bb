#pragma once
#include "Services/Agents/AgentAdapter.h"
#include "Services/Agents/AgentProcessSupervisor.h"

namespace brintovale {

// What the two one-shot JSON adapters (OpenClaw, WorkBuddy) share: reading a raw run.
namespace OneShotAgentAdapter {

// The time-limit setting in whole seconds, at least 1.
int settingSeconds(const AgentAdapterEnvironment &env);
AgentRunOptions runOptions(const AgentAdapterEnvironment &env, const AgentDispatchContext &context);
// Time-out, exit status, undelivered input and an empty answer, in that order;
// otherwise `parse` of the standard output.
DispatchResult interpret(const AgentRawRunOutcome &outcome, const QString &agent, int errorSeconds,
                         const QString &emptyAnswerText, const std::function<DispatchResult(const QString &)> &parse);
QString newSessionID();

} // namespace OneShotAgentAdapter
} // namespace brintovale
