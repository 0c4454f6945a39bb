#pragma once
#include "Platform/SpeechModels/SpeechDecodeOptions.h"
#include "Platform/SpeechModels/SpeechModelLibrary.h"

namespace brintovale {

// The speech-model library used until a real inference engine is installed. It checks
// model folders for real, finds speech by energy, and returns the transcripts registered
// in StandInTranscriptRegistry: "" for silent audio, and a clear error for other speech,
// so invented text never reaches a user as a transcript. Diarization groups energy
// regions by the median pitch of their voice (a guess for tests of the roads around
// it, not speaker identification: the application's library, Qwen3SpeechModelLibrary,
// never hands it out); alignment spreads the words evenly over the voiced part of the
// segment.
class StandInSpeechModelLibrary : public SpeechModelLibrary {
public:
    std::shared_ptr<SpeechRecognitionModel> loadRecognitionModel(const SpeechModelSource &source) override;
    std::shared_ptr<VoiceActivityModel> loadVoiceActivityModel(const SpeechModelSource &source) override;
    std::shared_ptr<SpeakerDiarizationPipeline> loadDiarizationPipeline(const SpeechModelSource &source) override;
    std::shared_ptr<ForcedAlignerModel> loadForcedAligner(const SpeechModelSource &source) override;
    void transcribeStreaming(SpeechRecognitionModel &model, VoiceActivityModel &vad, std::span<const float> samples,
                             int sampleRate, const StreamingTranscriptionConfig &config,
                             const std::function<void(const StreamingSegment &)> &onSegment) override;
    void releaseCaches() override;

    // The decode rule on its own, for models built elsewhere.
    static QString decodeStandIn(std::span<const float> samples, int sampleRate, const SpeechDecodeOptions &options);
};

} // namespace brintovale
