/*
 * Builds the segmentation network from named tensors and runs it on windows of samples, giving
 * log-probabilities per frame and class. Each window goes alone through the wave norm, the
 * band-pass bank and two convolutions, each followed by pooling, a norm and a leaky ReLU. The
 * windows then sit side by side for four bidirectional LSTM layers, two linear layers and the
 * classifier, which ends in a log-softmax. Activations are time-major, so a convolution is a
 * matrix product over overlapping stretches of the array. framesFor repeats the length arithmetic
 * of forward and must change along with it.
 */
#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"

#include "Platform/SpeechModels/Compute/Dispatch.h"
#include "Platform/SpeechModels/Compute/X86Intrinsics.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace brintovale::pyannote {

namespace {

// Half of the filters are cosine and half sine, so there are 40 pairs of cut-offs.
constexpr int kFilters = 80;
// Odd, so that a filter has a centre tap (index 125) about which its halves mirror.
constexpr int kTaps = 251;
constexpr int kSincStride = 10;
constexpr int kHidden = 128;
// Added to the variance before the square root, so a silent window or a constant channel does not
// divide by zero.
constexpr float kNormEps = 1e-5f;
constexpr float kSlope = 0.01f;

// Reads weights without stopping at the first fault. A bad weight clears ok and yields zeros of
// the expected size, so fromTensors can run straight through and test ok once at the end.
struct Loader {
    const TensorMap &tensors;
    QString *error;
    bool ok = true;

    const NamedTensor *get(const std::string &name, std::initializer_list<int64_t> shape)
    {
        const auto it = tensors.find(name);
        if (it == tensors.end()) {
            fail(QStringLiteral("the weight %1 is missing").arg(QString::fromStdString(name)));
            return nullptr;
        }
        // The shapes of the published architecture, checked before a value is read
        // (and the values as many as the shape says, whatever reader made them).
        const std::vector<int64_t> want(shape);
        if (it->second.shape != want || int64_t(it->second.values.size()) != it->second.elements()) {
            fail(QString::fromStdString(shapeMismatch(name, it->second.shape, want)));
            return nullptr;
        }
        return &it->second;
    }
    std::vector<float> values(const std::string &name, std::initializer_list<int64_t> shape)
    {
        const NamedTensor *t = get(name, shape);
        // Zeros stand in for a weight that failed, as many as the shape asks for: {512, 60} gives
        // 30720. The code that packs or indexes them therefore stays within bounds.
        return t ? t->values : std::vector<float>(size_t(std::max<int64_t>(0, [&] {
            int64_t n = 1;
            for (int64_t d : shape)
                n *= d;
            return n;
        }())), 0.f);
    }
    void fail(const QString &why)
    {
        // The first reason is kept; later ones would overwrite it with less useful follow-ups.
        if (ok && error)
            *error = why;
        ok = false;
    }
};

// The filters of the parametrised band-pass bank: cosine (even) filters then
// sine (odd) ones, each normalised by twice its band width.
std::vector<float> sincFilters(const std::vector<float> &lowHz, const std::vector<float> &bandHz)
{
    // Taps 0 to 124 are computed and mirrored to 250 down to 126; tap 125 is set apart.
    constexpr int half = kTaps / 2;
    const double minLow = 50, minBand = 50, nyquist = 8000;
    std::vector<float> filters(size_t(kFilters) * kTaps, 0.f);
    std::vector<float> n(half), window(half);
    // j - half runs from -125 to -1, so n is never zero and the divisions by nj / 2 below are
    // defined. The window is the rising half of a 251-point Hamming window, from 0.08 upwards.
    for (int j = 0; j < half; ++j) {
        // float, as the published module keeps its buffers.
        n[size_t(j)] = float(2 * M_PI * double(j - half) / 16000.0);
        window[size_t(j)] = float(0.54 - 0.46 * std::cos(2 * M_PI * j / (kTaps - 1)));
    }
    for (int f = 0; f < kFilters / 2; ++f) {
        // Learnt values may be negative, so their magnitudes count. With 30 and 100, low is 50 +
        // 30 = 80 Hz, high is 80 + 50 + 100 = 230 Hz and the band is 150 Hz. The upper edge stops
        // at 8000 Hz, half the sample rate.
        const float low = float(minLow + std::fabs(lowHz[size_t(f)]));
        const float high = float(std::clamp(double(low) + minBand + std::fabs(bandHz[size_t(f)]), minLow, nyquist));
        const float band = high - low;
        float *cosF = filters.data() + size_t(f) * kTaps;
        float *sinF = filters.data() + size_t(f + kFilters / 2) * kTaps;
        for (int j = 0; j < half; ++j) {
            const float nj = n[size_t(j)];
            const float c = (std::sin(high * nj) - std::sin(low * nj)) / (nj / 2) * window[size_t(j)];
            const float s = (std::cos(low * nj) - std::cos(high * nj)) / (nj / 2) * window[size_t(j)];
            // The even filter repeats its value on the other side of the centre; the odd one
            // repeats it with the sign changed.
            cosF[j] = c / (2 * band);
            cosF[kTaps - 1 - j] = c / (2 * band);
            sinF[j] = s / (2 * band);
            sinF[kTaps - 1 - j] = -s / (2 * band);
        }
        // The limit of the cosine formula as nj goes to zero is 2 x band, which the normalisation
        // turns into 1. An odd filter is zero at its centre.
        cosF[half] = 2 * band / (2 * band);
        sinF[half] = 0;
    }
    return filters;
}

// [out, in, k] (PyTorch) -> [out, k * in] with the channels inner, so a row of
// the time-major activations' window is one contiguous input row.
compute::PackedMatrix convMatrix(const std::vector<float> &w, const std::vector<float> &bias, int out, int in, int k)
{
    // With 80 inputs and 5 taps, the weight of channel 2 at tap 1 moves from 2 x 5 + 1 = 11 to 1 x
    // 80 + 2 = 82 within its output row.
    std::vector<float> r(size_t(out) * k * in);
    for (int o = 0; o < out; ++o)
        for (int c = 0; c < in; ++c)
            for (int t = 0; t < k; ++t)
                r[size_t(o) * k * in + size_t(t) * in + c] = w[size_t(o) * in * k + size_t(c) * k + t];
    return compute::PackedMatrix(r.data(), out, k * in, bias);
}

// Per channel over time, activations [T, C].
void instanceNorm(float *x, int T, int C, const float *weight, const float *bias)
{
    // Sums are kept in double, so that adding up many frames does not lose the small differences
    // that the variance is made of.
    std::vector<double> mean(size_t(C), 0.0), var(size_t(C), 0.0);
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < C; ++c)
            mean[size_t(c)] += x[size_t(t) * C + c];
    for (int c = 0; c < C; ++c)
        mean[size_t(c)] /= T;
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < C; ++c) {
            const double d = x[size_t(t) * C + c] - mean[size_t(c)];
            var[size_t(c)] += d * d;
        }
    std::vector<float> scale(static_cast<size_t>(C)), shift(static_cast<size_t>(C));
    // Normalising, scaling and shifting are folded into one multiply and one add. With mean 2,
    // variance 4, weight 3 and bias 1, scale is 1.5 and shift is 1 - 2 x 0.5 x 3 = -2, so an input
    // of 4 gives 4, as (4 - 2) / 2 x 3 + 1 does. The variance is divided by T, not T - 1, and T
    // must be at least 1.
    for (int c = 0; c < C; ++c) {
        const double inv = 1.0 / std::sqrt(var[size_t(c)] / T + kNormEps);
        scale[size_t(c)] = float(inv * weight[c]);
        shift[size_t(c)] = float(bias[c] - mean[size_t(c)] * inv * weight[c]);
    }
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < C; ++c) {
            float &v = x[size_t(t) * C + c];
            v = v * scale[size_t(c)] + shift[size_t(c)];
        }
}

// Max over 3 frames, stride 3, [T, C] -> [T / 3, C].
int maxPool3(const float *in, int T, int C, float *out, bool absolute)
{
    // One or two frames left over at the end are dropped: 1576 frames give 525.
    const int To = T / 3;
    for (int t = 0; t < To; ++t)
        for (int c = 0; c < C; ++c) {
            float a = in[size_t(3 * t) * C + c], b = in[size_t(3 * t + 1) * C + c], d = in[size_t(3 * t + 2) * C + c];
            // Magnitudes are taken before the maximum, so a strong negative swing of a band-pass
            // output counts as much as a positive one. forward asks for this after the filter bank
            // and not after the other convolutions.
            if (absolute) {
                a = std::fabs(a);
                b = std::fabs(b);
                d = std::fabs(d);
            }
            out[size_t(t) * C + c] = std::max(a, std::max(b, d));
        }
    return To;
}

void leakyRelu(float *x, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (x[i] < 0)
            x[i] *= kSlope;
}

inline float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

// One LSTM cell update over kHidden units from the summed gate products
// (input, forget, cell, output): c = f c + i g, h = o tanh(c).
void lstmCell(const float *gw, const float *gx, float *cw, float *hw, float *out)
{
    // gw and gx hold the four gates as blocks of 128, so unit 3 finds its output gate at 3 x 128 +
    // 3 = 387. The cell state is updated before the hidden state, which is computed from the new
    // value.
    for (int j = 0; j < kHidden; ++j) {
        const float i = sigmoid(gw[j] + gx[j]);
        const float f = sigmoid(gw[kHidden + j] + gx[kHidden + j]);
        const float gg = std::tanh(gw[2 * kHidden + j] + gx[2 * kHidden + j]);
        const float o = sigmoid(gw[3 * kHidden + j] + gx[3 * kHidden + j]);
        cw[j] = f * cw[j] + i * gg;
        hw[j] = o * std::tanh(cw[j]);
        out[j] = hw[j];
    }
}

#ifdef COMPUTE_X86
// Lets these functions use AVX2 and FMA while the rest is built for the baseline processor. They
// must therefore be reached only after a check at run time, which forward makes through
// vectorCells.
#define SEG_AVX2 __attribute__((target("avx2,fma")))

// exp by range reduction to [-ln2/2, ln2/2] and a degree-6 polynomial
// (relative error about 1e-7, as libm's to a unit or two in the last place).
SEG_AVX2 inline __m256 exp8(__m256 x)
{
    // Keeps n between -126 and 127, where the exponent built below is that of a normal, finite
    // float: 88 gives n = 127 and -87 gives -126.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.f)), _mm256_set1_ps(88.f));
    // The multiplier is 1 / ln 2, so n is the nearest whole power of two. For x = 1, n is 1, r is
    // 0.3069, exp(r) is 1.3591, and doubling that gives 2.7183.
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts. The first has few significant bits, so its product with n
    // is exact, and the second restores the rest; a single rounded constant would lose digits of r
    // for large n.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    // The last step adds the terms 1 + r to r squared times the polynomial so far.
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.f)));
    // Adding the exponent bias of 127 and shifting by the 23 mantissa bits writes 2^n directly as
    // a float.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

SEG_AVX2 inline __m256 sigmoid8(__m256 x)
{
    const __m256 one = _mm256_set1_ps(1.f);
    // The clamp in exp8 keeps the denominator finite, so large inputs of either sign settle near 1
    // or 0.
    return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh: an odd polynomial below 0.625 in magnitude, 1 - 2 / (exp(2|x|) + 1)
// above (no cancellation there), the sign put back.
SEG_AVX2 inline __m256 tanh8(__m256 x)
{
    // Negative zero has just the sign bit set, so it serves as the mask that strips the sign here
    // and puts it back later.
    const __m256 sign = _mm256_set1_ps(-0.f);
    const __m256 a = _mm256_andnot_ps(sign, x);
    const __m256 z = _mm256_mul_ps(x, x);
    __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036e-1f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422e-1f));
    // Computed as x + x * z * p, so a tiny x comes back almost unchanged with its sign.
    const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), x, x);
    const __m256 one = _mm256_set1_ps(1.f);
    // For x = -2, exp(4) is 54.598 and 1 - 2 / 55.598 is 0.964; with the sign put back the result
    // is -0.964.
    const __m256 big = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.f),
                                                        _mm256_add_ps(exp8(_mm256_add_ps(a, a)), one)));
    const __m256 large = _mm256_or_ps(big, _mm256_and_ps(sign, x));
    // Both forms are computed for the eight lanes, and the comparison picks one per lane.
    return _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_LT_OQ));
}

// The summed input and recurrent products of gate g for units j to j + 7; j + 8 must not exceed
// kHidden.
SEG_AVX2 inline __m256 gate8(const float *gw, const float *gx, int g, int j)
{
    return _mm256_add_ps(_mm256_loadu_ps(gw + g * kHidden + j), _mm256_loadu_ps(gx + g * kHidden + j));
}

SEG_AVX2 void lstmCellAvx2(const float *gw, const float *gx, float *cw, float *hw, float *out)
{
    // kHidden is a multiple of 8, so no units are left for a scalar tail; another size would need
    // one. Results can differ from lstmCell in the last digits, as exp and tanh are approximated
    // here.
    for (int j = 0; j < kHidden; j += 8) {
        const __m256 i = sigmoid8(gate8(gw, gx, 0, j)), f = sigmoid8(gate8(gw, gx, 1, j));
        const __m256 gg = tanh8(gate8(gw, gx, 2, j)), o = sigmoid8(gate8(gw, gx, 3, j));
        const __m256 c = _mm256_fmadd_ps(f, _mm256_loadu_ps(cw + j), _mm256_mul_ps(i, gg));
        const __m256 h = _mm256_mul_ps(o, tanh8(c));
        _mm256_storeu_ps(cw + j, c);
        _mm256_storeu_ps(hw + j, h);
        _mm256_storeu_ps(out + j, h);
    }
}
#endif

} // namespace

// The number of output frames for one window. For 16000 samples the steps are 1575, 525, 521, 173,
// 169 and 56. The shortest input that gives a frame is 991 samples; below that the result is 0 and
// forward does nothing.
int SegmentationNetwork::framesFor(int samples)
{
    if (samples < kTaps)
        return 0;
    int t = (samples - kTaps) / kSincStride + 1;
    t /= 3;
    // A convolution of 5 taps without padding loses 4 frames.
    t = t - 4;
    if (t <= 0)
        return 0;
    t /= 3;
    t = t - 4;
    if (t <= 0)
        return 0;
    return t / 3;
}

// Returns null, with the first fault in error, when a weight is missing or misshapen. The network
// is still filled to the end in that case and then discarded.
std::unique_ptr<SegmentationNetwork> SegmentationNetwork::fromTensors(const TensorMap &tensors, QString *error)
{
    std::unique_ptr<SegmentationNetwork> net(new SegmentationNetwork);
    Loader l{tensors, error};
    net->m_waveNorm = {l.values("sincnet.wav_norm1d.weight", {1}), l.values("sincnet.wav_norm1d.bias", {1})};
    std::vector<float> filters;
    // Ready filters take precedence over cut-offs when a map has both.
    if (tensors.count("sincnet.conv1d.0.filterbank.filters"))
        filters = l.values("sincnet.conv1d.0.filterbank.filters", {kFilters, 1, kTaps});
    else
        filters = sincFilters(l.values("sincnet.conv1d.0.filterbank.low_hz_", {kFilters / 2, 1}),
                              l.values("sincnet.conv1d.0.filterbank.band_hz_", {kFilters / 2, 1}));
    net->m_sinc = compute::PackedMatrix(filters.data(), kFilters, kTaps);
    net->m_conv1 = convMatrix(l.values("sincnet.conv1d.1.weight", {60, 80, 5}), l.values("sincnet.conv1d.1.bias", {60}), 60, 80, 5);
    net->m_conv2 = convMatrix(l.values("sincnet.conv1d.2.weight", {60, 60, 5}), l.values("sincnet.conv1d.2.bias", {60}), 60, 60, 5);
    const int normChannels[3] = {80, 60, 60};
    for (int i = 0; i < 3; ++i) {
        const std::string p = "sincnet.norm1d." + std::to_string(i) + ".";
        net->m_norm[i] = {l.values(p + "weight", {normChannels[i]}), l.values(p + "bias", {normChannels[i]})};
    }
    for (int layer = 0; layer < 4; ++layer) {
        const int in = layer == 0 ? 60 : 2 * kHidden;
        for (int dir = 0; dir < 2; ++dir) {
            const std::string s = std::to_string(layer) + (dir ? "_reverse" : "");
            auto wih = l.values("lstm.weight_ih_l" + s, {4 * kHidden, in});
            auto whh = l.values("lstm.weight_hh_l" + s, {4 * kHidden, kHidden});
            auto bih = l.values("lstm.bias_ih_l" + s, {4 * kHidden});
            const auto bhh = l.values("lstm.bias_hh_l" + s, {4 * kHidden});
            // Both biases are added to the same gate sum, so they are merged into the input
            // product, which is computed once per frame. The recurrent matrix is packed without
            // one; giving it a bias as well would count it twice.
            for (size_t i = 0; i < bih.size(); ++i)
                bih[i] += bhh[i];
            net->m_lstm[layer][dir].input = compute::PackedMatrix(wih.data(), 4 * kHidden, in, bih);
            net->m_lstm[layer][dir].recurrent = compute::PackedMatrix(whh.data(), 4 * kHidden, kHidden);
        }
    }
    for (int i = 0; i < 2; ++i) {
        const std::string p = "linear." + std::to_string(i) + ".";
        const int in = i == 0 ? 2 * kHidden : kHidden;
        const auto w = l.values(p + "weight", {kHidden, in});
        net->m_linear[i] = compute::PackedMatrix(w.data(), kHidden, in, l.values(p + "bias", {kHidden}));
    }
    const auto cw = l.values("classifier.weight", {kClasses, kHidden});
    net->m_classifier = compute::PackedMatrix(cw.data(), kClasses, kHidden, l.values("classifier.bias", {kClasses}));
    // The one place where faults collected by the loader are acted on, so weights must be
    // requested before it.
    if (!l.ok)
        return nullptr;
    return net;
}

// windows holds count windows of samples values one after another, and logProbs needs room for
// count x framesFor(samples) x kClasses values. When there is nothing to compute, logProbs is left
// untouched.
void SegmentationNetwork::forward(const float *windows, int count, int samples, float *logProbs,
                                  compute::ScratchBuffer *arena) const
{
    const int frames = framesFor(samples);
    if (frames <= 0 || count <= 0)
        return;
    const int t0 = (samples - kTaps) / kSincStride + 1;
    const int rows = count * frames;
    // Every array is written before it is read, so they all come out of one
    // block whose earlier contents do not matter, each on a 64-byte boundary.
    const size_t sizes[] = {size_t(samples), size_t(t0) * kFilters, size_t(t0 / 3 + 1) * kFilters,
                            size_t(rows) * 2 * kHidden, size_t(rows) * 2 * kHidden, size_t(rows) * 4 * kHidden,
                            size_t(count) * kHidden, size_t(count) * kHidden, size_t(count) * 4 * kHidden,
                            size_t(rows) * kHidden, size_t(rows) * kHidden};
    // The sizes above and the pointers below are matched by index, so an array added to one needs
    // its place in the other.
    constexpr size_t kArrays = sizeof(sizes) / sizeof(sizes[0]);
    size_t offsets[kArrays], total = 0;
    for (size_t k = 0; k < kArrays; ++k) {
        offsets[k] = total;
        // Rounded up to 16 floats, or 64 bytes: 1000 floats take 1008.
        total += (sizes[k] + 15) / 16 * 16;
    }
    std::vector<float> own;
    // The caller's arena is used when given; otherwise a local vector holds the block until the
    // call ends.
    float *const base = arena ? arena->get<float>(total) : (own.resize(total), own.data());
    float *const wave = base + offsets[0], *const a = base + offsets[1], *const b = base + offsets[2];
    // Sequences of every window side by side for the LSTM: [count][frames][feature].
    float *seq = base + offsets[3], *next = base + offsets[4];
    float *const gates = base + offsets[5], *const h = base + offsets[6], *const c = base + offsets[7];
    float *const g = base + offsets[8], *const l1 = base + offsets[9], *const l2 = base + offsets[10];
    // a takes the output of each convolution and b the pooled frames, which the next convolution
    // reads. Both are sized for the first, largest stage, so later stages and later windows reuse
    // them.
    for (int w = 0; w < count; ++w) {
        const float *x = windows + size_t(w) * samples;
        double mean = 0, var = 0;
        for (int i = 0; i < samples; ++i)
            mean += x[i];
        mean /= samples;
        for (int i = 0; i < samples; ++i)
            var += (x[i] - mean) * (x[i] - mean);
        var /= samples;
        // The same normalisation as instanceNorm, for a single channel and into a separate array,
        // because the caller's samples are const.
        const double inv = 1.0 / std::sqrt(var + kNormEps);
        for (int i = 0; i < samples; ++i)
            wave[i] = float((x[i] - mean) * inv * m_waveNorm.weight[0] + m_waveNorm.bias[0]);
        // Band-pass bank: frame t reads samples t*10 … t*10+250, so the wave
        // itself, read with a stride, is the convolution's input matrix.
        m_sinc.multiply(wave, t0, kSincStride, a, kFilters);
        int T = maxPool3(a, t0, kFilters, b, true);
        instanceNorm(b, T, kFilters, m_norm[0].weight.data(), m_norm[0].bias.data());
        leakyRelu(b, size_t(T) * kFilters);
        // Frame t of the product reads frames t to t + 4 of b, so the last 4 frames cannot start a
        // window.
        int Tc = T - 4;
        m_conv1.multiply(b, Tc, kFilters, a, 60);
        T = maxPool3(a, Tc, 60, b, false);
        instanceNorm(b, T, 60, m_norm[1].weight.data(), m_norm[1].bias.data());
        leakyRelu(b, size_t(T) * 60);
        Tc = T - 4;
        m_conv2.multiply(b, Tc, 60, a, 60);
        T = maxPool3(a, Tc, 60, b, false);
        instanceNorm(b, T, 60, m_norm[2].weight.data(), m_norm[2].bias.data());
        leakyRelu(b, size_t(T) * 60);
        // T equals frames by now. The 60 features are laid out with the row stride of 256 that the
        // later layers need; the rest of each row holds leftovers, which the first layer's
        // 60-column matrix does not read.
        float *s = seq + size_t(w) * frames * 2 * kHidden;
        for (int t = 0; t < frames; ++t)
            std::copy(b + size_t(t) * 60, b + size_t(t) * 60 + 60, s + size_t(t) * 2 * kHidden);
    }

    // LSTM layers over all windows at once: the input products are one GEMM,
    // and each time step's recurrent product has every window as a row.
    const bool vectorCells = compute::activeIsa() != compute::Isa::Scalar;
    for (int layer = 0; layer < 4; ++layer) {
        for (int dir = 0; dir < 2; ++dir) {
            // The input product for a whole direction is computed up front, since it does not
            // depend on the hidden state.
            const LstmDirection &d = m_lstm[layer][dir];
            d.input.multiply(seq, rows, 2 * kHidden, gates, 4 * kHidden);
            // Each direction of each layer starts from a zero state, so nothing carries over from
            // the pass before.
            std::fill_n(h, size_t(count) * kHidden, 0.f);
            std::fill_n(c, size_t(count) * kHidden, 0.f);
            for (int step = 0; step < frames; ++step) {
                // The backward direction starts at the last frame, but its output is stored at
                // frame t, so both halves of a row describe the same moment.
                const int t = dir ? frames - 1 - step : step;
                // Must come before the cells of this step, which overwrite h with the new state.
                d.recurrent.multiply(h, count, kHidden, g, 4 * kHidden);
                for (int w = 0; w < count; ++w) {
                    const float *gx = gates + (size_t(w) * frames + t) * 4 * kHidden;
                    float *gw = g + size_t(w) * 4 * kHidden;
                    float *hw = h + size_t(w) * kHidden;
                    float *cw = c + size_t(w) * kHidden;
                    // For window 1, frame 2, 56 frames and the backward direction, the row is 58
                    // and the output starts at 58 x 256 + 128 = 14976.
                    float *out = next + (size_t(w) * frames + t) * 2 * kHidden + dir * kHidden;
#ifdef COMPUTE_X86
                    if (vectorCells) {
                        lstmCellAvx2(gw, gx, cw, hw, out);
                        continue;
                    }
#endif
                    lstmCell(gw, gx, cw, hw, out);
                }
            }
        }
        // The output becomes the next layer's input, and the old input is free to be overwritten.
        // After the last layer the result is therefore in seq.
        std::swap(seq, next);
    }

    m_linear[0].multiply(seq, rows, 2 * kHidden, l1, kHidden);
    leakyRelu(l1, size_t(rows) * kHidden);
    m_linear[1].multiply(l1, rows, kHidden, l2, kHidden);
    leakyRelu(l2, size_t(rows) * kHidden);
    // Raw scores go straight into the caller's array and are normalised there in place.
    m_classifier.multiply(l2, rows, kHidden, logProbs, kClasses);
    for (int r = 0; r < rows; ++r) {
        float *p = logProbs + size_t(r) * kClasses;
        // Log-softmax relative to the largest score, so that no exponential exceeds 1 and the sum
        // is at least 1. For scores 1000 and 998 with the rest far lower, the sum is 1.1353, lse
        // is 1000.127, and the results are about -0.127 and -2.127; exp(1000) itself would
        // overflow.
        float mx = p[0];
        for (int k = 1; k < kClasses; ++k)
            mx = std::max(mx, p[k]);
        double sum = 0;
        for (int k = 0; k < kClasses; ++k)
            sum += std::exp(double(p[k] - mx));
        const float lse = mx + float(std::log(sum));
        for (int k = 0; k < kClasses; ++k)
            p[k] -= lse;
    }
}

} // namespace brintovale::pyannote
