#pragma once
#include "Models/CaptureFailure.h"
#include "Models/DictationMode.h"

#include <QString>
#include <memory>

namespace brintovale {

class RealtimeDictationProjectionService;

// What the recorder reports while it performs its commands. The recorder holds
// its delegate weakly (it does not own it) and calls it on the main thread.
class AudioRecorderDelegate {
public:
    virtual ~AudioRecorderDelegate() = default;
    // Used both for a recording delivered at once and for one held while
    // realtime delivery ran.
    virtual void audioRecorderFinishedRecording(const QString &url, DictationMode mode) = 0;
    virtual void audioRecorderRecordingInterrupted(const CaptureFailure &failure, DictationMode mode) = 0;
    virtual void audioRecorderProcessingCancellationReady(const QString &url) = 0;
    virtual RealtimeDictationProjectionService *realtimeProjection() = 0;

    // Expires when this delegate is destroyed, so a holder of a plain pointer can
    // tell that its link lapsed.
    std::weak_ptr<const void> liveness() const { return m_liveness; }

protected:
    AudioRecorderDelegate() = default;
    AudioRecorderDelegate(const AudioRecorderDelegate &) {}
    AudioRecorderDelegate &operator=(const AudioRecorderDelegate &) { return *this; }

private:
    std::shared_ptr<const void> m_liveness = std::make_shared<char>();
};

} // namespace brintovale
