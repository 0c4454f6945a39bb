#include "Services/Capture/AudioRecorderRunStore.h"
#include "Services/Capture/AudioRecorder.h"

namespace brintovale {

RecordingRunMetadata AudioRecorderRunStore::currentRunMetadata() const { return m_recorder.currentRunMetadata(); }
std::optional<ContinuousInstant> AudioRecorderRunStore::consumeStopInstant() { return m_recorder.consumeStopInstant(); }
std::optional<QUuid> AudioRecorderRunStore::consumeVocabularySourceEventID()
{
    return m_recorder.consumeVocabularySourceEventID();
}
void AudioRecorderRunStore::clearDeliveredRunMetadata() { m_recorder.clearDeliveredRunMetadata(); }

} // namespace brintovale
