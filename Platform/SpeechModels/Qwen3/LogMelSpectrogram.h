#pragma once
#include <vector>

namespace brintovale::qwen3 {

class ThreadPool;

// The log-mel features the encoder expects: 16 kHz mono, 400-point periodic Hann
// window, hop 160, centred with reflection, power spectrum, Slaney mel filters
// over 0–8 kHz, log10 clamped to 8 below the utterance maximum, then (x + 4) / 4.
// The last STFT frame is dropped, so frames = samples / 160.
class LogMelSpectrogram {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kFft = 400;
    static constexpr int kHop = 160;
    static constexpr int kBins = kFft / 2 + 1;

    explicit LogMelSpectrogram(int melBins = 128);

    int melBins() const { return m_mels; }
    static int frameCount(int samples) { return samples > 0 ? samples / kHop : 0; }
    // [melBins][kBins] Slaney-normalised triangular filters.
    const std::vector<float> &filters() const { return m_filters; }
    static std::vector<float> slaneyFilters(int melBins, int fftBins = kBins, double sampleRate = kSampleRate);

    // Returns [melBins][frameCount(n)].
    std::vector<float> compute(const float *samples, int n, ThreadPool *pool = nullptr) const;

private:
    int m_mels;
    std::vector<float> m_filters;
    std::vector<float> m_window;
    std::vector<float> m_cos, m_sin; // [kBins][kFft]
};

} // namespace brintovale::qwen3
