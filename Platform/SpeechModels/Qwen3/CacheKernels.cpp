// Compiled with -O3; the F16C/AVX2 and AVX-512 functions carry target
// attributes and run only when the active instruction set allows them.
#include "Platform/SpeechModels/Qwen3/CacheKernels.h"

#include "Platform/SpeechModels/Qwen3/HalfFloat.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/SpeechModels/Compute/X86Intrinsics.h"
#ifdef COMPUTE_X86
#include "Platform/SpeechModels/Qwen3/Avx512Math.h"
#endif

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

#ifdef COMPUTE_X86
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

// Row j's halves d..d+8 of a cache of hd-wide rows, widened.
AVX2_FN inline __m256 halfRow8(const uint16_t *v, int j, int hd, int d)
{
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + size_t(j) * hd + d)));
}

// Two query heads sharing each key row: the row is widened once for both,
// and each head's sums are scoresAvx2's, in its order (hd a multiple of 16).
// Two rows go in one pass, eight chains of multiply-adds rather than four
// (each row's own in the same order), enough to cover their latency.
AVX2_FN inline void pairDotsAvx2(const uint16_t *row, const float *q, const float *q1, int hd, float scale, float *s,
                                 float *s1)
{
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
    for (int d = 0; d < hd; d += 16) {
        const __m256 k0 = halfRow8(row, 0, hd, d), k1 = halfRow8(row, 0, hd, d + 8);
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + d), k0, a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + d + 8), k1, a1);
        b0 = _mm256_fmadd_ps(_mm256_loadu_ps(q1 + d), k0, b0);
        b1 = _mm256_fmadd_ps(_mm256_loadu_ps(q1 + d + 8), k1, b1);
    }
    *s = hsum256(_mm256_add_ps(a0, a1)) * scale;
    *s1 = hsum256(_mm256_add_ps(b0, b1)) * scale;
}

AVX2_FN void scoresPairAvx2(const float *q, const uint16_t *k, int n, int hd, float scale, float *s,
                            const uint16_t *alongside)
{
    const float *q1 = q + hd;
    float *s1 = s + n;
    int j = 0;
    for (; j + 2 <= n; j += 2) {
        const uint16_t *row = k + size_t(j) * hd, *next = row + hd;
        if (alongside)
            for (int b = 0; b < hd * 4; b += 64)
                _mm_prefetch(reinterpret_cast<const char *>(alongside + size_t(j) * hd) + b, _MM_HINT_T1);
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
        __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), e0 = _mm256_setzero_ps(), e1 = _mm256_setzero_ps();
        for (int d = 0; d < hd; d += 16) {
            const __m256 qa = _mm256_loadu_ps(q + d), qb = _mm256_loadu_ps(q + d + 8);
            const __m256 qc = _mm256_loadu_ps(q1 + d), qe = _mm256_loadu_ps(q1 + d + 8);
            const __m256 k0 = halfRow8(row, 0, hd, d), k1 = halfRow8(row, 0, hd, d + 8);
            const __m256 n0 = halfRow8(next, 0, hd, d), n1 = halfRow8(next, 0, hd, d + 8);
            a0 = _mm256_fmadd_ps(qa, k0, a0);
            a1 = _mm256_fmadd_ps(qb, k1, a1);
            b0 = _mm256_fmadd_ps(qc, k0, b0);
            b1 = _mm256_fmadd_ps(qe, k1, b1);
            c0 = _mm256_fmadd_ps(qa, n0, c0);
            c1 = _mm256_fmadd_ps(qb, n1, c1);
            e0 = _mm256_fmadd_ps(qc, n0, e0);
            e1 = _mm256_fmadd_ps(qe, n1, e1);
        }
        s[j] = hsum256(_mm256_add_ps(a0, a1)) * scale;
        s1[j] = hsum256(_mm256_add_ps(b0, b1)) * scale;
        s[j + 1] = hsum256(_mm256_add_ps(c0, c1)) * scale;
        s1[j + 1] = hsum256(_mm256_add_ps(e0, e1)) * scale;
    }
    if (j < n) {
        if (alongside)
            for (int b = 0; b < hd * 2; b += 64)
                _mm_prefetch(reinterpret_cast<const char *>(alongside + size_t(j) * hd) + b, _MM_HINT_T1);
        pairDotsAvx2(k + size_t(j) * hd, q, q1, hd, scale, s + j, s1 + j);
    }
}

// Two query heads' weighted sums of the same value rows, each widened once;
// each head's sums are weightedSumAvx2's, in its order (hd a multiple of 8).
// The rows go in blocks that stay in the first-level cache while every output
// block walks them, the even and odd rows' partial sums kept between blocks:
// a long context's rows would otherwise be read once per output block from
// further out (hd / 8 sweeps of a head's whole cache). Two output blocks go
// in one pass where hd allows: eight chains of multiply-adds rather than four,
// enough to cover their latency (each lane's sum in the same order).
// One pass of weightedSumPairAvx2 over rows [j0, j1) for W output blocks from d.
template <int W>
AVX2_FN inline void weightedSumPassAvx2(const float *p, const float *p1, const uint16_t *v, int j0, int j1, int hd,
                                        int d, bool blocked, bool last, float *o0, float *o1, float *odd0, float *odd1)
{
    __m256 a0[W], a1[W], b0[W], b1[W];
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) {
        const int e = d + 8 * w;
        a0[w] = _mm256_loadu_ps(o0 + e);
        a1[w] = blocked ? _mm256_load_ps(odd0 + e) : _mm256_setzero_ps();
        b0[w] = _mm256_loadu_ps(o1 + e);
        b1[w] = blocked ? _mm256_load_ps(odd1 + e) : _mm256_setzero_ps();
    }
    int j = j0;
    for (; j + 2 <= j1; j += 2) {
        const __m256 pa0 = _mm256_set1_ps(p[j]), pa1 = _mm256_set1_ps(p[j + 1]);
        const __m256 pb0 = _mm256_set1_ps(p1[j]), pb1 = _mm256_set1_ps(p1[j + 1]);
    #pragma GCC unroll 2
    for (int w = 0; w < W; ++w) {
            const __m256 v0 = halfRow8(v, j, hd, d + 8 * w), v1 = halfRow8(v, j + 1, hd, d + 8 * w);
            a0[w] = _mm256_fmadd_ps(pa0, v0, a0[w]);
            a1[w] = _mm256_fmadd_ps(pa1, v1, a1[w]);
            b0[w] = _mm256_fmadd_ps(pb0, v0, b0[w]);
            b1[w] = _mm256_fmadd_ps(pb1, v1, b1[w]);
        }
    }
    if (j < j1) {
        const __m256 pa0 = _mm256_set1_ps(p[j]), pb0 = _mm256_set1_ps(p1[j]);
    #pragma GCC unroll 2
    for (int w = 0; w < W; ++w) {
            const __m256 v0 = halfRow8(v, j, hd, d + 8 * w);
            a0[w] = _mm256_fmadd_ps(pa0, v0, a0[w]);
            b0[w] = _mm256_fmadd_ps(pb0, v0, b0[w]);
        }
    }
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) {
        const int e = d + 8 * w;
        if (last) {
            _mm256_storeu_ps(o0 + e, _mm256_add_ps(a0[w], a1[w]));
            _mm256_storeu_ps(o1 + e, _mm256_add_ps(b0[w], b1[w]));
        } else {
            _mm256_storeu_ps(o0 + e, a0[w]);
            _mm256_storeu_ps(o1 + e, b0[w]);
            _mm256_store_ps(odd0 + e, a1[w]);
            _mm256_store_ps(odd1 + e, b1[w]);
        }
    }
}

AVX2_FN void weightedSumPairAvx2(const float *p, const uint16_t *v, int n, int hd, float *o0, float *o1)
{
    constexpr int kMaxDim = 256;
    constexpr int kBlockRows = 64; // even: a row keeps its parity's sum
    const float *p1 = p + n;
    alignas(32) float odd0[kMaxDim], odd1[kMaxDim];
    const bool blocked = hd <= kMaxDim;
    const int step = blocked ? kBlockRows : n;
    if (blocked)
        for (int d = 0; d < hd; d += 8) {
            _mm256_store_ps(odd0 + d, _mm256_setzero_ps());
            _mm256_store_ps(odd1 + d, _mm256_setzero_ps());
        }
    for (int j0 = 0;; j0 += step) { // once at least, as for no rows
        const int j1 = std::min(n, j0 + step);
        const bool last = j1 == n;
        int d = 0;
        for (; d + 16 <= hd; d += 16)
            weightedSumPassAvx2<2>(p, p1, v, j0, j1, hd, d, blocked, last, o0, o1, odd0, odd1);
        if (d < hd)
            weightedSumPassAvx2<1>(p, p1, v, j0, j1, hd, d, blocked, last, o0, o1, odd0, odd1);
        if (last)
            break;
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

// The loops over a row's 16-wide blocks below are unrolled by pragma: left
// rolled, GCC kept their arrays of accumulators on the stack, and each
// multiply-add of the weighted sums was a load and a store there (the pair's
// sums from the caches 2.5x slower than unrolled; the same bits either way).
// Each lane sums its rows in order from what o holds, as the paired form below
// does, so a head gives the same bits whether it shares its rows or not; up to
// eight 16-wide blocks run side by side to keep the adds' latency hidden.
template <int M>
AVX512_FN inline void weightedSumBlocksAvx512(const float *p, const uint16_t *v, int n, int hd, float *o)
{
    __m512 acc[M];
#pragma GCC unroll 8
    for (int b = 0; b < M; ++b)
        acc[b] = _mm512_loadu_ps(o + 16 * b);
    for (int j = 0; j < n; ++j) {
        const __m512 pj = _mm512_set1_ps(p[j]);
        const uint16_t *row = v + size_t(j) * hd;
#pragma GCC unroll 8
        for (int b = 0; b < M; ++b)
            acc[b] = _mm512_fmadd_ps(
                pj, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 16 * b))), acc[b]);
    }
#pragma GCC unroll 8
    for (int b = 0; b < M; ++b)
        _mm512_storeu_ps(o + 16 * b, acc[b]);
}

AVX512_FN void weightedSumAvx512(const float *p, const uint16_t *v, int n, int hd, float *o)
{
    if (hd % 16 != 0) {
        weightedSumAvx2(p, v, n, hd, o);
        return;
    }
    int d = 0;
    for (; d + 128 <= hd; d += 128)
        weightedSumBlocksAvx512<8>(p, v + d, n, hd, o + d);
    for (; d < hd; d += 16)
        weightedSumBlocksAvx512<1>(p, v + d, n, hd, o + d);
}

// Two query heads of 128 (the Qwen3 decoders' shape) in one pass: a key or
// value row is widened once and feeds both heads.
AVX512_FN inline __m512 halfAt(const uint16_t *row, int d)
{
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + d)));
}

// A key row's dot products with two query heads, before their horizontal sums.
AVX512_FN inline void pairDots(const uint16_t *row, const __m512 *q0, const __m512 *q1, __m512 *da, __m512 *db)
{
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
#pragma GCC unroll 4
    for (int b = 0; b < 8; b += 2) {
        const __m512 x0 = halfAt(row, 16 * b), x1 = halfAt(row, 16 * b + 16);
        a0 = _mm512_fmadd_ps(q0[b], x0, a0);
        a1 = _mm512_fmadd_ps(q0[b + 1], x1, a1);
        b0 = _mm512_fmadd_ps(q1[b], x0, b0);
        b1 = _mm512_fmadd_ps(q1[b + 1], x1, b1);
    }
    *da = _mm512_add_ps(a0, a1);
    *db = _mm512_add_ps(b0, b1);
}

// The values of an attention item are asked for alongside its keys, so that
// they are in the second-level cache when the weighted sum reads them; that
// helps a short item, whose rows are too few for the hardware's prefetchers.
// A long one asks for them ahead of the weighted sum instead: alongside, the
// weighted sum is arithmetic alone, on a core whose reads have stopped, while
// the scores wait on twice the bytes (on a guest whose cores are slow for its
// memory, 8 threads: steps at 1,800 positions 5-7 % shorter, at 250 the same).
// (The AVX2 form keeps its values alongside: asked for a block ahead of its
// blocked weighted sum instead, its steps at 600 and 1,800 were 6 % longer.)
constexpr int kValuesAheadFrom = 128;
// How far ahead the weighted sum asks for its rows then, in rows.
constexpr int kValuesAhead = 16;

// A step's attention item reads a few hundred cached rows once, too few for
// the hardware's prefetchers to get going: the keys are asked for
// kKeysAhead rows ahead and the values (read next) alongside, into the
// second-level cache (an item's time at 250 positions: 5.0 -> 3.1 us).
constexpr int kKeysAhead = 16;

AVX512_FN void scoresPairAvx512(const float *q, const uint16_t *k, int n, float scale, float *s,
                                const uint16_t *alongside)
{
    constexpr int hd = 128;
    __m512 q0[8], q1[8];
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
        q0[b] = _mm512_loadu_ps(q + 16 * b);
        q1[b] = _mm512_loadu_ps(q + hd + 16 * b);
    }
    if (n >= kValuesAheadFrom)
        alongside = nullptr;
    // Four rows at a time share the shuffles of their sums (the same values).
    const __m128 vs = _mm_set1_ps(scale);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        // Offsets within the rows given, so nothing points past them.
        if (j + kKeysAhead + 4 <= n)
            for (int b = 0; b < 4 * hd * 2; b += 64)
                _mm_prefetch(reinterpret_cast<const char *>(k + size_t(j + kKeysAhead) * hd) + b, _MM_HINT_T0);
        if (alongside)
            for (int b = 0; b < 4 * hd * 2; b += 64)
                _mm_prefetch(reinterpret_cast<const char *>(alongside + size_t(j) * hd) + b, _MM_HINT_T1);
        __m512 a[4], b[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            pairDots(k + size_t(j + i) * hd, q0, q1, &a[i], &b[i]);
        _mm_storeu_ps(s + j, _mm_mul_ps(avx512::reduceAdd4(a[0], a[1], a[2], a[3]), vs));
        _mm_storeu_ps(s + n + j, _mm_mul_ps(avx512::reduceAdd4(b[0], b[1], b[2], b[3]), vs));
    }
    for (; j < n; ++j) {
        __m512 a, b;
        pairDots(k + size_t(j) * hd, q0, q1, &a, &b);
        s[j] = _mm512_reduce_add_ps(a) * scale;
        s[n + j] = _mm512_reduce_add_ps(b) * scale;
    }
}

AVX512_FN void weightedSumPairAvx512(const float *p, const uint16_t *v, int n, float *o0, float *o1)
{
    constexpr int hd = 128;
    __m512 a[8], b[8];
#pragma GCC unroll 8
    for (int d = 0; d < 8; ++d) {
        a[d] = _mm512_loadu_ps(o0 + 16 * d);
        b[d] = _mm512_loadu_ps(o1 + 16 * d);
    }
    const bool ahead = n >= kValuesAheadFrom;
    for (int j = 0; j < n; ++j) {
        const uint16_t *row = v + size_t(j) * hd;
        if (ahead && j + kValuesAhead < n)
            for (int b = 0; b < hd * 2; b += 64)
                _mm_prefetch(reinterpret_cast<const char *>(row + size_t(kValuesAhead) * hd) + b, _MM_HINT_T0);
        const __m512 pa = _mm512_set1_ps(p[j]), pb = _mm512_set1_ps(p[n + j]);
#pragma GCC unroll 8
        for (int d = 0; d < 8; ++d) {
            const __m512 x = halfAt(row, 16 * d);
            a[d] = _mm512_fmadd_ps(pa, x, a[d]);
            b[d] = _mm512_fmadd_ps(pb, x, b[d]);
        }
    }
#pragma GCC unroll 8
    for (int d = 0; d < 8; ++d) {
        _mm512_storeu_ps(o0 + 16 * d, a[d]);
        _mm512_storeu_ps(o1 + 16 * d, b[d]);
    }
}

// expf in sixteen lanes, each lane the C library's result bit for bit: the
// same steps in double precision (x·32/ln 2 split into an integer k and a
// remainder r, 2^(k/32) from a table of 32 powers, a cubic in r), with the
// same fused multiply-adds, then rounded to float once. Lanes with |x| >= 88
// (overflow, underflow to subnormals or zero, infinities, NaN) take std::exp.
constexpr double kExpPowers[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
    0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
    0x1.306fe0a31b715p+0, 0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
    0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
    0x1.8ace5422aa0dbp+0, 0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
    0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0,
};

struct ExpTable {
    // 2^(i/32) with i·2^47 taken off its bits, so adding k·2^47 gives 2^(k/32).
    alignas(64) uint64_t bits[32];
    ExpTable()
    {
        for (int i = 0; i < 32; ++i) {
            std::memcpy(&bits[i], &kExpPowers[i], 8);
            bits[i] -= uint64_t(i) << 47;
        }
    }
};

const ExpTable &expTable()
{
    static const ExpTable t;
    return t;
}

struct ExpConstants {
    __m512d t0, t1, t2, t3;
};

AVX512_FN inline __m512d expLanes(__m512d xd, const ExpConstants &c)
{
    const __m512d invLn2N = _mm512_set1_pd(0x1.71547652b82fep+5), shift = _mm512_set1_pd(0x1.8p+52);
    const __m512d kdShifted = _mm512_fmadd_pd(invLn2N, xd, shift);
    const __m512i ki = _mm512_castpd_si512(kdShifted);
    const __m512d kd = _mm512_sub_pd(kdShifted, shift);
    const __m512d r = _mm512_fmsub_pd(invLn2N, xd, kd);
    // Entry ki % 32: two 16-entry lookups and bit 4 between them.
    const __m512d lo = _mm512_permutex2var_pd(c.t0, ki, c.t1), hi = _mm512_permutex2var_pd(c.t2, ki, c.t3);
    const __m512d t = _mm512_mask_blend_pd(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), lo, hi);
    const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(t), _mm512_slli_epi64(ki, 47)));
    const __m512d z = _mm512_fmadd_pd(r, _mm512_set1_pd(0x1.c6af84b912394p-20), _mm512_set1_pd(0x1.ebfce50fac4f3p-13));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(0x1.62e42ff0c52d6p-6), _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    return _mm512_mul_pd(y, s);
}

AVX512_FN inline __m512 exp16(__m512 x, __mmask16 lanes, const ExpConstants &c)
{
    const __m256 xl = _mm512_castps512_ps256(x);
    const __m256 xh = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
    const __m256 el = _mm512_cvtpd_ps(expLanes(_mm512_cvtps_pd(xl), c));
    const __m256 eh = _mm512_cvtpd_ps(expLanes(_mm512_cvtps_pd(xh), c));
    __m512 e = _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(el)), _mm256_castps_pd(eh), 1));
    const __mmask16 slow = _mm512_mask_cmpge_epu32_mask(
        lanes, _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x42b00000));
    if (slow) {
        alignas(64) float xs[16], es[16];
        _mm512_store_ps(xs, x);
        _mm512_store_ps(es, e);
        for (int i = 0; i < 16; ++i)
            if (slow & (1u << i))
                es[i] = std::exp(xs[i]);
        e = _mm512_load_ps(es);
    }
    return e;
}

AVX512_FN void swigluAvx512(const float *gate, const float *up, float *out, int n)
{
    const ExpTable &table = expTable();
    const ExpConstants c{_mm512_castsi512_pd(_mm512_load_si512(table.bits)),
                         _mm512_castsi512_pd(_mm512_load_si512(table.bits + 8)),
                         _mm512_castsi512_pd(_mm512_load_si512(table.bits + 16)),
                         _mm512_castsi512_pd(_mm512_load_si512(table.bits + 24))};
    const __m512 one = _mm512_set1_ps(1.f);
    for (int j = 0; j < n; j += 16) {
        const __mmask16 k = n - j >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - j)) - 1);
        const __m512 g = _mm512_maskz_loadu_ps(k, gate + j);
        // g / (1 + exp(-g)) * up, rounded after each operation as the plain loop is.
        const __m512 negG = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(g), _mm512_set1_epi32(int(0x80000000u))));
        const __m512 e = exp16(negG, k, c);
        const __m512 y = _mm512_mul_ps(_mm512_div_ps(g, _mm512_add_ps(one, e)), _mm512_maskz_loadu_ps(k, up + j));
        _mm512_mask_storeu_ps(out + j, k, y);
    }
}

AVX512_FN int firstMaxAvx512(const float *y, int n)
{
    const auto tail = [](int left) { return left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1); };
    // y first: max returns its second operand where one is NaN, so NaNs are passed over.
    __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int j = 0; j < n; j += 16)
        m = _mm512_mask_max_ps(m, tail(n - j), _mm512_maskz_loadu_ps(tail(n - j), y + j), m);
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(m));
    for (int j = 0; j < n; j += 16)
        if (const __mmask16 eq = _mm512_mask_cmp_ps_mask(tail(n - j), _mm512_maskz_loadu_ps(tail(n - j), y + j), top, _CMP_EQ_OQ))
            return j + __builtin_ctz(eq);
    return 0;
}

AVX512_FN double expShiftedAvx512(float *x, int n, float *maxOut)
{
    const auto tail = [](int left) { return left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1); };
    __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int j = 0; j < n; j += 16)
        m = _mm512_mask_max_ps(m, tail(n - j), m, _mm512_maskz_loadu_ps(tail(n - j), x + j));
    const float mx = _mm512_reduce_max_ps(m);
    const ExpTable &table = expTable();
    const ExpConstants c{_mm512_castsi512_pd(_mm512_load_si512(table.bits)),
                         _mm512_castsi512_pd(_mm512_load_si512(table.bits + 8)),
                         _mm512_castsi512_pd(_mm512_load_si512(table.bits + 16)),
                         _mm512_castsi512_pd(_mm512_load_si512(table.bits + 24))};
    const __m512 vm = _mm512_set1_ps(mx);
    __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
    for (int j = 0; j < n; j += 16) {
        const __mmask16 k = tail(n - j);
        const __m512 e = _mm512_maskz_mov_ps(k, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, x + j), vm), k, c));
        _mm512_mask_storeu_ps(x + j, k, e);
        s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm512_castps512_ps256(e)));
        s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(e), 1))));
    }
    *maxOut = mx;
    return _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
}

// expLanes in four lanes: the same operations, the table entry gathered.
AVX2_FN inline __m256d expLanesAvx2(__m256d xd, const ExpTable &table)
{
    const __m256d invLn2N = _mm256_set1_pd(0x1.71547652b82fep+5), shift = _mm256_set1_pd(0x1.8p+52);
    const __m256d kdShifted = _mm256_fmadd_pd(invLn2N, xd, shift);
    const __m256i ki = _mm256_castpd_si256(kdShifted);
    const __m256d kd = _mm256_sub_pd(kdShifted, shift);
    const __m256d r = _mm256_fmsub_pd(invLn2N, xd, kd);
    const __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long *>(table.bits),
                                             _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8);
    const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki, 47)));
    const __m256d z = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.c6af84b912394p-20), _mm256_set1_pd(0x1.ebfce50fac4f3p-13));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.62e42ff0c52d6p-6), _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(z, r2, y);
    return _mm256_mul_pd(y, s);
}

// expf in eight lanes, each the C library's result bit for bit (as exp16).
AVX2_FN inline __m256 exp8(__m256 x, const ExpTable &table)
{
    const __m128 el = _mm256_cvtpd_ps(expLanesAvx2(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), table));
    const __m128 eh = _mm256_cvtpd_ps(expLanesAvx2(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), table));
    __m256 e = _mm256_set_m128(eh, el);
    const __m256i magnitude = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7fffffff));
    if (const int slow = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x42afffff))))) {
        alignas(32) float xs[8], es[8];
        _mm256_store_ps(xs, x);
        _mm256_store_ps(es, e);
        for (int i = 0; i < 8; ++i)
            if (slow & (1 << i))
                es[i] = std::exp(xs[i]);
        e = _mm256_load_ps(es);
    }
    return e;
}

// firstMaxAvx512's eight at a time: the head's chunks of rows each end in one.
AVX2_FN int firstMaxAvx2(const float *y, int n)
{
    // y first: max returns its second operand where one is NaN, so NaNs are passed over.
    __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    int j = 0;
    for (; j + 8 <= n; j += 8)
        m = _mm256_max_ps(_mm256_loadu_ps(y + j), m);
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    float top = _mm_cvtss_f32(_mm_max_ss(h, _mm_movehdup_ps(h)));
    for (; j < n; ++j)
        if (y[j] > top)
            top = y[j];
    const __m256 t = _mm256_set1_ps(top);
    for (j = 0; j + 8 <= n; j += 8)
        if (const int eq = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(y + j), t, _CMP_EQ_OQ)))
            return j + __builtin_ctz(unsigned(eq));
    for (; j < n; ++j)
        if (y[j] == top)
            return j;
    return 0;
}

// ops::expShifted's max and values bit for bit, the exponentials eight at a
// time; the sum in eight double lanes, as the AVX-512 form takes it (a sum in
// order was a chain of dependent adds, a fifth of a long item's attention).
AVX2_FN double expShiftedAvx2(float *x, int n, float *maxOut)
{
    // x first: max returns its second operand where one is NaN, as the plain
    // loop's comparison keeps the max so far.
    __m256 m = _mm256_set1_ps(x[0]);
    int j = 0;
    for (; j + 8 <= n; j += 8)
        m = _mm256_max_ps(_mm256_loadu_ps(x + j), m);
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    float mx = _mm_cvtss_f32(_mm_max_ss(h, _mm_movehdup_ps(h)));
    for (; j < n; ++j)
        mx = std::max(mx, x[j]);
    const ExpTable &table = expTable();
    const __m256 vm = _mm256_set1_ps(mx);
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    for (j = 0; j + 8 <= n; j += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + j), vm), table);
        _mm256_storeu_ps(x + j, e);
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
    }
    const __m256d s = _mm256_add_pd(s0, s1);
    __m128d t = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    double sum = _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
    for (; j < n; ++j) {
        x[j] = std::exp(x[j] - mx);
        sum += x[j];
    }
    *maxOut = mx;
    return sum;
}

AVX2_FN void swigluAvx2(const float *gate, const float *up, float *out, int n)
{
    const ExpTable &table = expTable();
    const __m256 one = _mm256_set1_ps(1.f);
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 g = _mm256_loadu_ps(gate + j);
        // g / (1 + exp(-g)) * up, rounded after each operation as the plain loop is.
        const __m256 negG = _mm256_xor_ps(g, _mm256_set1_ps(-0.f));
        const __m256 y = _mm256_mul_ps(_mm256_div_ps(g, _mm256_add_ps(one, exp8(negG, table))), _mm256_loadu_ps(up + j));
        _mm256_storeu_ps(out + j, y);
    }
    if (j < n)
        ops::swiglu(gate + j, up + j, out + j, n - j);
}
#endif

} // namespace

void storeHalf(const float *x, uint16_t *out, int n)
{
#ifdef COMPUTE_X86
    if (activeIsa() != Isa::Scalar)
        return storeAvx2(x, out, n);
#endif
    storeScalar(x, out, n);
}

void loadHalf(const uint16_t *x, float *out, int n)
{
#ifdef COMPUTE_X86
    if (activeIsa() != Isa::Scalar)
        return loadAvx2(x, out, n);
#endif
    loadScalar(x, out, n);
}

void halfScores(const float *q, int group, const uint16_t *k, int n, int hd, float scale, float *s,
                const uint16_t *alongside)
{
    (void)alongside; // only the vector forms ask for rows ahead
    int g = 0;
#ifdef COMPUTE_X86
    if (activeIsa() == Isa::Avx512 && hd == 128)
        for (; g + 2 <= group; g += 2)
            scoresPairAvx512(q + size_t(g) * hd, k, n, scale, s + size_t(g) * n, g == 0 ? alongside : nullptr);
    if (activeIsa() == Isa::Avx2 && hd % 16 == 0)
        for (; g + 2 <= group; g += 2)
            scoresPairAvx2(q + size_t(g) * hd, k, n, hd, scale, s + size_t(g) * n, g == 0 ? alongside : nullptr);
#endif
    for (; g < group; ++g) {
        const float *qg = q + size_t(g) * hd;
        float *sg = s + size_t(g) * n;
#ifdef COMPUTE_X86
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
#ifdef COMPUTE_X86
    if (activeIsa() == Isa::Avx512 && hd == 128)
        for (; g + 2 <= group; g += 2)
            weightedSumPairAvx512(p + size_t(g) * n, v, n, o + g * ldo, o + (g + 1) * ldo);
    if (activeIsa() == Isa::Avx2 && hd % 8 == 0)
        for (; g + 2 <= group; g += 2)
            weightedSumPairAvx2(p + size_t(g) * n, v, n, hd, o + g * ldo, o + (g + 1) * ldo);
#endif
    for (; g < group; ++g) {
        const float *pg = p + size_t(g) * n;
        float *og = o + g * ldo;
#ifdef COMPUTE_X86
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

double expShifted(float *x, int n, float *max)
{
#ifdef COMPUTE_X86
    if (activeIsa() == Isa::Avx512 && n > 0)
        return expShiftedAvx512(x, n, max);
    if (activeIsa() == Isa::Avx2 && n > 0)
        return expShiftedAvx2(x, n, max);
#endif
    return ops::expShifted(x, n, max);
}

int firstMaxIndex(const float *y, int n)
{
    if (n <= 0 || std::isnan(y[0]))
        return 0;
#ifdef COMPUTE_X86
    if (activeIsa() == Isa::Avx512)
        return firstMaxAvx512(y, n);
    if (activeIsa() == Isa::Avx2)
        return firstMaxAvx2(y, n);
#endif
    int b = 0;
    for (int i = 1; i < n; ++i)
        if (y[i] > y[b])
            b = i;
    return b;
}

void swiglu(const float *gate, const float *up, float *out, int n)
{
#ifdef COMPUTE_X86
    if (activeIsa() == Isa::Avx512)
        return swigluAvx512(gate, up, out, n);
    if (activeIsa() == Isa::Avx2)
        return swigluAvx2(gate, up, out, n);
#endif
    ops::swiglu(gate, up, out, n);
}

} // namespace brintovale::qwen3::kernels
