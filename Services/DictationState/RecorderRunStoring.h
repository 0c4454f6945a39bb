#pragma once
#include "Services/DictationState/RecordingRunMetadata.h"

#include <memory>

namespace brintovale {

class TwoStageDictationHandoff;

// The narrow view of the recorder through which a hand-off reads and clears
// the metadata of the run that just ended.
class RecorderRunStoring {
public:
    virtual ~RecorderRunStoring() = default;
    virtual RecordingRunMetadata currentRunMetadata() const = 0;
    virtual std::optional<ContinuousInstant> consumeStopInstant() = 0;
    virtual std::optional<QUuid> consumeVocabularySourceEventID() = 0;
    virtual std::shared_ptr<TwoStageDictationHandoff> consumePreparedDictation() = 0;
    virtual void clearDeliveredRunMetadata() = 0;
};

} // namespace brintovale
