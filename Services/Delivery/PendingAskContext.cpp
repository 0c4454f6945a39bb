/*
 * Runs a selection read once the base class's focus wait ends, keeps its result, and lets a
 * coroutine await it through the captured() signal.
 */
#include "Services/Delivery/PendingAskContext.h"

#include <QCoroSignal>

namespace brintovale {

PendingAskContext::PendingAskContext(Read read, std::function<bool()> focusLent, int deadlineMs)
    : FocusReturnWait(std::move(focusLent), deadlineMs), m_read(std::move(read))
{
}

void PendingAskContext::read()
{
    m_context = m_read ? m_read() : DictationCapturedAskContext{};
    // The result is final: it points at no further wait.
    m_context->pending.reset();
    m_read = nullptr;
}

QCoro::Task<DictationCapturedAskContext> PendingAskContext::settled(std::shared_ptr<PendingAskContext> pending)
{
    if (!pending)
        co_return DictationCapturedAskContext{};
    // captured() is emitted a single time, so awaiting it after the read would never resume.
    if (!pending->isSettled())
        co_await qCoro(pending.get(), &FocusReturnWait::captured);
    co_return pending->context();
}

} // namespace brintovale
