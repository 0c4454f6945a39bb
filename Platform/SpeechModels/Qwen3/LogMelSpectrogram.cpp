/*
 * Turns 16 kHz samples into the normalised log-mel matrix the speech encoder reads. The
 * constructor builds the filters, window and DFT tables once, and the const methods then just read
 * them, so ranges of frames can run on pool threads. Each frame is cut with reflection at the
 * clip's ends, windowed, taken to a power spectrum and passed through the mel filters into log10.
 * compute() must have every frame before it can normalise, because the floor depends on the
 * loudest value of the whole clip.
 */
#include "Platform/SpeechModels/Qwen3/LogMelSpectrogram.h"

#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QWEN3_MEL_X86 1
#endif

namespace brintovale::qwen3 {

namespace {
constexpr double kPi = 3.14159265358979323846;

// The Slaney scale is linear up to 1000 Hz, at 200/3 Hz per mel, and logarithmic above, where 27
// mels span a factor of 6.4. So 1000 Hz is mel 15 and 6400 Hz is mel 42.
double hzToMel(double f)
{
    const double fsp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fsp, logstep = std::log(6.4) / 27.0;
    return f >= minLogHz ? minLogMel + std::log(f / minLogHz) / logstep : f / fsp;
}

// Inverse of hzToMel; the constants in both must stay equal or the filter edges shift.
double melToHz(double m)
{
    const double fsp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fsp, logstep = std::log(6.4) / 27.0;
    return m >= minLogMel ? minLogHz * std::exp(logstep * (m - minLogMel)) : fsp * m;
}

// numpy-style reflection that keeps bouncing for pads longer than the signal.
int reflect(int i, int n)
{
    // A single sample has nothing to bounce between, and the period below would be 0, making the
    // modulo undefined.
    if (n == 1)
        return 0;
    // One trip to the last sample and back without repeating either end. With n = 5 the period is
    // 8: index -2 becomes 6 and then 2, and index 5 becomes 3.
    const int period = 2 * (n - 1);
    i %= period;
    // C++ keeps the sign of the dividend in %, so a negative index needs one more period.
    if (i < 0)
        i += period;
    return i < n ? i : period - i;
}

#ifdef QWEN3_MEL_X86
// The spectra of kGroup windowed frames as one product with the DFT's basis
// (kFft rows of kBasisCols: cosines, then sines): each output sums its kFft
// products in order, one FMA each, so a frame's values do not depend on the
// frames beside it. Every basis block is read once for the group, not once
// per frame as the dot products did.
__attribute__((target("avx2,fma"))) void spectraAvx2(const float *frames, const float *basis, float *dft)
{
    constexpr int kFft = LogMelSpectrogram::kFft, kCols = LogMelSpectrogram::kBasisCols;
    const float *f0 = frames, *f1 = frames + kFft, *f2 = frames + 2 * kFft, *f3 = frames + 3 * kFft;
    // Sixteen columns fill two vectors per frame. kBasisCols is 416 = 26 * 16, so no tail loop is
    // needed; a new width must stay a multiple of 16.
    for (int j = 0; j < kCols; j += 16) {
        __m256 a00 = _mm256_setzero_ps(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00, a31 = a00;
        const float *w = basis + j;
        for (int k = 0; k < kFft; ++k, w += kCols) {
            const __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8);
            const __m256 x0 = _mm256_broadcast_ss(f0 + k), x1 = _mm256_broadcast_ss(f1 + k);
            const __m256 x2 = _mm256_broadcast_ss(f2 + k), x3 = _mm256_broadcast_ss(f3 + k);
            a00 = _mm256_fmadd_ps(x0, w0, a00);
            a01 = _mm256_fmadd_ps(x0, w1, a01);
            a10 = _mm256_fmadd_ps(x1, w0, a10);
            a11 = _mm256_fmadd_ps(x1, w1, a11);
            a20 = _mm256_fmadd_ps(x2, w0, a20);
            a21 = _mm256_fmadd_ps(x2, w1, a21);
            a30 = _mm256_fmadd_ps(x3, w0, a30);
            a31 = _mm256_fmadd_ps(x3, w1, a31);
        }
        _mm256_storeu_ps(dft + j, a00);
        _mm256_storeu_ps(dft + j + 8, a01);
        _mm256_storeu_ps(dft + kCols + j, a10);
        _mm256_storeu_ps(dft + kCols + j + 8, a11);
        _mm256_storeu_ps(dft + 2 * kCols + j, a20);
        _mm256_storeu_ps(dft + 2 * kCols + j + 8, a21);
        _mm256_storeu_ps(dft + 3 * kCols + j, a30);
        _mm256_storeu_ps(dft + 3 * kCols + j + 8, a31);
    }
}
#endif
} // namespace

std::vector<float> LogMelSpectrogram::slaneyFilters(int melBins, int fftBins, double sampleRate)
{
    std::vector<double> freqs(static_cast<size_t>(fftBins));
    // With the default 201 bins at 16 kHz, bin i lies at 40 * i Hz. fftBins must be at least 2,
    // since the divisor is fftBins - 1.
    for (int i = 0; i < fftBins; ++i)
        freqs[size_t(i)] = (sampleRate / 2) * i / (fftBins - 1);
    const double mMin = hzToMel(0), mMax = hzToMel(sampleRate / 2);
    // Neighbouring triangles share edges: filter m rises from point m to m + 1 and falls to m + 2,
    // hence two points more than filters, evenly spaced in mels.
    std::vector<double> pts(size_t(melBins) + 2);
    for (int i = 0; i < melBins + 2; ++i)
        pts[size_t(i)] = melToHz(mMin + (mMax - mMin) * i / (melBins + 1));
    std::vector<float> w(size_t(melBins) * fftBins, 0.f);
    for (int m = 0; m < melBins; ++m) {
        const double lo = pts[size_t(m)], c = pts[size_t(m) + 1], hi = pts[size_t(m) + 2];
        // Scales each triangle to unit area over Hz, so the wide filters at high frequencies don't
        // outweigh the narrow ones.
        const double enorm = 2.0 / (hi - lo);
        for (int k = 0; k < fftBins; ++k) {
            const double lower = (freqs[size_t(k)] - lo) / (c - lo);
            const double upper = (hi - freqs[size_t(k)]) / (hi - c);
            // The lower of the two slopes is the triangle; outside [lo, hi] it is negative and is
            // cut to 0.
            w[size_t(m) * fftBins + k] = float(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return w;
}

LogMelSpectrogram::LogMelSpectrogram(int melBins) : m_mels(melBins), m_filters(slaneyFilters(melBins))
{
    m_window.resize(kFft);
    // Dividing by kFft, not kFft - 1, makes the window periodic.
    for (int i = 0; i < kFft; ++i)
        m_window[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * kPi * i / kFft));
    m_cos.resize(size_t(kBins) * kFft);
    m_sin.resize(size_t(kBins) * kFft);
    for (int k = 0; k < kBins; ++k)
        for (int i = 0; i < kFft; ++i) {
            // Whole turns are removed in integers first, so the angle stays below 2 * pi and keeps
            // its precision. For k = 200, i = 399 the product 79800 leaves 200, which is exactly
            // half a turn.
            const double a = 2 * kPi * double((int64_t(k) * i) % kFft) / kFft;
            m_cos[size_t(k) * kFft + i] = float(std::cos(a));
            m_sin[size_t(k) * kFft + i] = float(std::sin(a));
        }
    // The same values transposed for spectraAvx2, one row per sample position. The unused columns
    // stay zero, so the padding contributes nothing to the products.
    m_basis.assign(size_t(kFft) * kBasisCols, 0.f);
    for (int k = 0; k < kBins; ++k)
        for (int i = 0; i < kFft; ++i) {
            m_basis[size_t(i) * kBasisCols + size_t(k)] = m_cos[size_t(k) * kFft + i];
            m_basis[size_t(i) * kBasisCols + kSinCol + size_t(k)] = m_sin[size_t(k) * kFft + i];
        }
}

void LogMelSpectrogram::logFrames(const float *samples, int n, int t0, int t1, float *out, compute::ThreadPool *pool) const
{
    if (t1 <= t0)
        return;
    // Both roads end each frame the same way: its power through the filters, in log10.
    auto toMels = [&](const float *power, int64_t t) {
        float *dst = out + size_t(t - t0) * m_mels;
        for (int m = 0; m < m_mels; ++m) {
            const float e = compute::dot(power, m_filters.data() + size_t(m) * kBins, kBins);
            // The clamp keeps silence finite: an energy of 0 gives -10, not minus infinity.
            dst[m] = std::log10(std::max(e, 1e-10f));
        }
    };
    // The pool hands out ranges counted from 0, so t0 is added back. The work buffers are locals
    // of each call, so concurrent ranges share no scratch and write separate rows of out.
    auto run = [&](const auto &work) {
        if (pool)
            pool->parallelRanges(t1 - t0, 16, [&](int64_t a, int64_t b) { work(t0 + a, t0 + b); });
        else
            work(t0, t1);
    };
#ifdef QWEN3_MEL_X86
    // Vector tiers take the spectra a group of frames at a time; the scalar
    // one keeps the dot products.
    if (compute::activeIsa() != compute::Isa::Scalar) {
        auto work = [&](int64_t f0, int64_t f1) {
            alignas(32) float frames[kGroup * kFft];
            alignas(32) float dft[kGroup * kBasisCols];
            float power[kBins];
            for (int64_t g = f0; g < f1; g += kGroup) {
                // A short last group repeats its last frame; those are dropped.
                for (int r = 0; r < kGroup; ++r) {
                    // Frame t is centred on sample t * 160, so frame 0 starts at -200 and relies
                    // on reflect. For a range of 6 frames, the second group holds frames 4, 5, 5,
                    // 5 and just the first two are kept.
                    const int start = int(std::min<int64_t>(g + r, f1 - 1)) * kHop - kFft / 2;
                    for (int i = 0; i < kFft; ++i)
                        frames[r * kFft + i] = samples[reflect(start + i, n)] * m_window[size_t(i)];
                }
                spectraAvx2(frames, m_basis.data(), dft);
                for (int r = 0; r < kGroup && g + r < f1; ++r) {
                    const float *row = dft + r * kBasisCols;
                    // The sign of the sine part is lost in the square, so a basis of plain +sin
                    // gives the DFT's power.
                    for (int k = 0; k < kBins; ++k)
                        power[k] = row[k] * row[k] + row[kSinCol + k] * row[kSinCol + k];
                    toMels(power, g + r);
                }
            }
        };
        run(work);
        return;
    }
#endif
    auto work = [&](int64_t f0, int64_t f1) {
        float frame[kFft], power[kBins];
        for (int64_t t = f0; t < f1; ++t) {
            const int start = int(t) * kHop - kFft / 2;
            for (int i = 0; i < kFft; ++i)
                frame[i] = samples[reflect(start + i, n)] * m_window[size_t(i)];
            for (int k = 0; k < kBins; ++k) {
                const float re = compute::dot(frame, m_cos.data() + size_t(k) * kFft, kFft);
                const float im = compute::dot(frame, m_sin.data() + size_t(k) * kFft, kFft);
                power[k] = re * re + im * im;
            }
            toMels(power, t);
        }
    };
    run(work);
}

std::vector<float> LogMelSpectrogram::compute(const float *samples, int n, compute::ThreadPool *pool) const
{
    const int frames = frameCount(n);
    std::vector<float> mel(size_t(m_mels) * frames);
    // Clips under 160 samples have no frames; returning here also keeps max_element from being
    // dereferenced on an empty range.
    if (frames == 0)
        return mel;
    std::vector<float> logmel(size_t(frames) * m_mels);
    logFrames(samples, n, 0, frames, logmel.data(), pool);
    // With a maximum of 1.5 the floor is -6.5, so the output runs from -0.625 to 1.375; the range
    // spans at most 2 whatever the loudness.
    const float floor = floorFor(*std::max_element(logmel.begin(), logmel.end()));
    // Transposes as it normalises: logFrames writes frame by frame, while the result holds all
    // frames of one mel bin together.
    for (int t = 0; t < frames; ++t)
        for (int m = 0; m < m_mels; ++m)
            mel[size_t(m) * frames + t] = normalise(logmel[size_t(t) * m_mels + m], floor);
    return mel;
}

} // namespace brintovale::qwen3
