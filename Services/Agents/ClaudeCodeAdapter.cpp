/*
 * Finds and checks the claude command, runs it with an instruction and turns the outcome into a
 * result or a thrown error. detect() probes the binary and leaves a hint when it turns out to be
 * something else; the hint is the only state that changes here, and m_mutex guards it. dispatch()
 * does its own binary lookup instead of relying on detect(), streams the run through
 * AgentProcessSupervisor with ClaudeStreamParseState reading the records, and passes the outcome
 * to interpret().
 */
#include "Services/Agents/ClaudeCodeAdapter.h"
#include "Models/L10n.h"

#include "Platform/Logging/AppLog.h"
#include "Services/Agents/AgentDispatchError.h"
#include "Services/Agents/AgentProcessSupervisor.h"
#include "Services/Agents/StreamingAgentAdapter.h"

#include <QProcess>
#include <QStringDecoder>

namespace brintovale {

namespace {
const AppLog &claudeCodeAdapterLog()
{
    static const AppLog l(QStringLiteral("AgentAdapter"));
    return l;
}
} // namespace

ClaudeCodeAdapter::ClaudeCodeAdapter(AgentAdapterEnvironment env, QString name, QString iconName, bool reportsProgress)
    : AgentAdapter(std::move(name), std::move(iconName), reportsProgress), m_env(std::move(env))
{
}

std::optional<QString> ClaudeCodeAdapter::detectionHint() const
{
    std::lock_guard lock(m_mutex);
    return m_hint;
}

// Has three endings: true for a validated binary, false without a hint when nothing is found, and
// false with a hint when the binary fails validation. The old hint goes first so that it cannot
// outlive the scan it came from. The lock is released during the probe, so detectionHint() does
// not have to wait for a child process.
bool ClaudeCodeAdapter::detect()
{
    {
        std::lock_guard lock(m_mutex);
        m_hint.reset();
    }
    const auto path = m_env.findBinary(QStringLiteral("claude"));
    if (!path)
        return false;
    const QProcessEnvironment environment = m_env.environment ? m_env.environment() : QProcessEnvironment::systemEnvironment();
    if (validateClaudeCodeBinary(*path, environment)) {
        claudeCodeAdapterLog().info(QStringLiteral("Claude Code detected at %1").arg(*path));
        return true;
    }
    {
        std::lock_guard lock(m_mutex);
        m_hint = L10n::render(QStringLiteral("发现 claude 命令（{0}），但它不是 Claude Code CLI。\n请安装 Claude Code CLI：npm install -g "
                                "@anthropic-ai/claude-code"), {*path});
    }
    claudeCodeAdapterLog().info(QStringLiteral("claude binary at %1 is not Claude Code CLI — skipping").arg(*path));
    return false;
}

// Accepts a binary only if "--version" exits normally with code 0 and prints valid UTF-8
// containing "Claude Code". It blocks the caller: up to probeTimeoutMs for the start, the same
// again for the finish, then up to two seconds each after terminate() and kill().
bool ClaudeCodeAdapter::validateClaudeCodeBinary(const QString &path, const QProcessEnvironment &environment) const
{
    QProcess probe;
    probe.setProcessEnvironment(environment);
    // With the null device as input, a program that reads standard input gets end of file at once
    // instead of waiting for text.
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.start(path, {QStringLiteral("--version")});
    if (!probe.waitForStarted(m_env.probeTimeoutMs)) {
        claudeCodeAdapterLog().warning(QStringLiteral("Failed to run %1 --version: %2").arg(path, probe.errorString()));
        return false;
    }
    if (!probe.waitForFinished(m_env.probeTimeoutMs)) {
        probe.terminate();
        // One that ignores the request must not hold the scan.
        if (!probe.waitForFinished(2000)) {
            probe.kill();
            probe.waitForFinished(2000);
        }
    }
    // A probe ended by a signal has no meaningful exit code, so 15 stands in for it in the log
    // line; the crash itself is tested separately below.
    const int status = probe.exitStatus() == QProcess::CrashExit ? 15 : probe.exitCode();
    if (probe.exitStatus() == QProcess::CrashExit || status != 0) {
        claudeCodeAdapterLog().info(QStringLiteral("claude --version exited %1 at %2").arg(status).arg(path));
        return false;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString output = decoder(probe.readAllStandardOutput());
    // The decoder does its work during the conversion to QString above, so the error can be asked
    // for only now. Clearing the text makes the check below reject undecodable output.
    if (decoder.hasError())
        output.clear();
    if (!output.contains(QLatin1String("Claude Code")))
        return false;
    claudeCodeAdapterLog().info(QStringLiteral("Validated Claude Code CLI: %1").arg(output.trimmed()));
    return true;
}

// Each option that takes a value is followed directly by it, so such pairs must stay together.
// Pre-approval adds one pair: the list has 10 entries with it and 8 without.
QStringList ClaudeCodeAdapter::arguments(bool toolsPreapproved)
{
    QStringList args{QStringLiteral("--print"), QStringLiteral("--verbose"), QStringLiteral("--output-format"),
                     QStringLiteral("stream-json"), QStringLiteral("--include-hook-events")};
    if (toolsPreapproved)
        args << QStringLiteral("--allowedTools") << preapprovedTools;
    args << QStringLiteral("--append-system-prompt") << systemPrompt << QStringLiteral("-p");
    return args;
}

DispatchResult ClaudeCodeAdapter::dispatch(const QString &text, const AgentDispatchContext &context)
{
    const auto binary = m_env.findBinary(QStringLiteral("claude"));
    if (!binary)
        throw AgentDispatchError::binaryNotFound(QStringLiteral("claude"));
    const int timeout = AgentAdapterEnvironment::wholeSeconds(m_env.timeoutSetting ? m_env.timeoutSetting() : 120);
    const AgentStreamPresentation presentation{QStringLiteral("claude-"), QStringLiteral("SessionStart"),
                                               QStringLiteral("SessionEnd"), AgentClientSource::unknown};
    // Stands in when the environment supplies no sink. It lives in this scope because the run
    // holds a reference to it.
    AgentHookServerProgressSink fallbackSink;
    AgentDispatchProgressSink &sink = m_env.sink ? *m_env.sink : fallbackSink;
    const AgentStreamedRunOutcome outcome = AgentProcessSupervisor::runStreamed(
        *binary, arguments(m_env.toolsPreapproved && m_env.toolsPreapproved()), QStringLiteral("Claude Code"), text,
        timeout, presentation, AgentProcessSupervisor::parseState<ClaudeStreamParseState>(), context.onTerminalOutput,
        sink, StreamingAgentAdapter::runOptions(m_env, context));
    return interpret(outcome, timeout);
}

// Reads the outcome in a fixed order. A timeout comes first: text gathered so far becomes a
// partial result, and without text it throws. Success then needs all three of exit status 0, no
// reported failure and a terminal event, so a clean exit whose stream stopped early still throws.
// Success without text gives sent() rather than an empty output.
DispatchResult ClaudeCodeAdapter::interpret(const AgentStreamedRunOutcome &outcome, int timeout)
{
    const AgentStreamRunSummary &s = outcome.summary;
    if (outcome.didTimeout) {
        if (!s.resultText.isEmpty())
            return DispatchResult::partialOutput(StreamingAgentAdapter::timeoutText(s.resultText, timeout));
        throw AgentDispatchError::timeout(QStringLiteral("Claude Code"), timeout);
    }
    if (outcome.terminationStatus != 0 || s.didFail || !s.didEmitTerminal) {
        // The parser's own message wins. Without one, a run lacking a terminal event gets the
        // fixed text, and a run that had one uses its result text, which then holds the
        // explanation. Status 1 with a terminal event and no message therefore reports resultText.
        const QString streamError = s.errorMessage ? *s.errorMessage
                                    : !s.didEmitTerminal ? QStringLiteral("Claude Code 未返回最终 result 事件。")
                                                         : s.resultText;
        const AgentDispatchError error = AgentDispatchError::processFailed(
            QStringLiteral("Claude Code"), outcome.terminationStatus,
            StreamingAgentAdapter::failureDetails(streamError, outcome.stderrText));
        claudeCodeAdapterLog().error(QStringLiteral("Claude Code exited %1, code=%2")
                        .arg(outcome.terminationStatus)
                        .arg(AgentDispatchFailureCodes::rawValue(error.code())));
        throw error;
    }
    if (s.resultText.isEmpty())
        return DispatchResult::sent();
    claudeCodeAdapterLog().info(QStringLiteral("Claude Code result (%1 chars): %2").arg(s.resultText.size()).arg(s.resultText.left(500)));
    return DispatchResult::sentWithOutput(s.resultText);
}

} // namespace brintovale
