/*
 * Holds small stateless helpers that word a time-out, word a failed run and fill in the run
 * options.
 */
#include "Services/Agents/StreamingAgentAdapter.h"

#include "Models/L10n.h"

namespace brintovale::StreamingAgentAdapter {

QString timeoutText(const QString &resultText, int seconds)
{
    return resultText + QStringLiteral("\n\n⚠️ ") +
           L10n::render(QStringLiteral("Agent 超时（{0}s），以上为部分结果"), {QString::number(seconds)});
}

QString failureDetails(const std::optional<QString> &streamError, const QString &stderrText)
{
    // An empty stream error counts as none, and the standard error is then returned alone, even if
    // it is empty too.
    if (streamError && !streamError->isEmpty())
        return stderrText.isEmpty() ? *streamError : L10n::render(QStringLiteral("{0}\n\n诊断日志：\n{1}"), {*streamError, stderrText});
    return stderrText;
}

AgentRunOptions runOptions(const AgentAdapterEnvironment &env, const AgentDispatchContext &context)
{
    AgentRunOptions options;
    // Calling an unset std::function throws, so an absent source leaves the default option. Both
    // sources are asked again for each run.
    if (env.environment)
        options.environment = env.environment();
    if (env.workingDirectory)
        options.workingDirectory = env.workingDirectory();
    options.cancellation = context.cancellation;
    options.killGraceMs = env.killGraceMs;
    options.drainAfterExitMs = env.drainAfterExitMs;
    return options;
}

} // namespace brintovale::StreamingAgentAdapter
