#include "App/SupervisedPipelineRun.h"

#include "Errors/PipelineError.h"
#include "Platform/Core/ExceptionText.h"
#include "Platform/Logging/AppLog.h"
#include "Services/History/AudioStorageBusyError.h"

namespace brintovale {

namespace {
const AppLog &supervisedPipelineRunLog()
{
    static const AppLog l(QStringLiteral("Pipeline"));
    return l;
}
} // namespace

SupervisedPipelineRun::SupervisedPipelineRun(Ports ports) : m_ports(std::move(ports)) {}

bool SupervisedPipelineRun::hasRunningTask() const { return m_current && !m_current->source.isCancelled(); }

void SupervisedPipelineRun::cancel()
{
    if (m_current)
        m_current->source.cancel();
}

QCoro::Task<QString> SupervisedPipelineRun::run(bool unloadsImportedEngine, Output output, Operation operation)
{
    std::shared_ptr<void> lease = m_ports.beginStorageWork ? m_ports.beginStorageWork() : std::make_shared<int>(0);
    if (!lease)
        throw AudioStorageBusyError(AudioStorageBusyError::Case::cleaning);
    if (hasRunningTask()) {
        supervisedPipelineRunLog().warning(QStringLiteral("Pipeline is already running"));
        lease.reset();
        throw PipelineError::invalidState();
    }
    auto handle = std::make_shared<Handle>();
    m_current = handle;
    if (unloadsImportedEngine)
        ++m_engineUsers;

    // Only what is still this run's own is touched at its end.
    auto settle = [this, handle, unloadsImportedEngine, &output] {
        if (m_current == handle) {
            if (m_ports.stopWatchdog)
                m_ports.stopWatchdog(output);
            m_current.reset();
        }
        // The shared engine goes once no run uses it any more.
        if (unloadsImportedEngine && --m_engineUsers == 0 && m_ports.unloadImportedEngine)
            m_ports.unloadImportedEngine();
    };

    std::exception_ptr failure;
    QString location;
    try {
        location = co_await operation(handle->source.token());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        settle();
        lease.reset();
        co_return location;
    }
    const bool stalled = output.wasStalled && output.wasStalled();
    settle();
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        supervisedPipelineRunLog().info(QStringLiteral("Pipeline cancelled"));
        if (output.presentCancelled)
            output.presentCancelled(stalled);
    } catch (const PipelineError &e) {
        if (e.kind() == PipelineErrorKind::cancelled) {
            supervisedPipelineRunLog().info(QStringLiteral("Pipeline cancelled"));
            if (output.presentCancelled)
                output.presentCancelled(stalled);
        } else {
            supervisedPipelineRunLog().error(QStringLiteral("Pipeline failed: ") + e.localizedDescription());
            if (output.presentFailed)
                output.presentFailed(e.localizedDescription());
        }
    } catch (...) {
        const QString message = exceptionText(std::current_exception());
        supervisedPipelineRunLog().error(QStringLiteral("Pipeline failed: ") + message);
        if (output.presentFailed)
            output.presentFailed(message);
    }
    lease.reset();
    std::rethrow_exception(failure);
}

} // namespace brintovale
