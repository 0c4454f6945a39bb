#pragma once
#include "Services/DictationState/RecorderRunStoring.h"

namespace brintovale {

class AudioRecorder;

// The recorder as the hand-off of a finished file sees it: the run's metadata,
// the take-once stop instant and source event, and the clearing after the claim.
class AudioRecorderRunStore : public RecorderRunStoring {
public:
    explicit AudioRecorderRunStore(AudioRecorder &recorder) : m_recorder(recorder) {}

    RecordingRunMetadata currentRunMetadata() const override;
    std::optional<ContinuousInstant> consumeStopInstant() override;
    std::optional<QUuid> consumeVocabularySourceEventID() override;
    // No two-stage run is ever prepared by this recorder.
    std::shared_ptr<TwoStageDictationHandoff> consumePreparedDictation() override { return nullptr; }
    void clearDeliveredRunMetadata() override;

private:
    AudioRecorder &m_recorder;
};

} // namespace brintovale
