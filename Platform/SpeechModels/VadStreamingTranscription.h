#pragma once
#include "Platform/SpeechModels/StreamingSegment.h"
#include "Platform/SpeechModels/StreamingTranscriptionConfig.h"
#include <functional>
#include <span>

namespace brintovale {

class SpeechRecognitionModel;
class VoiceActivityModel;

// Streaming transcription built from a voice-activity model and a recognizer: each speech
// region (at most maxSegmentSeconds) is decoded once; with partial results on, growing
// prefixes of its text come first, one per partialResultInterval of the region; then the
// region's text comes as final. The last region is flushed as final at the end of input.
// Regions that decode to nothing yield nothing.
class VadStreamingTranscription {
public:
    static void run(SpeechRecognitionModel &model, VoiceActivityModel &vad, std::span<const float> samples,
                    int sampleRate, const StreamingTranscriptionConfig &config,
                    const std::function<void(const StreamingSegment &)> &onSegment);
};

} // namespace brintovale
