#pragma once
#include "Services/TwoStageDictation/TwoStageDictationContracts.h"

#include <QPromise>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

// The inbox between the capture thread and a run's first pass: checks every block
// against the run's limits, keeps the received and ended watermarks, and hands the
// events to one consumer. Thread-safe; the first failure sticks.
class TwoStagePCMFeed {
public:
    static inline const QString duplicateEnded = QStringLiteral("Duplicate ended watermark");
    static inline const QString endedMismatch = QStringLiteral("Ended watermark mismatch");
    static inline const QString invalidBlock =
        QStringLiteral("PCM feed overflow, invalid block, discontinuity or PCM after watermark");

    struct Watermarks {
        qint64 received = 0;
        std::optional<qint64> ended;
        std::optional<QString> failure;
    };

    explicit TwoStagePCMFeed(TwoStageLimits limits) : m_limits(limits) {}

    // Any thread (the capture thread, under its own lock): never blocks on the consumer.
    void yield(TwoStageCaptureEvent event);
    void stop();
    // One consistent reading of the watermarks.
    Watermarks watermarks() const;
    // Called after an end event and after the block that fails the feed.
    void setOnEnd(std::function<void()> onEnd);

    // The consumer's side: the oldest event, or none once the feed is stopped or failed.
    QCoro::Task<std::optional<TwoStageCaptureEvent>> next();
    std::size_t queuedCount() const;

private:
    using Waiter = std::shared_ptr<QPromise<std::optional<TwoStageCaptureEvent>>>;
    static void resume(const Waiter &waiter, std::optional<TwoStageCaptureEvent> event);

    mutable std::mutex m_lock;
    const TwoStageLimits m_limits;
    std::deque<TwoStageCaptureEvent> m_queue;
    Waiter m_waiter;
    qint64 m_received = 0;
    std::optional<qint64> m_ended;
    std::optional<QString> m_failure;
    bool m_stopped = false;
    std::function<void()> m_onEnd;
};

} // namespace brintovale
