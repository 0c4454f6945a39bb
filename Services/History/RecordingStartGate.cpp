/*
 * Admits one recording start at a time and waits for storage access until a deadline. begin hands
 * out an ID, acquire polls with it, and complete or cancel clears it. The pending ID is the shared
 * state, guarded by a mutex that is released before storage access is requested and before each
 * sleep. An admitted request stays pending until complete or cancel is called.
 */
#include "Services/History/RecordingStartGate.h"
#include <QCoro/QCoroTimer>
#include <QTimer>
#include <time.h>

namespace brintovale {

// An empty clock or sleep function is replaced by the built-in one.
RecordingStartGate::RecordingStartGate(AudioStorageAccess &access, Now now, Sleep sleep)
    : m_access(access), m_now(now ? std::move(now) : Now(&RecordingStartGate::bootTimeNow)),
      m_sleep(sleep ? std::move(sleep) : Sleep(&RecordingStartGate::timerSleep))
{
}

// This clock keeps counting while the machine is suspended and ignores changes to the wall clock,
// so time asleep uses up the timeout.
RecordingStartGate::Nanoseconds RecordingStartGate::bootTimeNow()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

QCoro::Task<bool> RecordingStartGate::timerSleep(QUuid, Nanoseconds duration)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    // The cast drops fractions of a millisecond: 1.9 ms becomes 1 ms.
    timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    co_await timer;
    co_return true;
}

std::optional<QUuid> RecordingStartGate::begin()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A second start is refused, not queued, while one is pending.
    if (m_requestID) return std::nullopt;
    m_requestID = QUuid::createUuid();
    return m_requestID;
}

bool RecordingStartGate::isPending() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requestID.has_value();
}

bool RecordingStartGate::isCurrent(const QUuid &id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requestID == id;
}

// Clears the request if the ID still matches, so a late call from a cancelled start cannot end a
// newer one. Of several calls with one ID, at most one gets true.
bool RecordingStartGate::complete(const QUuid &id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_requestID != id) return false;
    m_requestID.reset();
    return true;
}

void RecordingStartGate::cancel()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_requestID.reset();
}

QCoro::Task<RecordingStartGate::Admission> RecordingStartGate::acquire(QUuid id, Nanoseconds timeout,
                                                                       std::function<void()> onWaiting,
                                                                       CancellationToken cancellation)
{
    // Fixed once, so the timeout covers all rounds together.
    const Nanoseconds deadline = m_now() + timeout;
    bool waitingReported = false;
    for (;;) {
        // The gate's lock is released before the access lock is taken.
        if (!isCurrent(id) || cancellation.isCancelled()) {
            complete(id);
            co_return Admission{Admission::Kind::cancelled, nullptr};
        }
        // Tried before the deadline is checked, so even a zero timeout gets one attempt.
        if (auto lease = m_access.beginWork())
            co_return Admission{Admission::Kind::admitted, std::move(lease)};
        if (!waitingReported) {
            waitingReported = true;
            // Called at most once and without the gate's lock, so the callback may itself call
            // cancel(); the next round then sees it.
            if (onWaiting) onWaiting();
        }
        if (!(m_now() < deadline)) {
            complete(id);
            co_return Admission{Admission::Kind::timedOut, nullptr};
        }
        // Kept out of the co_await expression: g++ 12 may destroy temporaries there twice.
        auto sleepTask = m_sleep(id, pollInterval);
        const bool slept = co_await sleepTask;
        // A false result from the sleep counts as cancellation. A cancel() made during the sleep
        // is caught by isCurrent at the top of the loop.
        if (!slept || cancellation.isCancelled()) {
            complete(id);
            co_return Admission{Admission::Kind::cancelled, nullptr};
        }
    }
}

} // namespace brintovale
