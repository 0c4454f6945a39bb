#pragma once
#include "Services/Delivery/FocusReturnWait.h"
#include "Services/DictationState/DictationCaptureIntent.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// The start's selection read (Ask Anything) made once the focus is back
// (FocusReturnWait).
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
