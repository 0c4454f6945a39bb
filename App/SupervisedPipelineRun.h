#pragma once
#include "Platform/Core/CancellationToken.h"

#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace brintovale {

// The frame a file-transcription run that produces an output file runs in:
// admitted against the storage clean-up, one run at a time, cancellable, and on
// every ending the stall watchdog stopped, the file engine optionally unloaded,
// the outcome presented and the storage lease given back (exactly once).
// The pipeline itself is reached through the ports; the file-jobs service
// supplies them. Main thread.
//
// A run cancelled but not yet finished does not block a new one; when it then
// ends it touches only what is still its own: it neither clears the new run's
// cancel handle nor stops the new run's watchdog, and the shared engine is
// unloaded only once no run uses it.
class SupervisedPipelineRun {
public:
    // What a run reports to (the shown presentations of a file job).
    struct Output {
        std::function<bool()> wasStalled;
        std::function<void(bool wasStalled)> presentCancelled;
        std::function<void(const QString &message)> presentFailed;
    };
    struct Ports {
        // A reader lease on the recorded audio; null while a clean-up runs.
        std::function<std::shared_ptr<void>()> beginStorageWork;
        std::function<void(const Output &)> stopWatchdog;
        std::function<void()> unloadImportedEngine;
    };
    using Operation = std::function<QCoro::Task<QString>(CancellationToken)>;

    explicit SupervisedPipelineRun(Ports ports);

    // The output file's location; throws AudioStorageBusyError, PipelineError
    // (invalidState: a run is going on), CancellationError or the operation's error.
    QCoro::Task<QString> run(bool unloadsImportedEngine, Output output, Operation operation);
    // Cancels the run in progress (no effect without one).
    void cancel();
    bool hasRunningTask() const;

private:
    struct Handle {
        CancellationSource source;
    };
    Ports m_ports;
    std::shared_ptr<Handle> m_current;
    int m_engineUsers = 0;
};

} // namespace brintovale
