#pragma once
#include "Platform/Core/CancellationToken.h"

#include <QProcessEnvironment>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class AgentDispatchProgressSink;

// What accompanies an instruction: where the agent's final text goes as soon as it
// arrives (from any thread), and the caller's cancellation.
struct AgentDispatchContext {
    std::function<void(const QString &)> onTerminalOutput;
    CancellationToken cancellation;
};

// What an agent did with an instruction.
struct DispatchResult {
    enum class Kind { sentWithOutput, partialOutput, sent };
    Kind kind = Kind::sent;
    QString text; // sentWithOutput, partialOutput

    static DispatchResult sentWithOutput(QString t) { return {Kind::sentWithOutput, std::move(t)}; }
    static DispatchResult partialOutput(QString t) { return {Kind::partialOutput, std::move(t)}; }
    static DispatchResult sent() { return {Kind::sent, {}}; }
    friend bool operator==(const DispatchResult &, const DispatchResult &) = default;
};

// What the adapters read and call around them; live() wires the shared resolver,
// preferences, clipboard and session tracker.
struct AgentAdapterEnvironment {
    std::function<std::optional<QString>(const QString &name)> findBinary;
    std::function<QProcessEnvironment()> environment;
    // The time-limit setting in seconds, read at each dispatch.
    std::function<double()> timeoutSetting;
    // The folder agent runs start in (created when missing).
    std::function<QString()> workingDirectory;
    // Whether shell and file-writing tools are pre-approved for agents that ask for a list.
    std::function<bool()> toolsPreapproved;
    std::function<void(const QString &)> copyToClipboard;
    std::shared_ptr<AgentDispatchProgressSink> sink;
    int killGraceMs = 5000;
    int drainAfterExitMs = 2000;
    // How long the version and help probes of detection may run.
    int probeTimeoutMs = 3000;

    static AgentAdapterEnvironment live();
    // The default agents' folder: "Agents" inside the application's data folder.
    static QString defaultWorkingDirectory();
    // The time-limit setting in whole seconds, within the range of an int.
    static int wholeSeconds(double setting);
};

// One coding-agent command-line program: whether it is usable here, and how to hand
// it an instruction. Blocking: call off the main thread. dispatch() fails with
// AgentDispatchError, AgentLaunchError or CancellationError.
class AgentAdapter {
public:
    AgentAdapter(QString name, QString iconName, bool reportsProgress = false)
        : m_name(std::move(name)), m_iconName(std::move(iconName)), m_reportsProgress(reportsProgress) {}
    virtual ~AgentAdapter() = default;

    virtual bool detect() = 0;
    virtual DispatchResult dispatch(const QString &text, const AgentDispatchContext &context) = 0;
    virtual bool isClipboardFallback() const { return false; }

    const QString &name() const { return m_name; }
    const QString &iconName() const { return m_iconName; }
    virtual std::optional<QString> detectionHint() const { return std::nullopt; }
    bool reportsProgressToAgentIsland() const { return m_reportsProgress; }

private:
    QString m_name;
    QString m_iconName;
    bool m_reportsProgress;
};

} // namespace brintovale
