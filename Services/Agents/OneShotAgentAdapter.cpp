/*
 * Shared steps for agents whose output is read as a whole after the run: the time limit, run
 * options, a session id and the reading of the outcome. interpret() throws on a timeout, a
 * non-zero exit, an undelivered instruction or an empty answer, in that order, and only then gives
 * the standard output to the caller's parse function.
 */
#include "Services/Agents/OneShotAgentAdapter.h"
#include "Models/L10n.h"

#include "Platform/Logging/AppLog.h"
#include "Services/Agents/AgentDispatchError.h"
#include "Services/Agents/StreamingAgentAdapter.h"

#include <QUuid>

namespace brintovale::OneShotAgentAdapter {

int settingSeconds(const AgentAdapterEnvironment &env)
{
    // The lower bound turns a setting of 0 into one second.
    return std::max(1, AgentAdapterEnvironment::wholeSeconds(env.timeoutSetting ? env.timeoutSetting() : 120));
}

AgentRunOptions runOptions(const AgentAdapterEnvironment &env, const AgentDispatchContext &context)
{
    return StreamingAgentAdapter::runOptions(env, context);
}

QString newSessionID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

DispatchResult interpret(const AgentRawRunOutcome &outcome, const QString &agent, int errorSeconds,
                         const QString &emptyAnswerText, const std::function<DispatchResult(const QString &)> &parse)
{
    if (outcome.didTimeout)
        throw AgentDispatchError::timeout(agent, errorSeconds);
    if (outcome.terminationStatus != 0) {
        // An agent that wrote nothing to standard error may have explained itself on standard
        // output, so that text is used instead.
        const AgentDispatchError error = AgentDispatchError::processFailed(
            agent, outcome.terminationStatus, outcome.stderrText.isEmpty() ? outcome.stdoutText : outcome.stderrText);
        AppLog(QStringLiteral("AgentAdapter"))
            .error(QStringLiteral("%1 exited with code %2, classified=%3")
                       .arg(agent)
                       .arg(outcome.terminationStatus)
                       .arg(AgentDispatchFailureCodes::rawValue(error.code())));
        throw error;
    }
    // Checked before the answer is used, because an agent can exit with 0 and reply to an
    // instruction it received only in part.
    if (outcome.inputError)
        throw AgentDispatchError::processFailed(agent, 0, L10n::render(QStringLiteral("未能将完整指令交给 Agent：{0}"), {*outcome.inputError}));
    if (outcome.stdoutText.isEmpty())
        throw AgentDispatchError::processFailed(agent, 0, emptyAnswerText);
    return parse(outcome.stdoutText);
}

} // namespace brintovale::OneShotAgentAdapter
