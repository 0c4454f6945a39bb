#pragma once
#include "Platform/SpeechModels/SpeechRegion.h"
#include <span>
#include <vector>

namespace brintovale {

// A loaded voice-activity detector.
class VoiceActivityModel {
public:
    virtual ~VoiceActivityModel() = default;

    // Speech regions in order, none longer than maxRegionSeconds (longer speech is split).
    virtual std::vector<SpeechRegion> detect(std::span<const float> samples, int sampleRate,
                                             double maxRegionSeconds) = 0;
    virtual void unload() = 0;
};

} // namespace brintovale
