#include "Services/Delivery/EarlyEndingWait.h"

#include <QCoroTimer>
#include <QTimer>

namespace brintovale {

struct EarlyEndingWait::State {
    QTimer deadline;
    std::function<bool()> ready;
    bool checkQueued = false;
};

EarlyEndingWait::EarlyEndingWait() : m_state(std::make_shared<State>())
{
    m_state->deadline.setSingleShot(true);
    m_state->deadline.setTimerType(Qt::PreciseTimer);
}

EarlyEndingWait::~EarlyEndingWait() = default;

void EarlyEndingWait::changed()
{
    if (!m_state->ready || m_state->checkQueued)
        return;
    m_state->checkQueued = true;
    std::weak_ptr<State> weak = m_state;
    QTimer::singleShot(0, &m_state->deadline, [weak] {
        const auto s = weak.lock();
        if (!s)
            return;
        s->checkQueued = false;
        // Restarting at zero ends the wait on this same pass of the loop.
        if (s->ready && s->deadline.isActive() && s->ready())
            s->deadline.start(0);
    });
}

QCoro::Task<void> EarlyEndingWait::wait(std::chrono::milliseconds upTo, std::function<bool()> ready)
{
    if (ready && ready())
        co_return;
    // The state outlives this frame when the owner is gone first.
    const std::shared_ptr<State> s = m_state;
    s->ready = std::move(ready);
    s->deadline.start(upTo);
    co_await qCoro(&s->deadline).waitForTimeout();
    s->ready = nullptr;
}

} // namespace brintovale
