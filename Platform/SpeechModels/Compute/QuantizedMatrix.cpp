/*
 * Multiplies fp32 inputs by a weight matrix held as 16-bit integers. The constructor scales and
 * rounds each weight row and stores the values in pairs, 16 rows to a panel. multiply does the
 * same to a block of input rows in a per-thread buffer, runs that block against every panel, and
 * adds the bias last, because the panel results overwrite Y.
 */
#include "Platform/SpeechModels/Compute/QuantizedMatrix.h"

#include "Platform/SpeechModels/Compute/Gemm.h"


#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace brintovale::compute {

namespace {

constexpr int kPanel = 16;
constexpr int kRowBlock = 64; // input rows quantised and multiplied per pass
constexpr int kChunkPairs = QuantizedMatrix::kChunk / 2;

struct Scratch {
    std::vector<int16_t> q;
    std::vector<float> scale;
};

// x * (levels / max), rounded to nearest even, in single precision.
float rowInverse(float amax, float *scale)
{
    // Both special cases return 0, which tells the caller to store zeros; the scale tells them
    // apart. A NaN scale makes every product of that row NaN, even though its integer sums are 0.
    if (!std::isfinite(amax)) {
        *scale = std::numeric_limits<float>::quiet_NaN();
        return 0.f;
    }
    if (amax == 0.f) {
        *scale = 0.f;
        return 0.f;
    }
    *scale = amax / float(QuantizedMatrix::kLevels);
    return float(QuantizedMatrix::kLevels) / amax;
}

void quantizeRow(const float *x, int K, int16_t *q, int padded, float *scale)
{
    float amax = 0.f;
    // Once amax is NaN it stays so, because std::max returns its first argument when the
    // comparison is false. Swapping the arguments would let a later number hide the NaN.
    for (int k = 0; k < K; ++k)
        amax = std::isnan(x[k]) ? x[k] : std::max(amax, std::fabs(x[k]));
    const float inv = rowInverse(amax, scale);
    if (inv == 0.f) { // a row of zeros, or one whose NaN its scale carries
        std::fill(q, q + padded, int16_t(0));
        return;
    }
    // With amax = 2 the inverse is 2047.5, so x = 1 becomes 2047.5 and rounds to the even 2048.
    for (int k = 0; k < K; ++k)
        q[k] = int16_t(std::nearbyint(x[k] * inv));
    for (int k = K; k < padded; ++k)
        q[k] = 0;
}

// Y rows m < M, columns n < N of one panel: exact int32 sums per chunk, each
// added to the fp32 result. The loop over a panel's 16 columns reads the
// weight pairs in the order they lie, for the compiler to vectorise.
void multiplyPanel(const int16_t *X, int M, int ldq, const float *rowScale, const int16_t *P, const float *colScale,
                   int pairs, int N, float *Y, int ldy)
{
    for (int m = 0; m < M; ++m) {
        const int16_t *x = X + size_t(m) * ldq;
        float y[kPanel] = {};
        float s[kPanel];
        for (int n = 0; n < kPanel; ++n)
            s[n] = rowScale[m] * colScale[n];
        for (int c0 = 0; c0 < pairs; c0 += kChunkPairs) {
            // Starts from zero for each chunk: 64 pairs reach at most 128 * 4095 * 4095 =
            // 2146435200, just under the int32 limit of 2147483647.
            int32_t acc[kPanel] = {};
            for (int p = c0; p < std::min(pairs, c0 + kChunkPairs); ++p) {
                const int32_t x0 = x[2 * p], x1 = x[2 * p + 1];
                const int16_t *w = P + size_t(p) * 2 * kPanel;
                for (int n = 0; n < kPanel; ++n)
                    acc[n] += x0 * w[2 * n] + x1 * w[2 * n + 1];
            }
            for (int n = 0; n < kPanel; ++n)
                y[n] += float(acc[n]) * s[n];
        }
        // All 16 columns are computed, but only the panel's N real ones are copied out.
        std::copy(y, y + N, Y + size_t(m) * ldy);
    }
}

} // namespace

QuantizedMatrix::QuantizedMatrix(const float *w, int rows, int cols, std::vector<float> bias)
    : m_rows(rows), m_cols(cols), m_pairs((cols + 1) / 2), m_bias(std::move(bias))
{
    const int panels = (rows + kPanel - 1) / kPanel;
    m_scale.assign(size_t(panels) * kPanel, 0.f);
    m_panels.assign(size_t(panels) * kPanel * 2 * size_t(m_pairs), 0);
    for (int n = 0; n < rows; ++n) {
        const float *row = w + size_t(n) * cols;
        float amax = 0.f;
        for (int k = 0; k < cols; ++k)
            amax = std::isnan(row[k]) ? row[k] : std::max(amax, std::fabs(row[k]));
        const float inv = rowInverse(amax, &m_scale[size_t(n)]);
        if (inv == 0.f)
            continue;
        int16_t *panel = m_panels.data() + size_t(n / kPanel) * kPanel * 2 * size_t(m_pairs);
        // Row 18, column 5 goes to panel 1 at 2 * 32 + 2 * 2 + 1 = 69. An odd column count leaves
        // the last pair's second value at zero.
        for (int k = 0; k < cols; ++k)
            panel[size_t(k / 2) * 2 * kPanel + size_t(2 * (n % kPanel) + k % 2)] = int16_t(std::nearbyint(row[k] * inv));
    }
}

void QuantizedMatrix::multiply(const float *X, int M, int ldx, float *Y, int ldy) const
{
    // Kept between calls and shared by all matrices used on the thread, so it only grows.
    thread_local Scratch scratch;
    const int ldq = 2 * m_pairs;
    const int panels = (m_rows + kPanel - 1) / kPanel;
    if (scratch.q.size() < size_t(kRowBlock) * ldq)
        scratch.q.resize(size_t(kRowBlock) * ldq);
    if (scratch.scale.size() < size_t(kRowBlock))
        scratch.scale.resize(size_t(kRowBlock));
    for (int mb = 0; mb < M; mb += kRowBlock) {
        const int mc = std::min(kRowBlock, M - mb);
        for (int m = 0; m < mc; ++m)
            quantizeRow(X + size_t(mb + m) * ldx, m_cols, scratch.q.data() + size_t(m) * ldq, ldq,
                        &scratch.scale[size_t(m)]);
        for (int p = 0; p < panels; ++p) {
            const int n0 = p * kPanel, nb = std::min(kPanel, m_rows - n0);
            const int16_t *panel = m_panels.data() + size_t(p) * kPanel * 2 * size_t(m_pairs);
            float *y = Y + size_t(mb) * ldy + n0;
            multiplyPanel(scratch.q.data(), mc, ldq, scratch.scale.data(), panel, m_scale.data() + n0, m_pairs, nb, y, ldy);
        }
    }
    addBias(m_bias, M, Y, ldy);
}

} // namespace brintovale::compute
