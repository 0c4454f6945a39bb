/*
 * Turns audio samples into ranges of voiced samples. The samples are cut into tenth-second
 * windows, windowEnergies gives one energy for each, threshold derives a limit from the quieter
 * ones, and regions keeps the windows at or above it, joins near ones and cuts long results.
 * detect and isSilent both go through regions. No state is kept between calls, and window indexes
 * match sample offsets because both sides use windowLength.
 */
#include "Platform/SpeechModels/EnergyVoiceActivityDetector.h"
#include <algorithm>
#include <cmath>

namespace brintovale {

namespace {
// At 16000 Hz a window is 1600 samples; the lower bound of 1 keeps the division and the window
// loop valid for rates below 10.
qint64 windowLength(int sampleRate) { return std::max<qint64>(1, sampleRate / 10); }
} // namespace

std::vector<float> EnergyVoiceActivityDetector::windowEnergies(std::span<const float> samples, int sampleRate)
{
    const qint64 w = windowLength(sampleRate);
    const qint64 n = qint64(samples.size());
    std::vector<float> energies;
    energies.reserve(size_t((n + w - 1) / w));
    for (qint64 start = 0; start < n; start += w) {
        const qint64 end = std::min(n, start + w);
        double sum = 0;
        for (qint64 i = start; i < end; ++i)
            sum += double(samples[size_t(i)]) * samples[size_t(i)];
        energies.push_back(float(sum / double(end - start)));
    }
    return energies;
}

float EnergyVoiceActivityDetector::threshold(const std::vector<float> &energies)
{
    if (energies.empty())
        return kMinimumThreshold;
    std::vector<float> sorted = energies;
    // With 200 windows this is index 10; below 20 windows it is 0, the quietest one.
    const size_t index = std::min(sorted.size() / 20, sorted.size() - 1);
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(index), sorted.end());
    const float floor = sorted[index];
    return std::clamp(10.0f * floor, kMinimumThreshold, kMaximumThreshold);
}

bool EnergyVoiceActivityDetector::isSilent(std::span<const float> samples, int sampleRate)
{
    return regions(samples, sampleRate, 0).empty();
}

std::vector<SpeechRegion> EnergyVoiceActivityDetector::regions(std::span<const float> samples, int sampleRate,
                                                               double maxRegionSeconds)
{
    const std::vector<float> energies = windowEnergies(samples, sampleRate);
    const float limit = threshold(energies);
    const qint64 w = windowLength(sampleRate);
    const qint64 n = qint64(samples.size());
    // Three windows: voiced windows 5 and 8 join over a 0.2 s gap, while 5 and 9 have three quiet
    // ones between them and stay apart.
    const qint64 bridged = std::max<qint64>(1, qint64(std::lround(kBridgedPauseSeconds * 10)));

    std::vector<SpeechRegion> merged;
    qint64 lastVoiced = -1;
    for (qint64 j = 0; j < qint64(energies.size()); ++j) {
        if (energies[size_t(j)] < limit)
            continue;
        if (lastVoiced >= 0 && j - lastVoiced <= bridged && !merged.empty())
            merged.back().endSample = std::min(n, (j + 1) * w);
        else
            merged.push_back({j * w, std::min(n, (j + 1) * w)});
        lastVoiced = j;
    }
    if (!std::isfinite(maxRegionSeconds) || maxRegionSeconds <= 0)
        return merged;

    // At least one window, so the cut below moves forward however small the maximum is; 30 s at
    // 16000 Hz gives 480000 samples.
    const qint64 cap = std::max<qint64>(w, qint64(maxRegionSeconds * sampleRate));
    std::vector<SpeechRegion> out;
    for (const SpeechRegion &region : merged) {
        for (qint64 s = region.startSample; s < region.endSample; s += cap)
            out.push_back({s, std::min(region.endSample, s + cap)});
    }
    return out;
}

std::vector<SpeechRegion> EnergyVoiceActivityDetector::detect(std::span<const float> samples, int sampleRate,
                                                              double maxRegionSeconds)
{
    return regions(samples, sampleRate, maxRegionSeconds);
}

} // namespace brintovale
