#include "Services/Delivery/PendingAskContext.h"

#include <QCoroSignal>

namespace brintovale {

namespace {
// As the start's target capture: the focus comes back within a moment of the write's end.
constexpr int kFocusLookMs = 10;
} // namespace

PendingAskContext::PendingAskContext(Read read, std::function<bool()> focusLent, int deadlineMs)
    : m_read(std::move(read)), m_focusLent(std::move(focusLent)), m_deadlineMs(deadlineMs)
{
    m_clock.start();
    m_poll.setInterval(kFocusLookMs);
    connect(&m_poll, &QTimer::timeout, this, &PendingAskContext::check);
    m_poll.start();
}

void PendingAskContext::check()
{
    if (isSettled())
        return;
    if (m_focusLent && m_focusLent() && m_clock.elapsed() < m_deadlineMs)
        return;
    m_poll.stop();
    m_context = m_read ? m_read() : DictationCapturedAskContext{};
    // The result is final: it points at no further wait.
    m_context->pending.reset();
    m_read = nullptr;
    Q_EMIT captured();
}

QCoro::Task<DictationCapturedAskContext> PendingAskContext::settled(std::shared_ptr<PendingAskContext> pending)
{
    if (!pending)
        co_return DictationCapturedAskContext{};
    if (!pending->isSettled())
        co_await qCoro(pending.get(), &PendingAskContext::captured);
    co_return pending->context();
}

} // namespace brintovale
