#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/TwoStageDictation/SentenceRefinement.h"

#include <QPromise>
#include <deque>
#include <map>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace brintovale {

// A second-stage processor: refines one sentence from its audio and its draft.
// The outcome is a candidate, an empty output, a failure or a reason to keep the draft.
class SentenceRefining {
public:
    virtual ~SentenceRefining() = default;
    virtual QString processorIdentifier() const = 0;
    virtual QCoro::Task<SentenceRefinementRecord::State> refine(SentenceRefinementTask task,
                                                                std::shared_ptr<const std::vector<float>> samples,
                                                                CancellationToken cancellation) = 0;
};

// Runs a session's refinement tasks one at a time and keeps a record per task.
// Main thread only.
class SentenceRefinementScheduler : public std::enable_shared_from_this<SentenceRefinementScheduler> {
public:
    using ID = SentenceRefinementTask::ID;

    SentenceRefinementScheduler(std::shared_ptr<SentenceRefining> processor, int waitingCapacity);

    std::function<void(const SentenceRefinementRecord &)> onChange;

    void beginSession(const QUuid &sessionID);
    std::optional<QUuid> sessionID() const { return m_sessionID; }
    // Queues a task of the current session; with the queue full the task's record
    // fails at once. False when the task belongs to no current session.
    bool submit(SentenceRefinementTask task, std::shared_ptr<const std::vector<float>> samples);
    std::optional<SentenceRefinementRecord> record(const ID &id) const;
    void cancelSession();
    bool isIdle() const { return !m_active && m_queue.empty(); }
    // Resumes when no task is active and none waits.
    QCoro::Task<> waitUntilIdle();

    std::shared_ptr<SentenceRefining> processor() const { return m_processor; }

    static inline const QString queueFullMessage = QStringLiteral("Refinement queue is full");

private:
    static QCoro::Task<> work(std::shared_ptr<SentenceRefinementScheduler> self, CancellationToken token);
    void notifyIdle();
    void changed(const ID &id);

    std::shared_ptr<SentenceRefining> m_processor;
    int m_capacity;
    std::optional<QUuid> m_sessionID;
    int m_nextSequence = 0;
    std::map<ID, SentenceRefinementRecord> m_records;
    std::map<ID, std::shared_ptr<const std::vector<float>>> m_samples;
    std::deque<ID> m_queue;
    std::optional<ID> m_active;
    bool m_workerRunning = false;
    std::shared_ptr<CancellationSource> m_worker;
    std::vector<std::shared_ptr<QPromise<void>>> m_idleWaiters;
};

} // namespace brintovale
