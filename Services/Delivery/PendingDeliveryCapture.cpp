#include "Services/Delivery/PendingDeliveryCapture.h"

#include <QCoroSignal>

namespace brintovale {

namespace {
// The focus comes back within a moment of the write's end; the look is cheap.
constexpr int kPollMs = 10;
} // namespace

PendingDeliveryCapture::PendingDeliveryCapture(Capture capture, std::function<bool()> focusLent, int deadlineMs)
    : m_capture(std::move(capture)), m_focusLent(std::move(focusLent)), m_deadlineMs(deadlineMs)
{
    m_clock.start();
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &PendingDeliveryCapture::check);
    m_poll.start();
}

void PendingDeliveryCapture::check()
{
    if (isSettled())
        return;
    if (m_focusLent && m_focusLent() && m_clock.elapsed() < m_deadlineMs)
        return;
    m_poll.stop();
    m_admission = m_capture ? m_capture() : PreparedDeliveryAdmission{};
    m_capture = nullptr;
    Q_EMIT captured();
}

QCoro::Task<std::shared_ptr<const PreparedDeliveryAdmission>>
PendingDeliveryCapture::settled(std::shared_ptr<const PreparedDeliveryAdmission> admission)
{
    if (!admission || !admission->pendingCapture)
        co_return admission;
    // Held here: the capture's owner may let its admission go meanwhile.
    const std::shared_ptr<PendingDeliveryCapture> pending = admission->pendingCapture;
    if (!pending->isSettled())
        co_await qCoro(pending.get(), &PendingDeliveryCapture::captured);
    co_return std::make_shared<const PreparedDeliveryAdmission>(pending->admission());
}

} // namespace brintovale
