#pragma once
#include "Platform/SpeechModels/VoiceActivityModel.h"
#include <span>
#include <vector>

namespace brintovale {

// Voice activity by energy: 100 ms windows against an adaptive floor (ten times the
// 5th-percentile window energy, kept between 1e-7 and 5e-4 so that neither digital
// silence nor a steady voice fools it). Pauses shorter than 0.3 s stay inside a region.
class EnergyVoiceActivityDetector : public VoiceActivityModel {
public:
    static constexpr float kMinimumThreshold = 1e-7f;
    static constexpr float kMaximumThreshold = 5e-4f;
    static constexpr double kBridgedPauseSeconds = 0.3;

    // Mean square of each 100 ms window; a trailing partial window counts as one.
    static std::vector<float> windowEnergies(std::span<const float> samples, int sampleRate);
    static float threshold(const std::vector<float> &energies);
    static bool isSilent(std::span<const float> samples, int sampleRate);

    // maxRegionSeconds <= 0 leaves regions uncut.
    static std::vector<SpeechRegion> regions(std::span<const float> samples, int sampleRate,
                                             double maxRegionSeconds);

    std::vector<SpeechRegion> detect(std::span<const float> samples, int sampleRate,
                                     double maxRegionSeconds) override;
    void unload() override {}
};

} // namespace brintovale
