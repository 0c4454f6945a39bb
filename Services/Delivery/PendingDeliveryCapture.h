#pragma once
#include "Services/Delivery/FocusReturnWait.h"
#include "Services/Delivery/PreparedDeliveryAdmission.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// A recording start's capture asked for while a clipboard write of ours has lent
// the keyboard focus to its own window: the window the user is in is not in front
// then, and a capture would find nothing (or our window). It runs on a later turn
// of the event loop once the focus is back, or once the deadline has passed (it
// then records whatever it finds, and nothing is pasted blind). Main thread only.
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
