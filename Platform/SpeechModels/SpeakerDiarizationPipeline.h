#pragma once
#include "Platform/SpeechModels/SpeakerSegment.h"
#include <functional>
#include <span>
#include <vector>

namespace brintovale {

// A loaded speaker-diarization pipeline.
class SpeakerDiarizationPipeline {
public:
    virtual ~SpeakerDiarizationPipeline() = default;

    // Blocking. progress(windowsDone, totalWindows) may be empty. Returns nothing on
    // trouble rather than failing.
    virtual std::vector<SpeakerSegment> diarize(std::span<const float> samples, int sampleRate,
                                                const std::function<void(int, int)> &progress) = 0;
};

} // namespace brintovale
