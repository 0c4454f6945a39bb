#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/Agents/AgentHookEvent.h"
#include "Services/Agents/AgentStreamParsing.h"

#include <QHash>
#include <QProcessEnvironment>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace brintovale {

// How a streamed run shows up in the session tracker.
struct AgentStreamPresentation {
    QString placeholderSessionIdPrefix;
    QString startEventName;
    QString terminalEventName;
    AgentClientSource source = AgentClientSource::unknown;
};

struct AgentStreamedRunOutcome {
    bool didTimeout = false;
    qint32 terminationStatus = 0; // exit code, or the number of the signal that ended the child
    QString stderrText;
    AgentStreamRunSummary summary;
};

struct AgentRawRunOutcome {
    bool didTimeout = false;
    qint32 terminationStatus = 0;
    QString stdoutText;
    QString stderrText;
    std::optional<QString> inputError; // why the instruction did not reach the child
};

// Receives the progress events of a streamed run, in order; report() returns once
// the event has been taken.
class AgentDispatchProgressSink {
public:
    virtual ~AgentDispatchProgressSink() = default;
    virtual void report(const AgentHookEvent &event) = 0;
};

// Hands each event to the shared session tracker on the main thread and waits.
class AgentHookServerProgressSink : public AgentDispatchProgressSink {
public:
    void report(const AgentHookEvent &event) override;
};

// The child could not be started.
class AgentLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What every run shares beyond its program: the environment and working folder of
// the child, the caller's cancellation, and the grace periods.
struct AgentRunOptions {
    // Absent: the shared path resolver's environment.
    std::optional<QProcessEnvironment> environment;
    // Absent or empty: the application's own working folder.
    QString workingDirectory;
    CancellationToken cancellation;
    // Between SIGTERM and SIGKILL at the time limit.
    int killGraceMs = 5000;
    // How long output is still read after the child has exited; a descendant that
    // keeps the pipes open cannot hold the run longer.
    int drainAfterExitMs = 2000;
};

// Runs one coding-agent program as a child in its own process group, hands it the
// instruction on standard input, collects what it prints and enforces the time limit
// (SIGTERM to the group, SIGKILL after the grace period). Blocking: call it off the
// main thread. Fails with AgentLaunchError or CancellationError.
namespace AgentProcessSupervisor {

using ParseStateFactory = std::function<std::unique_ptr<AgentStreamSupervisionState>(qint32 pid, const QString &placeholder)>;
using TerminalOutputHandler = std::function<void(const QString &)>;

template <typename State>
ParseStateFactory parseState()
{
    return [](qint32 pid, const QString &placeholder) { return std::make_unique<State>(pid, placeholder); };
}

AgentStreamedRunOutcome runStreamed(const QString &binary, const QStringList &arguments, const QString &agentName,
                                    const QString &stdinText, int timeoutSeconds,
                                    const AgentStreamPresentation &presentation, const ParseStateFactory &parseState,
                                    const TerminalOutputHandler &onTerminalOutput, AgentDispatchProgressSink &sink,
                                    const AgentRunOptions &options = {});

AgentRawRunOutcome runRaw(const QString &binary, const QStringList &arguments, const QString &agentName,
                          const std::optional<QString> &stdinText, int timeoutSeconds,
                          const QHash<QString, QString> &environmentOverrides, const AgentRunOptions &options = {});

} // namespace AgentProcessSupervisor
} // namespace brintovale
