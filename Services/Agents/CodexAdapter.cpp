/*
 * Runs the codex command with an instruction and turns its event stream into a result or a thrown
 * error. dispatch() looks the binary up again, streams the run through AgentProcessSupervisor with
 * CodexStreamParseState reading the lines, and leaves the verdict to classify(). Unlike the Claude
 * Code adapter, detect() accepts a binary by its presence alone, without running it.
 */
#include "Services/Agents/CodexAdapter.h"

#include "Platform/Logging/AppLog.h"
#include "Services/Agents/AgentDispatchError.h"
#include "Services/Agents/AgentProcessSupervisor.h"
#include "Services/Agents/StreamingAgentAdapter.h"

namespace brintovale {

namespace {
const AppLog &codexAdapterLog()
{
    static const AppLog l(QStringLiteral("AgentAdapter"));
    return l;
}
} // namespace

CodexAdapter::CodexAdapter(AgentAdapterEnvironment env, QString name, QString iconName, bool reportsProgress)
    : AgentAdapter(std::move(name), std::move(iconName), reportsProgress), m_env(std::move(env))
{
}

bool CodexAdapter::detect()
{
    if (!m_env.findBinary(QStringLiteral("codex")))
        return false;
    codexAdapterLog().info(QStringLiteral("Codex detected"));
    return true;
}

QStringList CodexAdapter::arguments()
{
    return {QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"), QStringLiteral("--json"), QStringLiteral("-")};
}

// Treats the setting as a wish with a floor of five minutes: 120 seconds, also the default without
// a setting, becomes 300, while 600 stays 600.
int CodexAdapter::timeLimit(double setting) { return std::max(300, AgentAdapterEnvironment::wholeSeconds(setting)); }

DispatchResult CodexAdapter::dispatch(const QString &text, const AgentDispatchContext &context)
{
    const auto binary = m_env.findBinary(QStringLiteral("codex"));
    if (!binary)
        throw AgentDispatchError::binaryNotFound(QStringLiteral("codex"));
    const int timeout = timeLimit(m_env.timeoutSetting ? m_env.timeoutSetting() : 120);
    const AgentStreamPresentation presentation{QStringLiteral("codex-local-"), QStringLiteral("turn.started"),
                                               QStringLiteral("turn.completed"), AgentClientSource::codex};
    // Must outlive the run, which reports through a reference to it when the environment has no
    // sink.
    AgentHookServerProgressSink fallbackSink;
    AgentDispatchProgressSink &sink = m_env.sink ? *m_env.sink : fallbackSink;
    const AgentStreamedRunOutcome outcome = AgentProcessSupervisor::runStreamed(
        *binary, arguments(), QStringLiteral("Codex"), text, timeout, presentation,
        AgentProcessSupervisor::parseState<CodexStreamParseState>(), context.onTerminalOutput, sink,
        StreamingAgentAdapter::runOptions(m_env, context));
    return classify(outcome, timeout);
}

// A timeout is settled before the exit status is looked at: collected text is kept as partial
// output, and no text means an exception. Otherwise success needs exit status 0 and no failure
// seen in the stream, so a run that exits with 0 after a failure event still throws. A missing
// terminal event alone is not an error here.
DispatchResult CodexAdapter::classify(const AgentStreamedRunOutcome &outcome, int timeout)
{
    const AgentStreamRunSummary &s = outcome.summary;
    if (outcome.didTimeout) {
        if (!s.resultText.isEmpty())
            return DispatchResult::partialOutput(StreamingAgentAdapter::timeoutText(s.resultText, timeout));
        throw AgentDispatchError::timeout(QStringLiteral("Codex"), timeout);
    }
    if (outcome.terminationStatus == 0 && !s.didFail) {
        if (s.resultText.isEmpty())
            return DispatchResult::sent();
        codexAdapterLog().info(QStringLiteral("Codex result (%1 chars): %2").arg(s.resultText.size()).arg(s.resultText.left(500)));
        return DispatchResult::sentWithOutput(s.resultText);
    }
    throw AgentDispatchError::processFailed(QStringLiteral("Codex"), outcome.terminationStatus,
                                            StreamingAgentAdapter::failureDetails(s.errorMessage, outcome.stderrText));
}

} // namespace brintovale
