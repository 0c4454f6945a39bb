/*
 * A bounded queue that carries audio blocks from the capture thread to one reader. yield checks
 * that a block starts exactly where the last one ended, then hands it to the reader waiting in
 * next or queues it. The first failure is kept and later blocks are ignored, while events already
 * queued can still be read; stop discards them. One mutex guards the state.
 */
#include "Services/TwoStageDictation/Run/TwoStagePCMFeed.h"

#include <cmath>
#include <limits>
#include <qcoro/qcorofuture.h>

namespace brintovale {

void TwoStagePCMFeed::resume(const Waiter &waiter, std::optional<TwoStageCaptureEvent> event)
{
    waiter->addResult(std::move(event));
    waiter->finish();
}

void TwoStagePCMFeed::yield(TwoStageCaptureEvent event)
{
    Waiter waiter;
    std::optional<TwoStageCaptureEvent> handed;
    std::function<void()> onEnd;
    {
        std::lock_guard guard(m_lock);
        auto recordFailure = [this](const QString &text) {
            if (!m_failure)
                m_failure = text;
        };
        if (const auto *end = event.asEnded()) {
            if (m_ended)
                recordFailure(duplicateEnded);
            m_ended = end->totalSamples;
            // The totals must match exactly: after 48000 samples received, an end at 47000 is
            // recorded as a mismatch.
            if (end->totalSamples < 0 || end->totalSamples != m_received)
                recordFailure(endedMismatch);
            if (end->failure)
                recordFailure(*end->failure);
            onEnd = m_onEnd;
            if (!m_stopped) {
                if (m_waiter) {
                    waiter = std::exchange(m_waiter, nullptr);
                    handed = std::move(event);
                } else {
                    // Not counted against queueBlocks, so the end gets in behind a full queue.
                    m_queue.push_back(std::move(event));
                }
            }
        } else {
            const auto &block = *event.asPCM();
            if (m_stopped || m_failure)
                return;
            const qint64 start = block.startSample;
            const qint64 n = block.samples ? qint64(block.samples->size()) : 0;
            // With 1600 received, a block of 800 must start at 1600 and moves the mark to 2400.
            // The overflow test stands before start + n, which is evaluated only if that test
            // passed.
            bool accepted = !m_ended && start == m_received && start <= std::numeric_limits<qint64>::max() - n
                && n <= m_limits.blockSamples && start + n <= m_limits.totalSamples;
            if (accepted && n > 0) {
                for (const float s : *block.samples) {
                    if (!std::isfinite(s) || std::fabs(s) > 1.0f) {
                        accepted = false;
                        break;
                    }
                }
            }
            // A full queue fails the feed instead of making the capture thread wait.
            accepted = accepted && qint64(m_queue.size()) < m_limits.queueBlocks;
            if (accepted) {
                m_received = start + n;
                // An empty block is checked like the others but does not wake the reader.
                if (n == 0)
                    return;
                if (m_waiter) {
                    waiter = std::exchange(m_waiter, nullptr);
                    handed = std::move(event);
                } else {
                    m_queue.push_back(std::move(event));
                }
            } else {
                m_failure = invalidBlock;
                onEnd = m_onEnd;
                // handed stays empty, so a waiting reader is woken with no event.
                waiter = std::exchange(m_waiter, nullptr);
            }
        }
    }
    // Outside the lock: neither may re-enter the feed under it.
    if (waiter)
        resume(waiter, std::move(handed));
    if (onEnd)
        onEnd();
}

void TwoStagePCMFeed::stop()
{
    Waiter waiter;
    {
        std::lock_guard guard(m_lock);
        m_stopped = true;
        m_queue.clear();
        waiter = std::exchange(m_waiter, nullptr);
    }
    if (waiter)
        resume(waiter, std::nullopt);
}

TwoStagePCMFeed::Watermarks TwoStagePCMFeed::watermarks() const
{
    std::lock_guard guard(m_lock);
    return {m_received, m_ended, m_failure};
}

// The callback runs for an end and for a refused block, but not for one that came before it was
// set.
void TwoStagePCMFeed::setOnEnd(std::function<void()> onEnd)
{
    std::lock_guard guard(m_lock);
    m_onEnd = std::move(onEnd);
}

std::size_t TwoStagePCMFeed::queuedCount() const
{
    std::lock_guard guard(m_lock);
    return m_queue.size();
}

QCoro::Task<std::optional<TwoStageCaptureEvent>> TwoStagePCMFeed::next()
{
    QFuture<std::optional<TwoStageCaptureEvent>> future;
    {
        std::lock_guard guard(m_lock);
        // Looked at before the stop and failure checks, so audio accepted before a failure is
        // still read.
        if (!m_queue.empty()) {
            TwoStageCaptureEvent event = std::move(m_queue.front());
            m_queue.pop_front();
            co_return event;
        }
        if (m_stopped || m_failure)
            co_return std::nullopt;
        // A single slot, so only one next may be waiting at a time.
        m_waiter = std::make_shared<QPromise<std::optional<TwoStageCaptureEvent>>>();
        m_waiter->start();
        future = m_waiter->future();
    }
    // Awaited outside the locked block; otherwise the mutex would stay locked while suspended and
    // yield could not deliver.
    co_return co_await future;
}

} // namespace brintovale
