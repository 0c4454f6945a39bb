// Compiled with -O3; the F16C/AVX2 and AVX-512 functions carry target
// attributes and run only when the active instruction set allows them.
#include "Platform/SpeechModels/Qwen3/CacheKernels.h"

#include "Platform/SpeechModels/Qwen3/HalfFloat.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"

#include <cmath>
#include <cstring>

#include "Platform/SpeechModels/Qwen3/X86Intrinsics.h"

namespace brintovale::qwen3::kernels {

namespace {

constexpr float kHalfMax = 65504.f;

// Round to nearest even, saturating at the largest finite half; NaN stays NaN.
uint16_t floatToHalf(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    const uint16_t sign = uint16_t((u >> 16) & 0x8000);
    if (std::isnan(f))
        return uint16_t(sign | 0x7E00);
    const float a = std::min(std::fabs(f), kHalfMax);
    if (a < 6.103515625e-5f) // subnormal half: a multiple of 2^-24
        return uint16_t(sign | uint16_t(std::nearbyint(a * 16777216.f)));
    uint32_t au;
    std::memcpy(&au, &a, 4);
    const uint32_t exp = (au >> 23) - 127 + 15;
    uint32_t mant = au & 0x7FFFFF;
    uint32_t h = (exp << 10) | (mant >> 13);
    const uint32_t rest = mant & 0x1FFF;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1)))
        ++h; // may carry into the exponent, which is still right (a is at most the half maximum)
    return uint16_t(sign | h);
}

void storeScalar(const float *x, uint16_t *out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = floatToHalf(x[i]);
}

void loadScalar(const uint16_t *x, float *out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = halfToFloat(x[i]);
}

void scoresScalar(const float *q, const uint16_t *k, int n, int hd, float scale, float *s)
{
    for (int j = 0; j < n; ++j) {
        const uint16_t *row = k + size_t(j) * hd;
        float acc = 0;
        for (int d = 0; d < hd; ++d)
            acc += q[d] * halfToFloat(row[d]);
        s[j] = acc * scale;
    }
}

void weightedSumScalar(const float *p, const uint16_t *v, int n, int hd, float *o)
{
    for (int j = 0; j < n; ++j) {
        const uint16_t *row = v + size_t(j) * hd;
        for (int d = 0; d < hd; ++d)
            o[d] += p[j] * halfToFloat(row[d]);
    }
}

#ifdef QWEN3_X86
#define AVX2_FN __attribute__((target("avx2,fma,f16c")))
#define AVX512_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

AVX2_FN void storeAvx2(const float *x, uint16_t *out, int n)
{
    const __m256 hi = _mm256_set1_ps(kHalfMax), lo = _mm256_set1_ps(-kHalfMax);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        // min/max return the second operand when one is NaN, so a NaN stays NaN.
        const __m256 c = _mm256_max_ps(lo, _mm256_min_ps(hi, _mm256_loadu_ps(x + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm256_cvtps_ph(c, _MM_FROUND_TO_NEAREST_INT));
    }
    storeScalar(x + i, out + i, n - i);
}

AVX2_FN void loadAvx2(const uint16_t *x, float *out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i))));
    loadScalar(x + i, out + i, n - i);
}

AVX2_FN inline float hsum256(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

AVX2_FN void scoresAvx2(const float *q, const uint16_t *k, int n, int hd, float scale, float *s)
{
    if (hd % 8 != 0) {
        scoresScalar(q, k, n, hd, scale, s);
        return;
    }
    for (int j = 0; j < n; ++j) {
        const uint16_t *row = k + size_t(j) * hd;
        __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
        int d = 0;
        for (; d + 16 <= hd; d += 16) {
            acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + d),
                                   _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + d))), acc0);
            acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + d + 8),
                                   _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + d + 8))),
                                   acc1);
        }
        if (d < hd)
            acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + d),
                                   _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + d))), acc0);
        s[j] = hsum256(_mm256_add_ps(acc0, acc1)) * scale;
    }
}

AVX2_FN void weightedSumAvx2(const float *p, const uint16_t *v, int n, int hd, float *o)
{
    if (hd % 8 != 0) {
        weightedSumScalar(p, v, n, hd, o);
        return;
    }
    // One output block at a time stays in registers; the rows of this head
    // are in cache after the first block.
    for (int d = 0; d < hd; d += 8) {
        __m256 acc0 = _mm256_loadu_ps(o + d), acc1 = _mm256_setzero_ps();
        int j = 0;
        for (; j + 2 <= n; j += 2) {
            acc0 = _mm256_fmadd_ps(
                _mm256_set1_ps(p[j]),
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + size_t(j) * hd + d))), acc0);
            acc1 = _mm256_fmadd_ps(
                _mm256_set1_ps(p[j + 1]),
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + size_t(j + 1) * hd + d))), acc1);
        }
        if (j < n)
            acc0 = _mm256_fmadd_ps(
                _mm256_set1_ps(p[j]),
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + size_t(j) * hd + d))), acc0);
        _mm256_storeu_ps(o + d, _mm256_add_ps(acc0, acc1));
    }
}

AVX512_FN void scoresAvx512(const float *q, const uint16_t *k, int n, int hd, float scale, float *s)
{
    if (hd % 16 != 0) {
        scoresAvx2(q, k, n, hd, scale, s);
        return;
    }
    for (int j = 0; j < n; ++j) {
        const uint16_t *row = k + size_t(j) * hd;
        __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
        int d = 0;
        for (; d + 32 <= hd; d += 32) {
            acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + d),
                                   _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + d))),
                                   acc0);
            acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(q + d + 16),
                                   _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + d + 16))),
                                   acc1);
        }
        if (d < hd)
            acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + d),
                                   _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + d))),
                                   acc0);
        s[j] = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1)) * scale;
    }
}

AVX512_FN void weightedSumAvx512(const float *p, const uint16_t *v, int n, int hd, float *o)
{
    if (hd % 16 != 0) {
        weightedSumAvx2(p, v, n, hd, o);
        return;
    }
    for (int d = 0; d < hd; d += 16) {
        __m512 acc0 = _mm512_loadu_ps(o + d), acc1 = _mm512_setzero_ps();
        int j = 0;
        for (; j + 2 <= n; j += 2) {
            acc0 = _mm512_fmadd_ps(
                _mm512_set1_ps(p[j]),
                _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + size_t(j) * hd + d))), acc0);
            acc1 = _mm512_fmadd_ps(
                _mm512_set1_ps(p[j + 1]),
                _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + size_t(j + 1) * hd + d))),
                acc1);
        }
        if (j < n)
            acc0 = _mm512_fmadd_ps(
                _mm512_set1_ps(p[j]),
                _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + size_t(j) * hd + d))), acc0);
        _mm512_storeu_ps(o + d, _mm512_add_ps(acc0, acc1));
    }
}

// Two query heads of 128 (the Qwen3 decoders' shape) in one pass: a key or
// value row is widened once and feeds both heads.
AVX512_FN inline __m512 halfAt(const uint16_t *row, int d)
{
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + d)));
}

AVX512_FN void scoresPairAvx512(const float *q, const uint16_t *k, int n, float scale, float *s)
{
    constexpr int hd = 128;
    __m512 q0[8], q1[8];
    for (int b = 0; b < 8; ++b) {
        q0[b] = _mm512_loadu_ps(q + 16 * b);
        q1[b] = _mm512_loadu_ps(q + hd + 16 * b);
    }
    for (int j = 0; j < n; ++j) {
        const uint16_t *row = k + size_t(j) * hd;
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
        for (int b = 0; b < 8; b += 2) {
            const __m512 x0 = halfAt(row, 16 * b), x1 = halfAt(row, 16 * b + 16);
            a0 = _mm512_fmadd_ps(q0[b], x0, a0);
            a1 = _mm512_fmadd_ps(q0[b + 1], x1, a1);
            b0 = _mm512_fmadd_ps(q1[b], x0, b0);
            b1 = _mm512_fmadd_ps(q1[b + 1], x1, b1);
        }
        s[j] = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1)) * scale;
        s[n + j] = _mm512_reduce_add_ps(_mm512_add_ps(b0, b1)) * scale;
    }
}

AVX512_FN void weightedSumPairAvx512(const float *p, const uint16_t *v, int n, float *o0, float *o1)
{
    constexpr int hd = 128;
    __m512 a[8], b[8];
    for (int d = 0; d < 8; ++d) {
        a[d] = _mm512_loadu_ps(o0 + 16 * d);
        b[d] = _mm512_loadu_ps(o1 + 16 * d);
    }
    for (int j = 0; j < n; ++j) {
        const uint16_t *row = v + size_t(j) * hd;
        const __m512 pa = _mm512_set1_ps(p[j]), pb = _mm512_set1_ps(p[n + j]);
        for (int d = 0; d < 8; ++d) {
            const __m512 x = halfAt(row, 16 * d);
            a[d] = _mm512_fmadd_ps(pa, x, a[d]);
            b[d] = _mm512_fmadd_ps(pb, x, b[d]);
        }
    }
    for (int d = 0; d < 8; ++d) {
        _mm512_storeu_ps(o0 + 16 * d, a[d]);
        _mm512_storeu_ps(o1 + 16 * d, b[d]);
    }
}
#endif

} // namespace

void storeHalf(const float *x, uint16_t *out, int n)
{
#ifdef QWEN3_X86
    if (activeIsa() != Isa::Scalar)
        return storeAvx2(x, out, n);
#endif
    storeScalar(x, out, n);
}

void loadHalf(const uint16_t *x, float *out, int n)
{
#ifdef QWEN3_X86
    if (activeIsa() != Isa::Scalar)
        return loadAvx2(x, out, n);
#endif
    loadScalar(x, out, n);
}

void halfScores(const float *q, int group, const uint16_t *k, int n, int hd, float scale, float *s)
{
    int g = 0;
#ifdef QWEN3_X86
    if (activeIsa() == Isa::Avx512 && hd == 128)
        for (; g + 2 <= group; g += 2)
            scoresPairAvx512(q + size_t(g) * hd, k, n, scale, s + size_t(g) * n);
#endif
    for (; g < group; ++g) {
        const float *qg = q + size_t(g) * hd;
        float *sg = s + size_t(g) * n;
#ifdef QWEN3_X86
        if (activeIsa() == Isa::Avx512) {
            scoresAvx512(qg, k, n, hd, scale, sg);
            continue;
        }
        if (activeIsa() == Isa::Avx2) {
            scoresAvx2(qg, k, n, hd, scale, sg);
            continue;
        }
#endif
        scoresScalar(qg, k, n, hd, scale, sg);
    }
}

void halfWeightedSum(const float *p, int group, const uint16_t *v, int n, int hd, float *o, size_t ldo)
{
    int g = 0;
#ifdef QWEN3_X86
    if (activeIsa() == Isa::Avx512 && hd == 128)
        for (; g + 2 <= group; g += 2)
            weightedSumPairAvx512(p + size_t(g) * n, v, n, o + g * ldo, o + (g + 1) * ldo);
#endif
    for (; g < group; ++g) {
        const float *pg = p + size_t(g) * n;
        float *og = o + g * ldo;
#ifdef QWEN3_X86
        if (activeIsa() == Isa::Avx512) {
            weightedSumAvx512(pg, v, n, hd, og);
            continue;
        }
        if (activeIsa() == Isa::Avx2) {
            weightedSumAvx2(pg, v, n, hd, og);
            continue;
        }
#endif
        weightedSumScalar(pg, v, n, hd, og);
    }
}

} // namespace brintovale::qwen3::kernels
