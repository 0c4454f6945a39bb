/*
 * Turns audio samples into log mel filterbank features, one row of kBins values per frame, with
 * each bin's mean over the call removed. The constructor builds the window, mel weights,
 * bit-reversal and twiddle tables, which the later steps only read. compute() splits the samples
 * into overlapping frames, sends groups of four through framesAvx2() where the processor allows
 * and the rest through frame(), then subtracts the means. Both paths do the same arithmetic in the
 * same order, so a change to one has to be made in the other, or a frame's values would depend on
 * its position in the input.
 */
#include "Platform/SpeechModels/Pyannote/KaldiFbank.h"

#include "Platform/SpeechModels/Compute/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>

#include "Platform/SpeechModels/Compute/X86Intrinsics.h"

namespace brintovale::pyannote {

namespace {
constexpr int kFft = 512;
// Real input gives a mirrored spectrum, so bins 0 to 256 of the 512 hold all of it.
constexpr int kSpectrum = kFft / 2 + 1;
constexpr double kSampleRate = 16000;
double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
} // namespace

KaldiFbank::KaldiFbank()
    : m_window(kFrameLength), m_mel(size_t(kBins) * kSpectrum, 0.f), m_melFirst(kBins), m_melLast(kBins),
      m_twiddleRe(kFft / 2), m_twiddleIm(kFft / 2), m_reversed(kFft)
{
    for (int n = 0; n < kFrameLength; ++n)
        m_window[size_t(n)] = float(0.54 - 0.46 * std::cos(2 * M_PI * n / (kFrameLength - 1)));
    // The kBins triangles need kBins + 2 evenly spaced edge points on the mel scale, hence the
    // division by kBins + 1.
    const double low = mel(20), high = mel(kSampleRate / 2), delta = (high - low) / (kBins + 1);
    const double binWidth = kSampleRate / kFft;
    for (int b = 0; b < kBins; ++b) {
        // Each triangle's centre is the next one's left edge, so neighbours overlap: a frequency
        // halfway in mel between two centres weighs 0.5 in both.
        const double left = low + b * delta, center = low + (b + 1) * delta, right = low + (b + 2) * delta;
        // First above last marks a filter that no FFT bin falls into; its summing loop then runs
        // zero times and the energy ends up at the floor.
        m_melFirst[size_t(b)] = kSpectrum;
        m_melLast[size_t(b)] = -1;
        // The bin at kFft / 2 is left out and keeps weight 0; it lies on the last triangle's right
        // edge, where the weight would vanish anyway.
        for (int k = 0; k < kFft / 2; ++k) {
            const double m = mel(binWidth * k);
            const double up = (m - left) / (center - left), down = (right - m) / (right - center);
            const double w = std::max(0.0, std::min(up, down));
            if (w > 0) {
                m_mel[size_t(b) * kSpectrum + size_t(k)] = float(w);
                m_melFirst[size_t(b)] = std::min(m_melFirst[size_t(b)], k);
                m_melLast[size_t(b)] = k;
            }
        }
    }
    // Reverses the 9 bits of each index (512 = 2^9): 1 goes to 256, 3 to 384. The 9 must change
    // along with kFft.
    for (int n = 0; n < kFft; ++n) {
        int r = 0;
        for (int b = 0, v = n; b < 9; ++b, v >>= 1)
            r = (r << 1) | (v & 1);
        m_reversed[size_t(n)] = r;
    }
    for (int k = 0; k < kFft / 2; ++k) {
        m_twiddleRe[size_t(k)] = std::cos(-2 * M_PI * k / kFft);
        m_twiddleIm[size_t(k)] = std::sin(-2 * M_PI * k / kFft);
    }
}

namespace {

#ifdef COMPUTE_X86
// Four frames side by side, one in each lane of a 256-bit register, through
// every step of frame() in the same order with the same operations (no fused
// multiply-adds, as the portable code has none), so each lane gives that
// frame's bits; the FFT's butterflies are four frames' work for the price of one.
__attribute__((target("avx2"))) void framesAvx2(const float *samples, const float *window, const float *mel,
                                                const int *melFirst, const int *melLast, const double *twiddleRe,
                                                const double *twiddleIm, const int *reversed, float *out)
{
    // Reads kLength + 3 * kShift samples and writes 4 * kBins values, so the caller must have four
    // whole frames left.
    constexpr int kLength = KaldiFbank::kFrameLength, kShift = KaldiFbank::kFrameShift, kBins = KaldiFbank::kBins;
    alignas(32) double x[kLength][4];
    alignas(32) double re[kFft][4], im[kFft][4], power[kSpectrum][4];
    const __m128 scale = _mm_set1_ps(32768.0f);
    __m256d mean = _mm256_setzero_pd();
    for (int n = 0; n < kLength; ++n) {
        const __m128 s = _mm_setr_ps(samples[n], samples[kShift + n], samples[2 * kShift + n], samples[3 * kShift + n]);
        const __m256d v = _mm256_cvtps_pd(_mm_mul_ps(s, scale));
        _mm256_store_pd(x[n], v);
        mean = _mm256_add_pd(mean, v);
    }
    mean = _mm256_div_pd(mean, _mm256_set1_pd(kLength));
    for (int n = 0; n < kLength; ++n)
        _mm256_store_pd(x[n], _mm256_sub_pd(_mm256_load_pd(x[n]), mean));
    const __m256d emphasis = _mm256_set1_pd(0.97);
    // Runs from the end down because x[n - 1] must still hold its value from before the emphasis;
    // going upwards would turn this into a recursive filter.
    for (int n = kLength - 1; n > 0; --n)
        _mm256_store_pd(x[n], _mm256_sub_pd(_mm256_load_pd(x[n]), _mm256_mul_pd(emphasis, _mm256_load_pd(x[n - 1]))));
    // The first sample has no predecessor and stands in for its own, which leaves 0.03 of it.
    _mm256_store_pd(x[0], _mm256_sub_pd(_mm256_load_pd(x[0]), _mm256_mul_pd(emphasis, _mm256_load_pd(x[0]))));
    for (int n = 0; n < kFft; ++n) {
        const int r = reversed[n];
        _mm256_store_pd(re[r], n < kLength ? _mm256_mul_pd(_mm256_load_pd(x[n]), _mm256_set1_pd(double(window[n])))
                                           : _mm256_setzero_pd());
        _mm256_store_pd(im[r], _mm256_setzero_pd());
    }
    for (int len = 2; len <= kFft; len <<= 1) {
        const int step = kFft / len, half = len / 2;
        for (int i = 0; i < kFft; i += len)
            for (int j = 0; j < half; ++j) {
                // One table serves all passes: at len = 8 the step is 64, so j = 0 to 3 picks
                // entries 0, 64, 128 and 192.
                const __m256d wr = _mm256_set1_pd(twiddleRe[j * step]), wi = _mm256_set1_pd(twiddleIm[j * step]);
                const __m256d ur = _mm256_load_pd(re[i + j]), ui = _mm256_load_pd(im[i + j]);
                const __m256d br = _mm256_load_pd(re[i + j + half]), bi = _mm256_load_pd(im[i + j + half]);
                // The complex product b * w written out, with its terms as in the std::complex
                // product of frame().
                const __m256d vr = _mm256_sub_pd(_mm256_mul_pd(br, wr), _mm256_mul_pd(bi, wi));
                const __m256d vi = _mm256_add_pd(_mm256_mul_pd(br, wi), _mm256_mul_pd(bi, wr));
                _mm256_store_pd(re[i + j], _mm256_add_pd(ur, vr));
                _mm256_store_pd(im[i + j], _mm256_add_pd(ui, vi));
                _mm256_store_pd(re[i + j + half], _mm256_sub_pd(ur, vr));
                _mm256_store_pd(im[i + j + half], _mm256_sub_pd(ui, vi));
            }
    }
    for (int k = 0; k < kSpectrum; ++k) {
        const __m256d r = _mm256_load_pd(re[k]), i = _mm256_load_pd(im[k]);
        _mm256_store_pd(power[k], _mm256_add_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(i, i)));
    }
    const double floorValue = std::numeric_limits<float>::epsilon();
    for (int b = 0; b < kBins; ++b) {
        __m256d e = _mm256_setzero_pd();
        const float *w = mel + size_t(b) * kSpectrum;
        for (int k = melFirst[b]; k <= melLast[b]; ++k)
            e = _mm256_add_pd(e, _mm256_mul_pd(_mm256_set1_pd(double(w[k])), _mm256_load_pd(power[k])));
        // The logarithm is taken lane by lane with the same std::log as in frame(), since a vector
        // approximation could differ in the last bits.
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, e);
        for (int f = 0; f < 4; ++f)
            out[size_t(f) * kBins + size_t(b)] = float(std::log(std::max(lanes[f], floorValue)));
    }
}
#endif

} // namespace

// Computes one frame's log mel energies, before mean removal, from kFrameLength samples at s into
// kBins values at o. It reads the tables and otherwise works in stack buffers, so frames don't
// depend on each other.
void KaldiFbank::frame(const float *s, float *o) const
{
    double x[kFrameLength], power[kSpectrum];
    std::complex<double> buf[kFft];
    double mean = 0;
    for (int n = 0; n < kFrameLength; ++n) {
        x[n] = double(s[n] * 32768.0f);
        mean += x[n];
    }
    mean /= kFrameLength;
    for (double &v : x)
        v -= mean;
    for (int n = kFrameLength - 1; n > 0; --n)
        x[n] -= 0.97 * x[n - 1];
    x[0] -= 0.97 * x[0];
    // Bit-reversed load, then in-place radix-2 passes.
    for (int n = 0; n < kFft; ++n)
        buf[m_reversed[size_t(n)]] = n < kFrameLength ? x[n] * double(m_window[size_t(n)]) : 0.0;
    for (int len = 2; len <= kFft; len <<= 1) {
        const int step = kFft / len;
        for (int i = 0; i < kFft; i += len)
            for (int j = 0; j < len / 2; ++j) {
                const std::complex<double> w(m_twiddleRe[size_t(j * step)], m_twiddleIm[size_t(j * step)]);
                const std::complex<double> u = buf[i + j], v = buf[i + j + len / 2] * w;
                buf[i + j] = u + v;
                buf[i + j + len / 2] = u - v;
            }
    }
    for (int k = 0; k < kSpectrum; ++k)
        power[k] = std::norm(buf[k]);
    // Keeps the logarithm finite for silence: an energy of 0 becomes about -15.94.
    const double floorValue = std::numeric_limits<float>::epsilon();
    for (int b = 0; b < kBins; ++b) {
        double e = 0;
        const float *w = m_mel.data() + size_t(b) * kSpectrum;
        for (int k = m_melFirst[size_t(b)]; k <= m_melLast[size_t(b)]; ++k)
            e += double(w[k]) * power[k];
        o[b] = float(std::log(std::max(e, floorValue)));
    }
}

void KaldiFbank::compute(const float *samples, int count, float *out) const
{
    // Leaving early on zero frames also keeps the mean below from dividing by zero.
    const int frames = framesFor(count);
    if (frames == 0)
        return;
    int f = 0;
#ifdef COMPUTE_X86
    // framesAvx2() is compiled for AVX2 whatever the rest of the build targets, so it may run only
    // after this check. With 10 frames, two calls handle 0 to 7 and f carries on at 8 for the loop
    // below.
    if (compute::activeIsa() != compute::Isa::Scalar)
        for (; f + 4 <= frames; f += 4)
            framesAvx2(samples + size_t(f) * kFrameShift, m_window.data(), m_mel.data(), m_melFirst.data(),
                       m_melLast.data(), m_twiddleRe.data(), m_twiddleIm.data(), m_reversed.data(),
                       out + size_t(f) * kBins);
#endif
    for (; f < frames; ++f)
        frame(samples + size_t(f) * kFrameShift, out + size_t(f) * kBins);
    // The mean covers all frames of this call, so the same audio gives other values when it is cut
    // into different calls, and a single frame comes out as all zeros.
    for (int b = 0; b < kBins; ++b) {
        double mean = 0;
        for (int f = 0; f < frames; ++f)
            mean += out[size_t(f) * kBins + b];
        mean /= frames;
        for (int f = 0; f < frames; ++f)
            out[size_t(f) * kBins + b] -= float(mean);
    }
}

} // namespace brintovale::pyannote
