#include "Platform/SpeechModels/Compute/QuantizedMatrix.h"

#include "Platform/SpeechModels/Compute/Dispatch.h"
#include "Platform/SpeechModels/Compute/X86Intrinsics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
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

// Portable and vector quantisers must agree to the bit: x * (levels / max),
// rounded to nearest even, in single precision.
float rowInverse(float amax, float *scale)
{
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

void quantizeRowScalar(const float *x, int K, int16_t *q, int padded, float *scale)
{
    float amax = 0.f;
    for (int k = 0; k < K; ++k)
        amax = std::isnan(x[k]) ? x[k] : std::max(amax, std::fabs(x[k]));
    const float inv = rowInverse(amax, scale);
    if (inv == 0.f) { // a row of zeros, or one whose NaN its scale carries
        std::fill(q, q + padded, int16_t(0));
        return;
    }
    for (int k = 0; k < K; ++k)
        q[k] = int16_t(std::nearbyint(x[k] * inv));
    for (int k = K; k < padded; ++k)
        q[k] = 0;
}

// Y rows m < M, columns n < N of one panel: exact int32 sums per chunk, each
// added to the fp32 result as fma(sum, rowScale * colScale, y).
void panelScalar(const int16_t *X, int M, int ldq, const float *rowScale, const int16_t *P, const float *colScale,
                 int pairs, int N, float *Y, int ldy)
{
    for (int m = 0; m < M; ++m)
        for (int n = 0; n < N; ++n) {
            const float s = rowScale[m] * colScale[n];
            float y = 0.f;
            for (int c0 = 0; c0 < pairs; c0 += kChunkPairs) {
                int32_t acc = 0;
                for (int p = c0; p < std::min(pairs, c0 + kChunkPairs); ++p) {
                    const int16_t *w = P + size_t(p) * 2 * kPanel + 2 * n;
                    const int16_t *x = X + size_t(m) * ldq + 2 * p;
                    acc += int32_t(x[0]) * w[0] + int32_t(x[1]) * w[1];
                }
                y = std::fma(float(acc), s, y);
            }
            Y[size_t(m) * ldy + n] = y;
        }
}

#ifdef COMPUTE_X86
#define AVX2_FN __attribute__((target("avx2,fma")))

AVX2_FN void quantizeRowAvx2(const float *x, int K, int16_t *q, int padded, float *scale)
{
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 vmax = _mm256_setzero_ps();
    __m256 nan = _mm256_setzero_ps();
    int k = 0;
    for (; k + 8 <= K; k += 8) {
        const __m256 v = _mm256_loadu_ps(x + k);
        vmax = _mm256_max_ps(vmax, _mm256_and_ps(v, absMask));
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vmax);
    float amax = 0.f;
    for (float l : lanes)
        amax = std::max(amax, l);
    if (_mm256_movemask_ps(nan))
        amax = std::numeric_limits<float>::quiet_NaN();
    for (int t = k; t < K; ++t)
        amax = std::isnan(x[t]) ? x[t] : std::max(amax, std::fabs(x[t]));
    const float inv = rowInverse(amax, scale);
    if (inv == 0.f) {
        std::fill(q, q + padded, int16_t(0));
        return;
    }
    const __m256 vinv = _mm256_set1_ps(inv);
    k = 0;
    for (; k + 16 <= K; k += 16) {
        const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + k), vinv));
        const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + k + 8), vinv));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + k),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
    }
    for (; k < K; ++k)
        q[k] = int16_t(std::nearbyint(x[k] * inv));
    for (; k < padded; ++k)
        q[k] = 0;
}

// MR rows x 16 columns: per input pair, two vectors of weight pairs against
// MR broadcast input pairs. Four rows keep the eight accumulators, the two
// weight vectors and the products' temporaries in the sixteen registers.
template <int MR>
AVX2_FN void tileAvx2(const int16_t *X, int ldq, const float *rowScale, const int16_t *P, const float *colScale,
                      int pairs, int N, float *Y, int ldy)
{
    const __m256 s0 = _mm256_loadu_ps(colScale), s1 = _mm256_loadu_ps(colScale + 8);
    __m256 y0[MR], y1[MR];
    for (int i = 0; i < MR; ++i) {
        y0[i] = _mm256_setzero_ps();
        y1[i] = _mm256_setzero_ps();
    }
    for (int c0 = 0; c0 < pairs; c0 += kChunkPairs) {
        const int c1 = std::min(pairs, c0 + kChunkPairs);
        __m256i a0[MR], a1[MR];
        for (int i = 0; i < MR; ++i) {
            a0[i] = _mm256_setzero_si256();
            a1[i] = _mm256_setzero_si256();
        }
        for (int p = c0; p < c1; ++p) {
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(P + size_t(p) * 2 * kPanel));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(P + size_t(p) * 2 * kPanel + kPanel));
#pragma GCC unroll 4
            for (int i = 0; i < MR; ++i) {
                int32_t pair;
                std::memcpy(&pair, X + size_t(i) * ldq + 2 * p, sizeof pair);
                const __m256i x = _mm256_set1_epi32(pair);
                a0[i] = _mm256_add_epi32(a0[i], _mm256_madd_epi16(x, b0));
                a1[i] = _mm256_add_epi32(a1[i], _mm256_madd_epi16(x, b1));
            }
        }
        for (int i = 0; i < MR; ++i) {
            const __m256 r = _mm256_set1_ps(rowScale[i]);
            y0[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a0[i]), _mm256_mul_ps(r, s0), y0[i]);
            y1[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a1[i]), _mm256_mul_ps(r, s1), y1[i]);
        }
    }
    for (int i = 0; i < MR; ++i) {
        float *y = Y + size_t(i) * ldy;
        if (N == kPanel) {
            _mm256_storeu_ps(y, y0[i]);
            _mm256_storeu_ps(y + 8, y1[i]);
        } else {
            alignas(32) float row[kPanel];
            _mm256_store_ps(row, y0[i]);
            _mm256_store_ps(row + 8, y1[i]);
            std::copy(row, row + N, y);
        }
    }
}

AVX2_FN void panelAvx2(const int16_t *X, int M, int ldq, const float *rowScale, const int16_t *P, const float *colScale,
                       int pairs, int N, float *Y, int ldy)
{
    int m = 0;
    for (; m + 4 <= M; m += 4)
        tileAvx2<4>(X + size_t(m) * ldq, ldq, rowScale + m, P, colScale, pairs, N, Y + size_t(m) * ldy, ldy);
    const int16_t *x = X + size_t(m) * ldq;
    float *y = Y + size_t(m) * ldy;
    switch (M - m) {
    case 3: tileAvx2<3>(x, ldq, rowScale + m, P, colScale, pairs, N, y, ldy); break;
    case 2: tileAvx2<2>(x, ldq, rowScale + m, P, colScale, pairs, N, y, ldy); break;
    case 1: tileAvx2<1>(x, ldq, rowScale + m, P, colScale, pairs, N, y, ldy); break;
    default: break;
    }
}
#endif

bool vectorPath()
{
#ifdef COMPUTE_X86
    return activeIsa() != Isa::Scalar;
#else
    return false;
#endif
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
        for (int k = 0; k < cols; ++k)
            panel[size_t(k / 2) * 2 * kPanel + size_t(2 * (n % kPanel) + k % 2)] = int16_t(std::nearbyint(row[k] * inv));
    }
}

void QuantizedMatrix::multiply(const float *X, int M, int ldx, float *Y, int ldy) const
{
    thread_local Scratch scratch;
    const int ldq = 2 * m_pairs;
    const int panels = (m_rows + kPanel - 1) / kPanel;
    const bool vector = vectorPath();
    if (scratch.q.size() < size_t(kRowBlock) * ldq)
        scratch.q.resize(size_t(kRowBlock) * ldq);
    if (scratch.scale.size() < size_t(kRowBlock))
        scratch.scale.resize(size_t(kRowBlock));
    for (int mb = 0; mb < M; mb += kRowBlock) {
        const int mc = std::min(kRowBlock, M - mb);
        for (int m = 0; m < mc; ++m) {
#ifdef COMPUTE_X86
            if (vector) {
                quantizeRowAvx2(X + size_t(mb + m) * ldx, m_cols, scratch.q.data() + size_t(m) * ldq, ldq,
                                &scratch.scale[size_t(m)]);
                continue;
            }
#endif
            quantizeRowScalar(X + size_t(mb + m) * ldx, m_cols, scratch.q.data() + size_t(m) * ldq, ldq,
                              &scratch.scale[size_t(m)]);
        }
        for (int p = 0; p < panels; ++p) {
            const int n0 = p * kPanel, nb = std::min(kPanel, m_rows - n0);
            const int16_t *panel = m_panels.data() + size_t(p) * kPanel * 2 * size_t(m_pairs);
            float *y = Y + size_t(mb) * ldy + n0;
#ifdef COMPUTE_X86
            if (vector) {
                panelAvx2(scratch.q.data(), mc, ldq, scratch.scale.data(), panel, m_scale.data() + n0, m_pairs, nb, y, ldy);
                continue;
            }
#endif
            panelScalar(scratch.q.data(), mc, ldq, scratch.scale.data(), panel, m_scale.data() + n0, m_pairs, nb, y, ldy);
        }
    }
    if (!m_bias.empty())
        for (int m = 0; m < M; ++m) {
            float *y = Y + size_t(m) * ldy;
            for (int n = 0; n < m_rows; ++n)
                y[n] += m_bias[size_t(n)];
        }
}

} // namespace brintovale::compute
