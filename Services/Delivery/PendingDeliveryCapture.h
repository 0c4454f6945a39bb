#pragma once
#include "Services/Delivery/FocusReturnWait.h"
#include "Services/Delivery/PreparedDeliveryAdmission.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// The start's target capture made once the focus is back (FocusReturnWait) and no
// delivery is underway; at the deadline it records whatever it finds, and nothing
// is pasted blind.
class PendingDeliveryCapture final : public FocusReturnWait {
public:
    using Capture = std::function<PreparedDeliveryAdmission()>;
    PendingDeliveryCapture(Capture capture, std::function<bool()> focusLent, int deadlineMs);

    // What the capture found; only once settled.
    const PreparedDeliveryAdmission &admission() const { return *m_admission; }

    // The admission as it stands once any capture it waits for has run (the same
    // one when it waits for none).
    static QCoro::Task<std::shared_ptr<const PreparedDeliveryAdmission>>
    settled(std::shared_ptr<const PreparedDeliveryAdmission> admission);

private:
    void read() override;
    Capture m_capture;
    std::optional<PreparedDeliveryAdmission> m_admission;
};

} // namespace brintovale
