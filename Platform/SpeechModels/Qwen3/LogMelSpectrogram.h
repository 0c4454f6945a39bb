#pragma once
#include <algorithm>
#include <vector>

namespace brintovale::compute {
class ThreadPool;
}

namespace brintovale::qwen3 {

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
    // The DFT's basis as one matrix: kFft rows of the kBins cosines from
    // column 0 and the sines from kSinCol, zero between and after.
    static constexpr int kSinCol = 208;
    static constexpr int kBasisCols = 416;
    static constexpr int kGroup = 4; // frames whose spectra are one product

    explicit LogMelSpectrogram(int melBins = 128);

    int melBins() const { return m_mels; }
    static int frameCount(int samples) { return samples > 0 ? samples / kHop : 0; }
    // [melBins][kBins] Slaney-normalised triangular filters.
    const std::vector<float> &filters() const { return m_filters; }
    static std::vector<float> slaneyFilters(int melBins, int fftBins = kBins, double sampleRate = kSampleRate);

    // Returns [melBins][frameCount(n)].
    std::vector<float> compute(const float *samples, int n, compute::ThreadPool *pool = nullptr) const;

    // The steps of compute() apart, for audio that arrives in pieces. logFrames
    // writes log10 mel energies of frames [t0, t1) of a clip of n samples to
    // out[t - t0][melBins]; a frame is the same for every n >= finalFor(t).
    void logFrames(const float *samples, int n, int t0, int t1, float *out, compute::ThreadPool *pool = nullptr) const;
    // Frames of a clip of n samples that no later sample changes.
    static int finalFrames(int n) { return n >= kFft / 2 ? std::min(frameCount(n), (n - kFft / 2) / kHop + 1) : 0; }
    // The floor of the normalisation for an utterance whose largest log energy is max.
    static float floorFor(float max) { return max - 8.0f; }
    static float normalise(float logEnergy, float floor) { return (std::max(logEnergy, floor) + 4.0f) / 4.0f; }

private:
    int m_mels;
    std::vector<float> m_filters;
    std::vector<float> m_window;
    std::vector<float> m_cos, m_sin; // [kBins][kFft]
    std::vector<float> m_basis;      // [kFft][kBasisCols]
};

} // namespace brintovale::qwen3
