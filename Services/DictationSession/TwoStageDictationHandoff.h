#pragma once
#include "Services/DictationState/DictationResult.h"

#include <QUuid>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

struct ArchivedAudio;
struct DictationEvent;
struct DictationRequest;

// A two-stage run's hand-off: its prepared result replaces recognition. The
// live flow never creates one; the session only honours it when present.
class TwoStageDictationHandoff {
public:
    virtual ~TwoStageDictationHandoff() = default;
    // Acts once; a second call does nothing.
    virtual void cancel() = 0;
    virtual QCoro::Task<DictationResult> finish(const DictationRequest &request, const ArchivedAudio &archived,
                                                std::optional<QUuid> recordID,
                                                std::function<void(const DictationEvent &)> emit) = 0;
};

} // namespace brintovale
