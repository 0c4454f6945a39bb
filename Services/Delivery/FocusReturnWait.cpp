#include "Services/Delivery/FocusReturnWait.h"

namespace brintovale {

namespace {
// The focus comes back within a moment of the write's end; the look is cheap.
constexpr int kPollMs = 10;
} // namespace

FocusReturnWait::FocusReturnWait(std::function<bool()> focusLent, int deadlineMs)
    : m_focusLent(std::move(focusLent)), m_deadlineMs(deadlineMs)
{
    m_clock.start();
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &FocusReturnWait::check);
    m_poll.start();
}

void FocusReturnWait::check()
{
    if (m_settled)
        return;
    if (m_focusLent && m_focusLent() && m_clock.elapsed() < m_deadlineMs)
        return;
    m_poll.stop();
    read();
    m_settled = true;
    Q_EMIT captured();
}

} // namespace brintovale
