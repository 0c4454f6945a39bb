/*
 * Takes sentences from submit() through a bounded queue to a single worker coroutine, which hands
 * them to the processor one after another. The record of a task carries its progress and outcome,
 * and onChange reports the changes made by submit() and the worker. cancelSession() settles
 * records itself, without onChange, and the worker then drops any outcome that arrives late. A
 * session has to begin before tasks are accepted.
 */
#include "Services/TwoStageDictation/Run/SentenceRefinementScheduler.h"

#include "Platform/Core/ExceptionText.h"
#include "Platform/Core/MainThread.h"

#include <qcoro/qcorofuture.h>

namespace brintovale {

SentenceRefinementScheduler::SentenceRefinementScheduler(std::shared_ptr<SentenceRefining> processor,
                                                         int waitingCapacity)
    : m_processor(std::move(processor)), m_capacity(waitingCapacity)
{
}

void SentenceRefinementScheduler::beginSession(const QUuid &sessionID)
{
    m_sessionID = sessionID;
    m_worker = std::make_shared<CancellationSource>();
}

void SentenceRefinementScheduler::changed(const ID &id)
{
    if (!onChange)
        return;
    const auto it = m_records.find(id);
    if (it != m_records.end())
        onChange(it->second);
}

bool SentenceRefinementScheduler::submit(SentenceRefinementTask task, std::shared_ptr<const std::vector<float>> samples)
{
    assertMainThread();
    // A task whose ID already has a record is refused as well, so an existing outcome is never
    // overwritten by a second submit.
    if (!m_sessionID || task.id.sessionID != *m_sessionID || m_records.count(task.id))
        return false;
    // Copied first, because task is moved into the record on the next line.
    const ID id = task.id;
    SentenceRefinementRecord record{std::move(task), SentenceRefinementRecord::Queued{},
                                    SentenceRefinementRecord::Delivery::eligible};
    // The active task has left the queue and does not count: with capacity 2, one task can be
    // active and two waiting, and a fourth fails.
    if (int(m_queue.size()) >= m_capacity) {
        // A sentence that cannot wait fails: the run then ends with a refinement error
        // instead of silently keeping a draft nobody refined.
        record.state = SentenceRefinementRecord::Failed{queueFullMessage};
        m_records.emplace(id, std::move(record));
        changed(id);
        return true;
    }
    m_records.emplace(id, std::move(record));
    m_samples[id] = std::move(samples);
    m_queue.push_back(id);
    changed(id);
    if (!m_workerRunning) {
        // Set before work() is called, because the coroutine starts at once and may finish and
        // clear the flag before the call returns.
        m_workerRunning = true;
        if (!m_worker)
            m_worker = std::make_shared<CancellationSource>();
        work(shared_from_this(), m_worker->token());
    }
    return true;
}

std::optional<SentenceRefinementRecord> SentenceRefinementScheduler::record(const ID &id) const
{
    const auto it = m_records.find(id);
    if (it == m_records.end())
        return std::nullopt;
    return it->second;
}

void SentenceRefinementScheduler::cancelSession()
{
    assertMainThread();
    if (m_sessionID) {
        for (auto &[id, record] : m_records) {
            if (id.sessionID != *m_sessionID)
                continue;
            // Finished records are revoked too but keep their state; only queued and refining ones
            // turn into Cancelled.
            record.delivery = SentenceRefinementRecord::Delivery::revoked;
            if (record.is<SentenceRefinementRecord::Queued>() || record.is<SentenceRefinementRecord::Refining>())
                record.state = SentenceRefinementRecord::Cancelled{};
        }
    }
    m_queue.clear();
    m_samples.clear();
    m_sessionID.reset();
    if (m_worker)
        m_worker->cancel();
    // If a refinement is still under way, m_active is set and waiters stay suspended until the
    // worker has wound it up.
    notifyIdle();
}

void SentenceRefinementScheduler::notifyIdle()
{
    if (m_active || !m_queue.empty())
        return;
    // The list is emptied before any waiter is finished, so a waiter added by resumed code goes
    // into a fresh list.
    auto waiters = std::exchange(m_idleWaiters, {});
    for (auto &w : waiters)
        w->finish();
}

QCoro::Task<> SentenceRefinementScheduler::waitUntilIdle()
{
    if (isIdle())
        co_return;
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    QFuture<void> future = waiter->future();
    m_idleWaiters.push_back(std::move(waiter));
    co_await future;
}

// Taking self by value keeps the scheduler alive while the coroutine is suspended.
QCoro::Task<> SentenceRefinementScheduler::work(std::shared_ptr<SentenceRefinementScheduler> self,
                                                CancellationToken token)
{
    while (!token.isCancelled() && !self->m_queue.empty()) {
        const ID id = self->m_queue.front();
        self->m_queue.pop_front();
        auto samples = self->m_samples[id];
        self->m_samples.erase(id);
        // References into a std::map survive insertions, so record stays valid when tasks are
        // submitted during the wait.
        auto &record = self->m_records.at(id);
        self->m_active = id;
        record.state = SentenceRefinementRecord::Refining{};
        self->changed(id);

        SentenceRefinementRecord::State outcome;
        try {
            auto refined = self->m_processor->refine(record.task, std::move(samples), token);
            outcome = co_await std::move(refined);
        } catch (const CancellationError &) {
            // Caught ahead of the general handler, so that a cancellation is not recorded as a
            // failure.
            outcome = SentenceRefinementRecord::Cancelled{};
        } catch (...) {
            outcome = SentenceRefinementRecord::Failed{exceptionText(std::current_exception())};
        }
        auto &settled = self->m_records.at(id);
        // A cancelled session already marked its records; its late outcome is dropped.
        if (settled.delivery != SentenceRefinementRecord::Delivery::revoked
            && settled.is<SentenceRefinementRecord::Refining>()) {
            settled.state = std::move(outcome);
            self->changed(id);
        }
        // Must come before notifyIdle(), which does nothing while a task is active.
        self->m_active.reset();
        self->notifyIdle();
    }
    self->m_workerRunning = false;
    self->notifyIdle();
}

} // namespace brintovale
