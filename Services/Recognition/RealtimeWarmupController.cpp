/*
 * Keeps one process-wide slot for a prewarmed recognizer, its warm task and its state. One call
 * fills the slot, another empties it and publishes the new status to the logger. The fields have
 * no lock; both calls assert the main thread instead.
 */
#include "Services/Recognition/RealtimeWarmupController.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Logging/AppLogger.h"
#include "Services/Recognition/RealtimeStreamingTranscriber.h"

namespace brintovale {

RealtimeWarmupController &RealtimeWarmupController::shared()
{
    static RealtimeWarmupController instance;
    return instance;
}

void RealtimeWarmupController::adopt(RealtimeDictateEngine engine,
                                     std::shared_ptr<RealtimeStreamingTranscriber> transcriber, QFuture<void> warmTask,
                                     RealtimeWarmState state)
{
    assertMainThread();
    m_engine = engine;
    m_transcriber = std::move(transcriber);
    m_warmTask = std::move(warmTask);
    m_warmState = std::move(state);
}

void RealtimeWarmupController::release(const RealtimeWarmState &status)
{
    assertMainThread();
    if (m_warmTask) {
        // Dropping a QFuture does not stop its work, so the task is cancelled before the handle
        // goes.
        m_warmTask->cancel();
        m_warmTask.reset();
    }
    m_transcriber.reset();
    m_engine.reset();
    m_warmState = status;
    AppLogger::shared().setLatestRealtimeStatus(status.statusText());
    AppLogger::shared().setLatestRealtimeSnapshotSummary(QStringLiteral("暂无"));
}

} // namespace brintovale
