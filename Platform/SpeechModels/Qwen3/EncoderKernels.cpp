// Compiled with -O3; the AVX-512 and AVX2 functions carry target attributes and
// run only behind the instruction-set checks of the public functions.
#include "Platform/SpeechModels/Qwen3/EncoderKernels.h"

#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"

#include "Platform/SpeechModels/Compute/ThreadScratch.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/SpeechModels/Compute/X86Intrinsics.h"
#ifdef COMPUTE_X86
#include "Platform/SpeechModels/Qwen3/Avx2Math.h"
#include "Platform/SpeechModels/Qwen3/Avx512Math.h"
#endif

namespace brintovale::qwen3::encoder {

#ifdef COMPUTE_X86
// A target attribute lets these functions use AVX-512 while the rest of the file needs no such
// build flag. The helpers carry the same attribute because GCC inlines a function only into
// callers whose target covers its own. A call on a CPU lacking one of the listed features would be
// an illegal instruction.
#define ENC_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

using avx512::tailMask;

namespace {

// Rounded in AVX-512F, so every AVX-512 CPU runs these (one store per 16 values).
ENC_FN inline void storeBf16(uint16_t *dst, __mmask16 mask, __m512 v)
{
    // The masked store leaves the elements outside mask untouched, so a row whose length is not a
    // multiple of 16 never spills into its neighbour.
    _mm256_mask_storeu_epi16(dst, mask, avx512::toBf16x16(v));
}

// One set of buffers per thread, so concurrent calls on different threads do not share scratch.
// The attention functions hold slot 0 (transposed keys) and slot 1 (scores) at the same time, so
// the slots must stay distinct. They write each element before reading it and do not count on what
// a previous call left there.
std::vector<float> &encoderKernelsScratch(int slot, size_t n)
{
    thread_local compute::ThreadScratch buffers;
    return buffers.get(slot, n);
}

// The keys as hd rows of wp columns, zero past the window's rows: the score
// product then reads whole vectors.
inline void transposeKeys(const float *k, int ld, int rows, int hd, int wp, float *kt)
{
    // Element d of key j moves from k[j * ld + d] to kt[d * wp + j]. One vector load then fetches
    // the same dimension of 16 (or 8) consecutive keys, which is what a broadcast query element is
    // multiplied with.
    for (int d = 0; d < hd; ++d) {
        float *dst = kt + size_t(d) * wp;
        for (int j = 0; j < rows; ++j)
            dst[j] = k[int64_t(j) * ld + d];
        // The padding must be written because the scratch buffer is reused. It makes the scores of
        // columns rows..wp-1 zero, and the softmax must still mask them out.
        std::fill(dst + rows, dst + wp, 0.f);
    }
}

// The 3x3 inputs of output (ho, wo) of the stride-2 first convolution, zero
// outside the valid width and the rows.
inline void firstConvWindow(const float *in, int64_t ldin, int H, int validW, int ho, int wo, float v[9])
{
    for (int kh = 0; kh < 3; ++kh)
        for (int kw = 0; kw < 3; ++kw) {
            // Stride 2 with one cell of padding: output 0 reads inputs -1, 0, 1 and output 2 reads
            // 3, 4, 5. With validW = 5, input 5 is outside and counts as zero, even if the buffer
            // holds data there.
            const int hi = 2 * ho - 1 + kh, wi = 2 * wo - 1 + kw;
            v[kh * 3 + kw] = hi >= 0 && hi < H && wi >= 0 && wi < validW ? in[int64_t(hi) * ldin + wi] : 0.f;
        }
}

// Four output pixels at a time, their 9 taps unrolled: each output's sum (the
// bias, then the taps in order) and its GELU are as one at a time, but with one
// sum and one GELU at a time each waited on the last (their latency, not the
// FMA pipes, set the pace), and the pixels share the taps' loads. One pixel
// took 1.6-1.7 ns an output on AVX-512 and 3.2-3.7 on AVX2 (one Zen 4 core),
// two 1.4-1.5 and 2.2-2.5, four 1.2-1.35 and 1.9-2.4.
template <int NP>
ENC_FN inline void firstConvPixelsAvx512(const float (*v)[9], const float *taps, const float *bias, int C,
                                         uint16_t *const *o)
{
    // The channels are the vector dimension: tap t has its C weights in a row at taps + t * C, and
    // each pixel's C outputs are contiguous at o[p]. For C = 40 the blocks hold 16, 16 and 8
    // channels, the last one through a mask that guards both loads and stores.
    for (int c = 0; c < C; c += 16) {
        const __mmask16 m = tailMask(C - c);
        __m512 acc[NP];
        const __m512 b = _mm512_maskz_loadu_ps(m, bias + c);
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p)
            acc[p] = b;
#pragma GCC unroll 9
        for (int t = 0; t < 9; ++t) {
            const __m512 w = _mm512_maskz_loadu_ps(m, taps + int64_t(t) * C + c);
#pragma GCC unroll 4
            for (int p = 0; p < NP; ++p)
                acc[p] = _mm512_fmadd_ps(_mm512_set1_ps(v[p][t]), w, acc[p]);
        }
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p)
            storeBf16(o[p] + c, m, avx512::gelu(acc[p]));
    }
}

// Computes one output row: gathers the 3x3 window of each pixel, then lets the pixel kernel
// produce all C channels of it. Pixels lie outStride elements apart in out.
ENC_FN void firstConvRowAvx512(const float *in, int64_t ldin, int H, int W, int validW, int ho, const float *taps,
                              const float *bias, int C, uint16_t *out, int64_t outStride)
{
    // The width comes from W and not from validW, so pixels past the valid part are written too;
    // their windows are all zero and they come out as the GELU of the bias. W = 10 gives 5 pixels:
    // one group of four and one single.
    const int Wo = (W + 1) / 2;
    int wo = 0;
    for (; wo + 4 <= Wo; wo += 4) {
        float v[4][9];
        uint16_t *o[4];
        for (int p = 0; p < 4; ++p) {
            firstConvWindow(in, ldin, H, validW, ho, wo + p, v[p]);
            o[p] = out + int64_t(wo + p) * outStride;
        }
        firstConvPixelsAvx512<4>(v, taps, bias, C, o);
    }
    // The 0 to 3 pixels left over go through the same kernel with NP = 1, which does the same sums
    // in the same order, so a pixel's value does not depend on the group it fell in.
    for (; wo < Wo; ++wo) {
        float v[1][9];
        firstConvWindow(in, ldin, H, validW, ho, wo, v[0]);
        uint16_t *const o[1] = {out + int64_t(wo) * outStride};
        firstConvPixelsAvx512<1>(v, taps, bias, C, o);
    }
}

// Second half of the layer norm for bf16 output: (x - mean) * inv * g + b, with mean and inv
// already worked out by the caller for this row. Lanes past cols are computed from zeros but never
// stored.
ENC_FN void layerNormBf16Row(const float *x, float mean, float inv, const float *g, const float *b, int cols,
                                  uint16_t *o)
{
    const __m512 mu = _mm512_set1_ps(mean), s = _mm512_set1_ps(inv);
    for (int i = 0; i < cols; i += 16) {
        const __mmask16 m = tailMask(cols - i);
        const __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), mu), s);
        storeBf16(o + i, m, _mm512_fmadd_ps(v, _mm512_maskz_loadu_ps(m, g + i), _mm512_maskz_loadu_ps(m, b + i)));
    }
}

// Normalises each row on its own in three passes: the mean, the variance around that mean, then
// the scaled and shifted output. The variance is divided by cols, not cols - 1. When outB is
// given, the result goes there as bf16 and outF is not touched.
ENC_FN void layerNormAvx512(const float *x, int rows, int cols, const float *gamma, const float *beta, float eps,
                      float *outF, uint16_t *outB)
{
    for (int r = 0; r < rows; ++r) {
        const float *v = x + int64_t(r) * cols;
        __m512 s = _mm512_setzero_ps();
        for (int i = 0; i < cols; i += 16)
            s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(tailMask(cols - i), v + i));
        const float mean = _mm512_reduce_add_ps(s) / float(cols);
        const __m512 mu = _mm512_set1_ps(mean);
        __m512 ss = _mm512_setzero_ps();
        for (int i = 0; i < cols; i += 16) {
            const __mmask16 m = tailMask(cols - i);
            // The subtraction needs the mask as well as the load. Zeroed lanes would otherwise
            // become -mean and add mean² each to the variance: with cols = 20 the second block has
            // 4 real lanes and 12 that must stay zero.
            const __m512 d = _mm512_maskz_sub_ps(m, _mm512_maskz_loadu_ps(m, v + i), mu);
            ss = _mm512_fmadd_ps(d, d, ss);
        }
        // eps sits inside the root, so with a positive eps a row of equal values does not divide
        // by zero; its differences are 0 and the output is beta.
        const float inv = 1.0f / std::sqrt(_mm512_reduce_add_ps(ss) / float(cols) + eps);
        if (outB) {
            layerNormBf16Row(v, mean, inv, gamma, beta, cols, outB + int64_t(r) * cols);
            continue;
        }
        float *o = outF + int64_t(r) * cols;
        const __m512 sc = _mm512_set1_ps(inv);
        for (int i = 0; i < cols; i += 16) {
            const __mmask16 m = tailMask(cols - i);
            const __m512 d = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, v + i), mu), sc);
            _mm512_mask_storeu_ps(o + i, m,
                                  _mm512_fmadd_ps(d, _mm512_maskz_loadu_ps(m, gamma + i), _mm512_maskz_loadu_ps(m, beta + i)));
        }
    }
}

// Scores as a small product Q·Kᵀ over a transposed copy of the keys, a
// vectorised softmax, then P·V, each in 4-row register tiles.
ENC_FN void windowAttentionAvx512(const float *q, const float *k, const float *v, int ld, int rows, int hd, float scale,
                            float *out, int ldo, int i0, int i1)
{
    // For rows = 100 this is 128, two tiles. Both kt and sc use wp as their row stride, so whole
    // vectors can be loaded and stored at the end of a row without reaching the next one.
    const int wp = (rows + 63) / 64 * 64; // score columns, a multiple of the 4-vector tile
    auto &kt = encoderKernelsScratch(0, size_t(hd) * wp);
    // Only queries i0 to i1 - 1 are computed, but against all rows keys. Scores are indexed from 0
    // within this range, while q and out are indexed by the absolute row, so calls with disjoint
    // ranges write disjoint rows of out.
    const int nq = i1 - i0;
    auto &sc = encoderKernelsScratch(1, size_t(nq) * wp);
    transposeKeys(k, ld, rows, hd, wp, kt.data());
    const __m512 vscale = _mm512_set1_ps(scale);
    for (int b0 = 0; b0 < nq; b0 += 4) {
        const float *qr[4];
        #pragma GCC unroll 4
        // A last tile with fewer than four queries repeats the final one to keep the tile's shape
        // fixed. With nq = 6 the second tile reads rows 4, 5, 5, 5, and the store loop below keeps
        // the first two.
        for (int ii = 0; ii < 4; ++ii)
            qr[ii] = q + int64_t(i0 + std::min(b0 + ii, nq - 1)) * ld;
        for (int j0 = 0; j0 < wp; j0 += 64) {
            __m512 acc[4][4];
            #pragma GCC unroll 4
            for (int ii = 0; ii < 4; ++ii)
                #pragma GCC unroll 4
                for (int jj = 0; jj < 4; ++jj)
                    acc[ii][jj] = _mm512_setzero_ps();
            // Each acc[ii][jj] gathers the dot products of one query with 16 keys, one dimension
            // per step. The 16 sums stay in registers until all hd dimensions are added.
            for (int d = 0; d < hd; ++d) {
                const float *kr = kt.data() + size_t(d) * wp + j0;
                __m512 kv[4];
                #pragma GCC unroll 4
                for (int jj = 0; jj < 4; ++jj)
                    kv[jj] = _mm512_loadu_ps(kr + 16 * jj);
                #pragma GCC unroll 4
                for (int ii = 0; ii < 4; ++ii) {
                    const __m512 qb = _mm512_set1_ps(qr[ii][d]);
                    #pragma GCC unroll 4
                    for (int jj = 0; jj < 4; ++jj)
                        acc[ii][jj] = _mm512_fmadd_ps(qb, kv[jj], acc[ii][jj]);
                }
            }
            for (int ii = 0; ii < 4 && b0 + ii < nq; ++ii)
                #pragma GCC unroll 4
                for (int jj = 0; jj < 4; ++jj)
                    _mm512_storeu_ps(sc.data() + size_t(b0 + ii) * wp + j0 + 16 * jj, _mm512_mul_ps(acc[ii][jj], vscale));
        }
    }
    // Softmax of each score row in place. The row's maximum is subtracted first, so the exponents
    // are at most zero and the exponential cannot overflow.
    for (int i = 0; i < nq; ++i) {
        float *s = sc.data() + size_t(i) * wp;
        // The padding columns hold score 0, which could exceed every real score when those are
        // negative. Masked lanes therefore take -infinity, which never wins the maximum.
        __m512 mx = _mm512_set1_ps(-INFINITY);
        for (int j = 0; j < rows; j += 16)
            mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(_mm512_set1_ps(-INFINITY), tailMask(rows - j), s + j));
        const __m512 vmax = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
        __m512 sum = _mm512_setzero_ps();
        for (int j = 0; j < rows; j += 16) {
            const __mmask16 m = tailMask(rows - j);
            // Loading a full vector is fine because the row is padded to wp, but the padding's
            // exponentials must be cleared or they would be added to the sum and shrink the real
            // weights.
            const __m512 e = _mm512_maskz_mov_ps(m, avx512::expNegative(_mm512_sub_ps(_mm512_loadu_ps(s + j), vmax)));
            _mm512_storeu_ps(s + j, e);
            sum = _mm512_add_ps(sum, e);
        }
        const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
        for (int j = 0; j < rows; j += 16)
            _mm512_storeu_ps(s + j, _mm512_mul_ps(_mm512_loadu_ps(s + j), inv));
    }
    // Weighted sum of the value rows: output row i is the sum over j of P[i][j] * V[j]. The loop
    // over j stops at rows, so v is not read past the window, unlike the padded score columns.
    for (int b0 = 0; b0 < nq; b0 += 4) {
        const float *pr[4];
        #pragma GCC unroll 4
        for (int ii = 0; ii < 4; ++ii)
            pr[ii] = sc.data() + size_t(std::min(b0 + ii, nq - 1)) * wp;
        for (int d0 = 0; d0 < hd; d0 += 64) {
            __mmask16 dm[4];
            #pragma GCC unroll 4
            // One mask for each of the tile's four vectors. With hd = 72 the second tile starts at
            // 64: its first vector covers 8 columns and the other three get an empty mask, since
            // the count would be zero or negative. Masked-out lanes are neither read nor written,
            // so the pointers may run past the row.
            for (int dd = 0; dd < 4; ++dd)
                dm[dd] = d0 + 16 * dd < hd ? tailMask(hd - d0 - 16 * dd) : __mmask16(0);
            __m512 acc[4][4];
            #pragma GCC unroll 4
            for (int ii = 0; ii < 4; ++ii)
                #pragma GCC unroll 4
                for (int dd = 0; dd < 4; ++dd)
                    acc[ii][dd] = _mm512_setzero_ps();
            for (int j = 0; j < rows; ++j) {
                const float *vr = v + int64_t(j) * ld + d0;
                __m512 vv[4];
                #pragma GCC unroll 4
                for (int dd = 0; dd < 4; ++dd)
                    vv[dd] = _mm512_maskz_loadu_ps(dm[dd], vr + 16 * dd);
                #pragma GCC unroll 4
                for (int ii = 0; ii < 4; ++ii) {
                    const __m512 pb = _mm512_set1_ps(pr[ii][j]);
                    #pragma GCC unroll 4
                    for (int dd = 0; dd < 4; ++dd)
                        acc[ii][dd] = _mm512_fmadd_ps(pb, vv[dd], acc[ii][dd]);
                }
            }
            for (int ii = 0; ii < 4 && b0 + ii < nq; ++ii)
                #pragma GCC unroll 4
                for (int dd = 0; dd < 4; ++dd)
                    _mm512_mask_storeu_ps(out + int64_t(i0 + b0 + ii) * ldo + d0 + 16 * dd, dm[dd], acc[ii][dd]);
        }
    }
}

// Adds a to y in place. The last block is masked in loads and store alike, so nothing past n is
// touched, and n <= 0 does nothing.
ENC_FN void addAvx512(float *y, const float *a, int64_t n)
{
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = tailMask(n - i);
        _mm512_mask_storeu_ps(y + i, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, y + i), _mm512_maskz_loadu_ps(m, a + i)));
    }
}

// Needs just AVX2 and FMA, so the functions below can also serve on AVX-512 machines, as the
// attention does for bf16 output.
#define AVX2_ENC_FN __attribute__((target("avx2,fma")))

// The first n (<= 16) results of v[0], v[1] as bf16 at o.
AVX2_ENC_FN inline void storeBf16Avx2(uint16_t *o, int n, __m256 lo, __m256 hi)
{
    // Here n is what is left of the row and may exceed 16; anything from 16 up stores a full
    // vector. AVX2 has no masked store for 16-bit elements, so a shorter tail goes through a stack
    // buffer and copies n * 2 bytes.
    const __m256i h = avx2::toBf16x16(lo, hi);
    if (n >= 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), h);
        return;
    }
    alignas(32) uint16_t tmp[16];
    _mm256_store_si256(reinterpret_cast<__m256i *>(tmp), h);
    std::memcpy(o, tmp, size_t(n) * 2);
}

// Loads 8 floats, or the first left of them with zeros in the other lanes, without reading past
// the end. Callers check that something is left before asking for the second half of a 16-wide
// block.
AVX2_ENC_FN inline __m256 load8(const float *p, int left)
{
    return left >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, avx2::tailMask(left));
}

AVX2_ENC_FN inline void store8(float *p, int left, __m256 v)
{
    if (left >= 8)
        _mm256_storeu_ps(p, v);
    else
        _mm256_maskstore_ps(p, avx2::tailMask(left), v);
}

// The taps in the order of the AVX-512 form: bias, then kh * 3 + kw.
// As the AVX-512 form: four pixels at a time, the taps unrolled, the same sums.
template <int NP>
AVX2_ENC_FN inline void firstConvPixelsAvx2(const float (*v)[9], const float *taps, const float *bias, int C,
                                            uint16_t *const *o)
{
    // Blocks of 16 channels as two 8-wide halves, because one bf16 store takes 16 values. With C =
    // 20 the second block has left = 4: the low half loads 4 weights, the high half is zero, and
    // the store writes 4 outputs.
    for (int c = 0; c < C; c += 16) {
        const int left = C - c;
        __m256 acc[NP][2];
        const __m256 b0 = load8(bias + c, left), b1 = left > 8 ? load8(bias + c + 8, left - 8) : _mm256_setzero_ps();
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) {
            acc[p][0] = b0;
            acc[p][1] = b1;
        }
#pragma GCC unroll 9
        for (int t = 0; t < 9; ++t) {
            const float *w = taps + int64_t(t) * C + c;
            const __m256 w0 = load8(w, left), w1 = left > 8 ? load8(w + 8, left - 8) : _mm256_setzero_ps();
#pragma GCC unroll 4
            for (int p = 0; p < NP; ++p) {
                const __m256 x = _mm256_set1_ps(v[p][t]);
                acc[p][0] = _mm256_fmadd_ps(x, w0, acc[p][0]);
                acc[p][1] = _mm256_fmadd_ps(x, w1, acc[p][1]);
            }
        }
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p)
            storeBf16Avx2(o[p] + c, left, avx2::gelu(acc[p][0]), avx2::gelu(acc[p][1]));
    }
}

AVX2_ENC_FN void firstConvRowAvx2(const float *in, int64_t ldin, int H, int W, int validW, int ho, const float *taps,
                                  const float *bias, int C, uint16_t *out, int64_t outStride)
{
    const int Wo = (W + 1) / 2;
    int wo = 0;
    for (; wo + 4 <= Wo; wo += 4) {
        float v[4][9];
        uint16_t *o[4];
        for (int p = 0; p < 4; ++p) {
            firstConvWindow(in, ldin, H, validW, ho, wo + p, v[p]);
            o[p] = out + int64_t(wo + p) * outStride;
        }
        firstConvPixelsAvx2<4>(v, taps, bias, C, o);
    }
    for (; wo < Wo; ++wo) {
        float v[1][9];
        firstConvWindow(in, ldin, H, validW, ho, wo, v[0]);
        uint16_t *const o[1] = {out + int64_t(wo) * outStride};
        firstConvPixelsAvx2<1>(v, taps, bias, C, o);
    }
}

// Normalises the 8 values from index i: (v - mu) * sc * gamma + beta. Past left the inputs are
// zero and the results carry no meaning, so the caller must store only left of them.
AVX2_ENC_FN inline __m256 normedAvx2(const float *v, int i, int left, __m256 mu, __m256 sc, const float *gamma,
                                     const float *beta)
{
    const __m256 d = _mm256_mul_ps(_mm256_sub_ps(load8(v + i, left), mu), sc);
    return _mm256_fmadd_ps(d, load8(gamma + i, left), load8(beta + i, left));
}

// Same passes and same choice of output as the AVX-512 form, with 8 values per step. The sums are
// grouped in other lanes, so the last bits can differ between the two.
AVX2_ENC_FN void layerNormAvx2(const float *x, int rows, int cols, const float *gamma, const float *beta, float eps,
                               float *outF, uint16_t *outB)
{
    for (int r = 0; r < rows; ++r) {
        const float *v = x + int64_t(r) * cols;
        __m256 s = _mm256_setzero_ps();
        for (int i = 0; i < cols; i += 8)
            s = _mm256_add_ps(s, load8(v + i, cols - i));
        const float mean = avx2::hsum(s) / float(cols);
        const __m256 mu = _mm256_set1_ps(mean);
        __m256 ss = _mm256_setzero_ps();
        for (int i = 0; i < cols; i += 8) {
            const int left = cols - i;
            __m256 d = _mm256_sub_ps(load8(v + i, left), mu);
            // The load zeroes the missing lanes, but subtracting the mean turns them into -mean.
            // They are cleared again so that they add nothing to the variance.
            if (left < 8)
                d = _mm256_and_ps(d, _mm256_castsi256_ps(avx2::tailMask(left)));
            ss = _mm256_fmadd_ps(d, d, ss);
        }
        const __m256 sc = _mm256_set1_ps(1.0f / std::sqrt(avx2::hsum(ss) / float(cols) + eps));
        if (outB) {
            uint16_t *o = outB + int64_t(r) * cols;
            // Steps by 16 to fill a bf16 store. For cols = 24 the step at i = 16 has just 8 values
            // left, so the upper half is a zero vector that the store drops.
            for (int i = 0; i < cols; i += 16)
                storeBf16Avx2(o + i, cols - i, normedAvx2(v, i, cols - i, mu, sc, gamma, beta),
                              i + 8 < cols ? normedAvx2(v, i + 8, cols - i - 8, mu, sc, gamma, beta)
                                           : _mm256_setzero_ps());
            continue;
        }
        float *o = outF + int64_t(r) * cols;
        for (int i = 0; i < cols; i += 8)
            store8(o + i, cols - i, normedAvx2(v, i, cols - i, mu, sc, gamma, beta));
    }
}

// Scores as a small product Q·Kᵀ over a transposed copy of the keys, a
// vectorised softmax, then P·V, in 6-row by 16-column register tiles: twelve
// sums in flight, as the two FMA pipes' latency needs (with four rows the
// eight sums left them waiting). Each output's sum runs in the same order
// whatever the tile's rows, so the results are those of any tile.
constexpr int kAttRows = 6;
AVX2_ENC_FN void windowAttentionAvx2(const float *q, const float *k, const float *v, int ld, int rows, int hd,
                                     float scale, float *out, uint16_t *outB, int ldo, int i0, int i1)
{
    // Padded to the 16-column tile: rows = 20 gives 32. The stride differs from the AVX-512
    // form's, but both fill the scratch anew in each call.
    const int wp = (rows + 15) / 16 * 16;
    auto &kt = encoderKernelsScratch(0, size_t(hd) * wp);
    const int nq = i1 - i0;
    auto &sc = encoderKernelsScratch(1, size_t(nq) * wp);
    transposeKeys(k, ld, rows, hd, wp, kt.data());
    const __m256 vscale = _mm256_set1_ps(scale);
    for (int b0 = 0; b0 < nq; b0 += kAttRows) {
        const float *qr[kAttRows];
        // Missing queries of the last tile repeat the final one: with nq = 8 the second tile reads
        // rows 6, 7, 7, 7, 7, 7 and stores two.
        for (int ii = 0; ii < kAttRows; ++ii)
            qr[ii] = q + int64_t(i0 + std::min(b0 + ii, nq - 1)) * ld;
        for (int j0 = 0; j0 < wp; j0 += 16) {
            __m256 acc[kAttRows][2];
#pragma GCC unroll 6
            for (int ii = 0; ii < kAttRows; ++ii)
                acc[ii][0] = acc[ii][1] = _mm256_setzero_ps();
            for (int d = 0; d < hd; ++d) {
                const float *kr = kt.data() + size_t(d) * wp + j0;
                const __m256 k0 = _mm256_loadu_ps(kr), k1 = _mm256_loadu_ps(kr + 8);
#pragma GCC unroll 6
                for (int ii = 0; ii < kAttRows; ++ii) {
                    const __m256 qb = _mm256_broadcast_ss(qr[ii] + d);
                    acc[ii][0] = _mm256_fmadd_ps(qb, k0, acc[ii][0]);
                    acc[ii][1] = _mm256_fmadd_ps(qb, k1, acc[ii][1]);
                }
            }
            // Unrolled with fixed indices, so that the sums stay in registers.
#pragma GCC unroll 6
            for (int ii = 0; ii < kAttRows; ++ii) {
                // Stops at the first repeated row, since sc has just nq rows and the next store
                // would run past them.
                if (b0 + ii >= nq)
                    break;
                float *s = sc.data() + size_t(b0 + ii) * wp + j0;
                _mm256_storeu_ps(s, _mm256_mul_ps(acc[ii][0], vscale));
                _mm256_storeu_ps(s + 8, _mm256_mul_ps(acc[ii][1], vscale));
            }
        }
    }
    for (int i = 0; i < nq; ++i) {
        float *s = sc.data() + size_t(i) * wp;
        __m256 mx = _mm256_set1_ps(-INFINITY);
        for (int j = 0; j < rows; j += 8) {
            __m256 x = _mm256_loadu_ps(s + j);
            // Replaces the padding's zero scores by -infinity, as a zero would beat real scores
            // that are all negative.
            if (rows - j < 8)
                x = _mm256_blendv_ps(_mm256_set1_ps(-INFINITY), x, _mm256_castsi256_ps(avx2::tailMask(rows - j)));
            mx = _mm256_max_ps(mx, x);
        }
        const __m256 vmax = _mm256_set1_ps(avx2::hmax(mx));
        __m256 sum = _mm256_setzero_ps();
        for (int j = 0; j < rows; j += 8) {
            __m256 e = avx2::expNegative(_mm256_sub_ps(_mm256_loadu_ps(s + j), vmax));
            // Clears the padding's exponentials before they are stored and summed, so the weights
            // of the real keys alone add up to 1.
            if (rows - j < 8)
                e = _mm256_and_ps(e, _mm256_castsi256_ps(avx2::tailMask(rows - j)));
            _mm256_storeu_ps(s + j, e);
            sum = _mm256_add_ps(sum, e);
        }
        const __m256 inv = _mm256_set1_ps(1.0f / avx2::hsum(sum));
        for (int j = 0; j < rows; j += 8)
            _mm256_storeu_ps(s + j, _mm256_mul_ps(_mm256_loadu_ps(s + j), inv));
    }
    for (int b0 = 0; b0 < nq; b0 += kAttRows) {
        const float *pr[kAttRows];
        for (int ii = 0; ii < kAttRows; ++ii)
            pr[ii] = sc.data() + size_t(std::min(b0 + ii, nq - 1)) * wp;
        for (int d0 = 0; d0 < hd; d0 += 16) {
            const int left = hd - d0;
            __m256 acc[kAttRows][2];
#pragma GCC unroll 6
            for (int ii = 0; ii < kAttRows; ++ii)
                acc[ii][0] = acc[ii][1] = _mm256_setzero_ps();
            // The same tile shape as for the scores, now with the weights broadcast and the value
            // rows as vectors. The value rows are not padded to 16 columns, so the loads are cut
            // to left.
            for (int j = 0; j < rows; ++j) {
                const float *vr = v + int64_t(j) * ld + d0;
                const __m256 v0 = load8(vr, left);
                const __m256 v1 = left > 8 ? load8(vr + 8, left - 8) : _mm256_setzero_ps();
#pragma GCC unroll 6
                for (int ii = 0; ii < kAttRows; ++ii) {
                    const __m256 pb = _mm256_broadcast_ss(pr[ii] + j);
                    acc[ii][0] = _mm256_fmadd_ps(pb, v0, acc[ii][0]);
                    acc[ii][1] = _mm256_fmadd_ps(pb, v1, acc[ii][1]);
                }
            }
#pragma GCC unroll 6
            for (int ii = 0; ii < kAttRows; ++ii) {
                if (b0 + ii >= nq)
                    break;
                // The absolute row index, in elements of ldo; the same offset serves both outputs.
                // When outB is given, out is not written.
                const int64_t at = int64_t(i0 + b0 + ii) * ldo + d0;
                if (outB) {
                    storeBf16Avx2(outB + at, left, acc[ii][0], acc[ii][1]);
                    continue;
                }
                store8(out + at, left, acc[ii][0]);
                // The upper half has columns of its own only when more than 8 remain; otherwise
                // the store would fall outside the row.
                if (left > 8)
                    store8(out + at + 8, left - 8, acc[ii][1]);
            }
        }
    }
}

// Whole vectors first, then up to 7 elements one at a time, so nothing past n is read or written.
AVX2_ENC_FN void addAvx2(float *y, const float *a, int64_t n)
{
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), _mm256_loadu_ps(a + i)));
    for (; i < n; ++i)
        y[i] += a[i];
}

} // namespace
#endif // COMPUTE_X86

namespace {

// These test for exactly one active level, so onAvx2 is false while AVX-512 is active. Code that
// may run on either must ask for both.
bool onAvx512() { return compute::activeIsa() == compute::Isa::Avx512; }
bool onAvx2() { return compute::activeIsa() == compute::Isa::Avx2; }

// Goes to bf16 and back, so the returned float holds a value that bf16 represents exactly. The
// portable loops then take its upper 16 bits as the result.
float roundToBf16(float f)
{
    uint16_t h;
    kernels::toBf16(&f, &h, 1);
    float g;
    kernels::fromBf16(&h, &g, 1);
    return g;
}

} // namespace

// Chooses the instruction set for one output row. Only the packed forms write out; with the Fp32
// dot active the call leaves it as it was.
void firstConvRow(const float *in, int64_t ldin, int H, int W, int validW, int ho, const float *taps,
                  const float *bias, int C, uint16_t *out, int64_t outStride)
{
#ifdef COMPUTE_X86
    // Every packed form belongs to one instruction set.
    const bool packed = kernels::activeFloatDot() != kernels::FloatDot::Fp32;
    if (packed && onAvx512()) {
        firstConvRowAvx512(in, ldin, H, W, validW, ho, taps, bias, C, out, outStride);
        return;
    }
    if (packed) {
        firstConvRowAvx2(in, ldin, H, W, validW, ho, taps, bias, C, out, outStride);
        return;
    }
#endif
    (void)in, (void)ldin, (void)H, (void)W, (void)validW, (void)ho, (void)taps, (void)bias, (void)C, (void)out,
        (void)outStride;
}

// The portable loop sums in double, while the vector forms sum in float, so their results may
// differ in the last bits. If outB is set it alone is written; otherwise outF must be valid.
void layerNorm(const float *x, int rows, int cols, const float *gamma, const float *beta, float eps, float *outF,
               uint16_t *outB)
{
#ifdef COMPUTE_X86
    if (onAvx512()) {
        layerNormAvx512(x, rows, cols, gamma, beta, eps, outF, outB);
        return;
    }
    if (onAvx2()) {
        layerNormAvx2(x, rows, cols, gamma, beta, eps, outF, outB);
        return;
    }
#endif
    for (int r = 0; r < rows; ++r) {
        const float *v = x + int64_t(r) * cols;
        double s = 0, ss = 0;
        for (int i = 0; i < cols; ++i)
            s += v[i];
        const double mean = s / cols;
        for (int i = 0; i < cols; ++i)
            ss += (v[i] - mean) * (v[i] - mean);
        const float inv = float(1.0 / std::sqrt(ss / cols + eps));
        for (int i = 0; i < cols; ++i) {
            const float y = (v[i] - float(mean)) * inv * gamma[i] + beta[i];
            if (outB) {
                uint32_t u;
                const float b = roundToBf16(y);
                // A bf16 is the upper half of a float's bits. After the rounding above the lower
                // 16 are zero, so the shift loses nothing: 1.0 is 0x3F800000 and gives 0x3F80.
                std::memcpy(&u, &b, 4);
                outB[int64_t(r) * cols + i] = uint16_t(u >> 16);
            } else {
                outF[int64_t(r) * cols + i] = y;
            }
        }
    }
}

// Computes rows i0 to i1 - 1 of softmax(scale * Q·Kᵀ)·V for one window of rows keys. q, k and v
// share the stride ld; the output has its own, ldo, and goes to outB as bf16 if that is set, else
// to out.
void windowAttention(const float *q, const float *k, const float *v, int ld, int rows, int hd, float scale,
                     float *out, int ldo, int i0, int i1, uint16_t *outB)
{
#ifdef COMPUTE_X86
    // The AVX-512 form has no bf16 output, so a call with outB falls through to the AVX2 form even
    // when AVX-512 is active.
    if (onAvx512() && !outB) {
        windowAttentionAvx512(q, k, v, ld, rows, hd, scale, out, ldo, i0, i1);
        return;
    }
    if (onAvx2() || onAvx512()) {
        windowAttentionAvx2(q, k, v, ld, rows, hd, scale, out, outB, ldo, i0, i1);
        return;
    }
#endif
    // The clamp keeps a negative count from turning into a huge size_t.
    std::vector<float> p(size_t(std::max(rows, 0)));
    std::vector<float> o(size_t(std::max(hd, 0)));
    for (int i = i0; i < i1; ++i) {
        float mx = -INFINITY;
        for (int j = 0; j < rows; ++j) {
            float s = 0;
            for (int d = 0; d < hd; ++d)
                s += q[int64_t(i) * ld + d] * k[int64_t(j) * ld + d];
            p[size_t(j)] = s * scale;
            // The maximum is needed before any exponential. Scores 100 and 98 become exp(0) = 1
            // and exp(-2) = 0.135, giving weights 0.88 and 0.12, whereas exp(100) would overflow a
            // float.
            mx = std::max(mx, p[size_t(j)]);
        }
        float sum = 0;
        for (int j = 0; j < rows; ++j)
            sum += p[size_t(j)] = std::exp(p[size_t(j)] - mx);
        // The row is gathered in o and written out afterwards, since bf16 output must be rounded
        // once from the full sum. With rows = 0 it stays zero and the division by sum is never
        // reached.
        std::fill(o.begin(), o.end(), 0.f);
        for (int j = 0; j < rows; ++j)
            for (int d = 0; d < hd; ++d)
                o[size_t(d)] += p[size_t(j)] / sum * v[int64_t(j) * ld + d];
        for (int d = 0; d < hd; ++d) {
            if (outB) {
                uint32_t u;
                const float b = roundToBf16(o[size_t(d)]);
                std::memcpy(&u, &b, 4);
                outB[int64_t(i) * ldo + d] = uint16_t(u >> 16);
            } else {
                out[int64_t(i) * ldo + d] = o[size_t(d)];
            }
        }
    }
}

// Adds a to y element by element, in place. Each element is a single addition, so all three forms
// agree, and n <= 0 leaves y unchanged.
void add(float *y, const float *a, int64_t n)
{
#ifdef COMPUTE_X86
    if (onAvx512()) {
        addAvx512(y, a, n);
        return;
    }
    if (onAvx2()) {
        addAvx2(y, a, n);
        return;
    }
#endif
    for (int64_t i = 0; i < n; ++i)
        y[i] += a[i];
}

} // namespace brintovale::qwen3::encoder
