#pragma once
#include "Models/RealtimeDictateEngine.h"
#include "Services/Recognition/RealtimeWarmState.h"
#include <QFuture>
#include <memory>
#include <optional>

namespace brintovale {

class RealtimeStreamingTranscriber;

// Holds the realtime preview's prewarmed recognizer between runs. Nothing in the
// application prewarms; the recorder releases it with `disabled` whenever the realtime
// settings change. Main thread.
class RealtimeWarmupController {
public:
    static RealtimeWarmupController &shared();

    // Drops the warm task, the transcriber and the engine, takes status as the state and
    // publishes its text (and an empty snapshot summary) for the diagnostic report.
    void release(const RealtimeWarmState &status);

    const std::optional<RealtimeDictateEngine> &engine() const { return m_engine; }
    const std::shared_ptr<RealtimeStreamingTranscriber> &transcriber() const { return m_transcriber; }
    bool hasWarmTask() const { return m_warmTask.has_value(); }
    const RealtimeWarmState &warmState() const { return m_warmState; }

    // For a prewarm that runs elsewhere to park its results here.
    void adopt(RealtimeDictateEngine engine, std::shared_ptr<RealtimeStreamingTranscriber> transcriber,
               QFuture<void> warmTask, RealtimeWarmState state);

private:
    std::optional<RealtimeDictateEngine> m_engine;
    std::shared_ptr<RealtimeStreamingTranscriber> m_transcriber;
    std::optional<QFuture<void>> m_warmTask;
    RealtimeWarmState m_warmState;
};

} // namespace brintovale
