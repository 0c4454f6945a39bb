#pragma once
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/DictationResult.h"

#include <QUuid>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

struct DictationEvent;

// What round execution needs of the dictation session, which runs one
// request at a time.
class DictationSessionRunning {
public:
    using EventCallback = std::function<void(const DictationEvent &)>;
    virtual ~DictationSessionRunning() = default;
    // Runs the request (or answers ignored(busy/duplicate) when a run is active),
    // reporting events that end with exactly one terminal; yields the result. Never fails.
    virtual QCoro::Task<DictationResult> start(DictationRequest request, std::optional<QUuid> operationID,
                                               EventCallback onEvent) = 0;
    // Cancels the active run when it carries that operation identifier.
    virtual bool cancel(const QUuid &operationID) = 0;
};

} // namespace brintovale
