#pragma once
#include <vector>

namespace brintovale::pyannote {

// Kaldi-compatible log-mel filterbank as the speaker-embedding network was
// trained on: samples scaled to the 16-bit range, 25 ms frames every 10 ms
// (edges snipped), DC removed, pre-emphasis 0.97, Hamming window, 512-point
// power spectrum, 80 triangular mel bins from 20 Hz to Nyquist, natural log
// floored at fp32 epsilon, no dither; then each bin's mean over the frames is
// subtracted.
class KaldiFbank {
public:
    static constexpr int kBins = 80;
    static constexpr int kFrameLength = 400;
    static constexpr int kFrameShift = 160;

    KaldiFbank();
    static int framesFor(int samples) { return samples < kFrameLength ? 0 : 1 + (samples - kFrameLength) / kFrameShift; }
    // out[frame][bin], framesFor(samples) rows; samples in [-1, 1].
    void compute(const float *samples, int count, float *out) const;

private:
    std::vector<float> m_window;
    std::vector<float> m_mel; // [bins][257]
    std::vector<int> m_melFirst, m_melLast;
    // One frame's bins on the portable path (the vector path takes four at once).
    void frame(const float *samples, float *out) const;

    std::vector<double> m_twiddleRe, m_twiddleIm;
    std::vector<int> m_reversed; // the bit-reversed order of the FFT's inputs
};

} // namespace brintovale::pyannote
