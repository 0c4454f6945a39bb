/*
 * Makes the postponed target capture when the focus wait ends and replaces the placeholder
 * admission with what it found. An admission that waits for nothing is handed back as it came, so
 * callers can pass either kind.
 */
#include "Services/Delivery/PendingDeliveryCapture.h"

#include <QCoroSignal>

namespace brintovale {

PendingDeliveryCapture::PendingDeliveryCapture(Capture capture, std::function<bool()> focusLent, int deadlineMs)
    : FocusReturnWait(std::move(focusLent), deadlineMs), m_capture(std::move(capture))
{
}

void PendingDeliveryCapture::read()
{
    m_admission = m_capture ? m_capture() : PreparedDeliveryAdmission{};
    m_capture = nullptr;
}

QCoro::Task<std::shared_ptr<const PreparedDeliveryAdmission>>
PendingDeliveryCapture::settled(std::shared_ptr<const PreparedDeliveryAdmission> admission)
{
    if (!admission || !admission->pendingCapture)
        co_return admission;
    // Held here: the capture's owner may let its admission go meanwhile.
    const std::shared_ptr<PendingDeliveryCapture> pending = admission->pendingCapture;
    // The signal comes once; a wait already over must not be awaited.
    if (!pending->isSettled())
        co_await qCoro(pending.get(), &FocusReturnWait::captured);
    co_return std::make_shared<const PreparedDeliveryAdmission>(pending->admission());
}

} // namespace brintovale
