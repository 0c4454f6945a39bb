/*
 * Parks coroutines until the launch reaches the phase they asked for: wait() leaves a handle in
 * the waiter list through Awaiter, and advance() takes it out and resumes it.
 */
#include "Models/LaunchSequence.h"

#include "Platform/Core/MainThread.h"

namespace brintovale {

LaunchSequence &LaunchSequence::shared()
{
    static LaunchSequence *instance = new LaunchSequence();
    return *instance;
}

void LaunchSequence::advance(Phase target)
{
    assertMainThread();
    if (m_phase >= target)
        return;
    m_phase = target;
    Q_EMIT phaseChanged();
    std::vector<Waiter> released;
    std::vector<Waiter> kept;
    // Advancing straight from phase 0 to 2 releases the waiters for 1 and 2 together, in their
    // original order.
    for (const Waiter &w : m_waiters)
        (w.target <= m_phase ? released : kept).push_back(w);
    m_waiters = std::move(kept);
    // Resumed after removal: a task that waits again parks as a new entry.
    for (const Waiter &w : released)
        w.handle.resume();
}

QCoro::Task<> LaunchSequence::wait(Phase target)
{
    if (m_phase >= target)
        co_return;
    co_await Awaiter{this, target};
}

} // namespace brintovale
