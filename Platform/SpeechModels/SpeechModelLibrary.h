#pragma once
#include "Platform/SpeechModels/SpeechModelSource.h"
#include "Platform/SpeechModels/StreamingSegment.h"
#include "Platform/SpeechModels/StreamingTranscriptionConfig.h"
#include <functional>
#include <memory>
#include <span>

namespace brintovale {

class SpeechRecognitionModel;
class VoiceActivityModel;
class SpeakerDiarizationPipeline;
class ForcedAlignerModel;

// Every operation the recognition engines call on the speech-model library. Model
// locations are always passed in (nothing here reads or writes the process
// environment). Loads throw SpeechModelError with a clear text. All calls are
// blocking; none is bound to a thread.
class SpeechModelLibrary {
public:
    virtual ~SpeechModelLibrary() = default;

    // A Qwen3-ASR model from a local folder (hub layout or flat).
    virtual std::shared_ptr<SpeechRecognitionModel> loadRecognitionModel(const SpeechModelSource &source) = 0;

    // The model store's check of a fresh copy: a real load of the folder that reports
    // (fraction 0…1, status text) as it goes, then an unload at once. Throws what the
    // load throws. The default loads through loadRecognitionModel and reports "Ready".
    using LoadProgress = std::function<void(double, const QString &)>;
    virtual void testLoadRecognitionModel(const SpeechModelSource &source, const LoadProgress &progress);

    // The voice-activity model; an empty source means the library's default.
    virtual std::shared_ptr<VoiceActivityModel> loadVoiceActivityModel(const SpeechModelSource &source) = 0;

    // The speaker-diarization pipeline; an empty source means the library's default.
    virtual std::shared_ptr<SpeakerDiarizationPipeline> loadDiarizationPipeline(const SpeechModelSource &source) = 0;

    // The forced aligner; an empty source means the library's default.
    virtual std::shared_ptr<ForcedAlignerModel> loadForcedAligner(const SpeechModelSource &source) = 0;

    // Streaming transcription over the whole of samples: speech regions of at most
    // config.maxSegmentSeconds become final segments; with partial results on, the open
    // region first yields hypotheses every partialResultInterval; at the end of input the
    // open region is flushed as final. onSegment runs on the calling thread; an exception
    // it throws (a cancellation, say) ends the stream and propagates. Decode failures
    // propagate as SpeechModelError.
    virtual void transcribeStreaming(SpeechRecognitionModel &model, VoiceActivityModel &vad,
                                     std::span<const float> samples, int sampleRate,
                                     const StreamingTranscriptionConfig &config,
                                     const std::function<void(const StreamingSegment &)> &onSegment) = 0;

    // Returns cached compute buffers to the system after an unload or a long job.
    virtual void releaseCaches() = 0;

    // The process-wide library the engines use (chosen once at start-up; the stand-in
    // until something else is installed). Thread-safe.
    static std::shared_ptr<SpeechModelLibrary> shared();
    static void setShared(std::shared_ptr<SpeechModelLibrary> library);
};

} // namespace brintovale
