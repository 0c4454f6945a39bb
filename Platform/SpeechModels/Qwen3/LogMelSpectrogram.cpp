#include "Platform/SpeechModels/Qwen3/LogMelSpectrogram.h"

#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/ThreadPool.h"

#include <algorithm>
#include <cmath>

namespace brintovale::qwen3 {

namespace {
constexpr double kPi = 3.14159265358979323846;

double hzToMel(double f)
{
    const double fsp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fsp, logstep = std::log(6.4) / 27.0;
    return f >= minLogHz ? minLogMel + std::log(f / minLogHz) / logstep : f / fsp;
}

double melToHz(double m)
{
    const double fsp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fsp, logstep = std::log(6.4) / 27.0;
    return m >= minLogMel ? minLogHz * std::exp(logstep * (m - minLogMel)) : fsp * m;
}

// numpy-style reflection that keeps bouncing for pads longer than the signal.
int reflect(int i, int n)
{
    if (n == 1)
        return 0;
    const int period = 2 * (n - 1);
    i %= period;
    if (i < 0)
        i += period;
    return i < n ? i : period - i;
}
} // namespace

std::vector<float> LogMelSpectrogram::slaneyFilters(int melBins, int fftBins, double sampleRate)
{
    std::vector<double> freqs(static_cast<size_t>(fftBins));
    for (int i = 0; i < fftBins; ++i)
        freqs[size_t(i)] = (sampleRate / 2) * i / (fftBins - 1);
    const double mMin = hzToMel(0), mMax = hzToMel(sampleRate / 2);
    std::vector<double> pts(size_t(melBins) + 2);
    for (int i = 0; i < melBins + 2; ++i)
        pts[size_t(i)] = melToHz(mMin + (mMax - mMin) * i / (melBins + 1));
    std::vector<float> w(size_t(melBins) * fftBins, 0.f);
    for (int m = 0; m < melBins; ++m) {
        const double lo = pts[size_t(m)], c = pts[size_t(m) + 1], hi = pts[size_t(m) + 2];
        const double enorm = 2.0 / (hi - lo);
        for (int k = 0; k < fftBins; ++k) {
            const double lower = (freqs[size_t(k)] - lo) / (c - lo);
            const double upper = (hi - freqs[size_t(k)]) / (hi - c);
            w[size_t(m) * fftBins + k] = float(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return w;
}

LogMelSpectrogram::LogMelSpectrogram(int melBins) : m_mels(melBins), m_filters(slaneyFilters(melBins))
{
    m_window.resize(kFft);
    for (int i = 0; i < kFft; ++i)
        m_window[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * kPi * i / kFft));
    m_cos.resize(size_t(kBins) * kFft);
    m_sin.resize(size_t(kBins) * kFft);
    for (int k = 0; k < kBins; ++k)
        for (int i = 0; i < kFft; ++i) {
            const double a = 2 * kPi * double((int64_t(k) * i) % kFft) / kFft;
            m_cos[size_t(k) * kFft + i] = float(std::cos(a));
            m_sin[size_t(k) * kFft + i] = float(std::sin(a));
        }
}

void LogMelSpectrogram::logFrames(const float *samples, int n, int t0, int t1, float *out, ThreadPool *pool) const
{
    if (t1 <= t0)
        return;
    auto work = [&](int64_t f0, int64_t f1) {
        float frame[kFft], power[kBins];
        for (int64_t t = f0; t < f1; ++t) {
            const int start = int(t) * kHop - kFft / 2;
            for (int i = 0; i < kFft; ++i)
                frame[i] = samples[reflect(start + i, n)] * m_window[size_t(i)];
            for (int k = 0; k < kBins; ++k) {
                const float re = kernels::dot(frame, m_cos.data() + size_t(k) * kFft, kFft);
                const float im = kernels::dot(frame, m_sin.data() + size_t(k) * kFft, kFft);
                power[k] = re * re + im * im;
            }
            float *dst = out + size_t(t - t0) * m_mels;
            for (int m = 0; m < m_mels; ++m) {
                const float e = kernels::dot(power, m_filters.data() + size_t(m) * kBins, kBins);
                dst[m] = std::log10(std::max(e, 1e-10f));
            }
        }
    };
    if (pool)
        pool->parallelRanges(t1 - t0, 16, [&](int64_t a, int64_t b) { work(t0 + a, t0 + b); });
    else
        work(t0, t1);
}

std::vector<float> LogMelSpectrogram::compute(const float *samples, int n, ThreadPool *pool) const
{
    const int frames = frameCount(n);
    std::vector<float> mel(size_t(m_mels) * frames);
    if (frames == 0)
        return mel;
    std::vector<float> logmel(size_t(frames) * m_mels);
    logFrames(samples, n, 0, frames, logmel.data(), pool);
    const float floor = floorFor(*std::max_element(logmel.begin(), logmel.end()));
    for (int t = 0; t < frames; ++t)
        for (int m = 0; m < m_mels; ++m)
            mel[size_t(m) * frames + t] = normalise(logmel[size_t(t) * m_mels + m], floor);
    return mel;
}

} // namespace brintovale::qwen3
