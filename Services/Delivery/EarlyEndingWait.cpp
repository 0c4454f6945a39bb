#include "Services/Delivery/EarlyEndingWait.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

namespace brintovale {

struct EarlyEndingWait::State {
    QTimer deadline;
    std::function<bool()> ready;
    bool checkQueued = false;
    bool checking = false;
    bool recheck = false;
};

namespace {
// A check may serve events (a slow read runs a local event loop): the bound is
// held meanwhile, so the wait never ends, and its owner never goes on, in the
// middle of a check that still reads what the owner holds.
void check(const std::shared_ptr<EarlyEndingWait::State> &s)
{
    if (!s->ready || !s->deadline.isActive())
        return;
    QElapsedTimer clock;
    clock.start();
    const qint64 left = s->deadline.remainingTime();
    s->deadline.stop();
    s->checking = true;
    bool done = false;
    do {
        s->recheck = false;
        done = s->ready();
    } while (!done && s->recheck); // a change came during the check: look again
    s->checking = false;
    // At zero the wait ends on this same pass of the loop.
    s->deadline.start(done ? 0 : int(std::max<qint64>(0, left - clock.elapsed())));
}
} // namespace

EarlyEndingWait::EarlyEndingWait() : m_state(std::make_shared<State>())
{
    m_state->deadline.setSingleShot(true);
    m_state->deadline.setTimerType(Qt::PreciseTimer);
}

EarlyEndingWait::~EarlyEndingWait() = default;

void EarlyEndingWait::changed()
{
    if (!m_state->ready)
        return;
    if (m_state->checking) {
        m_state->recheck = true;
        return;
    }
    if (m_state->checkQueued)
        return;
    m_state->checkQueued = true;
    std::weak_ptr<State> weak = m_state;
    QTimer::singleShot(0, &m_state->deadline, [weak] {
        const auto s = weak.lock();
        if (!s)
            return;
        s->checkQueued = false;
        if (s->checking)
            s->recheck = true;
        else
            check(s);
    });
}

QCoro::Task<void> EarlyEndingWait::wait(std::chrono::milliseconds upTo, std::function<bool()> ready, bool checkFirst)
{
    // The state outlives this frame when the owner is gone first.
    const std::shared_ptr<State> s = m_state;
    s->ready = std::move(ready);
    s->deadline.start(upTo);
    // The first check is queued like any other: a change reported while it
    // runs (a slow read serves events) queues one more instead of being lost.
    if (checkFirst)
        changed();
    co_await qCoro(&s->deadline).waitForTimeout();
    s->ready = nullptr;
}

} // namespace brintovale
