#pragma once
#include "Services/Delivery/FocusReturnWait.h"
#include "Services/DictationState/DictationCaptureIntent.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// The selection read of a recording start asked for while a clipboard write of ours
// has lent the keyboard focus to its own window: in front is that window (or
// nothing), so a read now finds no selection. It reads on a later turn of the event
// loop once the focus is back, or at the deadline (then whatever is in front).
// Main thread only.
class PendingAskContext final : public FocusReturnWait {
public:
    using Read = std::function<DictationCapturedAskContext()>;
    PendingAskContext(Read read, std::function<bool()> focusLent, int deadlineMs);

    // What the read found; only once settled.
    const DictationCapturedAskContext &context() const { return *m_context; }

    // The selection and application name once the read has run.
    static QCoro::Task<DictationCapturedAskContext> settled(std::shared_ptr<PendingAskContext> pending);

private:
    void read() override;
    Read m_read;
    std::optional<DictationCapturedAskContext> m_context;
};

} // namespace brintovale
