// Compiled with -O3; every function here runs only on CPUs with AVX-512 (the
// callers check kernels::activeIsa()), and the bf16 store only where the bf16
// products are in use.
#include "Platform/SpeechModels/Qwen3/EncoderKernels.h"

#include "Platform/SpeechModels/Qwen3/ThreadScratch.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/SpeechModels/Qwen3/X86Intrinsics.h"
#ifdef QWEN3_X86
#include "Platform/SpeechModels/Qwen3/Avx512Math.h"
#endif

namespace brintovale::qwen3::encoder {

#ifdef QWEN3_X86
#define ENC_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))
#define ENC_BF16_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,avx2,fma,f16c")))

using avx512::tailMask;

namespace {

ENC_BF16_FN inline void storeBf16(uint16_t *dst, __mmask16 mask, __m512 v)
{
    _mm256_mask_storeu_epi16(dst, mask, (__m256i)_mm512_cvtneps_pbh(v));
}

std::vector<float> &encoderKernelsScratch(int slot, size_t n)
{
    thread_local ThreadScratch buffers;
    return buffers.get(slot, n);
}

} // namespace

ENC_BF16_FN void firstConvRow(const float *in, int64_t ldin, int H, int W, int validW, int ho, const float *taps,
                              const float *bias, int C, uint16_t *out, int64_t outStride)
{
    const int Wo = (W + 1) / 2;
    for (int wo = 0; wo < Wo; ++wo) {
        float v[9];
        for (int kh = 0; kh < 3; ++kh)
            for (int kw = 0; kw < 3; ++kw) {
                const int hi = 2 * ho - 1 + kh, wi = 2 * wo - 1 + kw;
                v[kh * 3 + kw] = hi >= 0 && hi < H && wi >= 0 && wi < validW ? in[int64_t(hi) * ldin + wi] : 0.f;
            }
        uint16_t *o = out + int64_t(wo) * outStride;
        for (int c = 0; c < C; c += 16) {
            const __mmask16 m = tailMask(C - c);
            __m512 acc = _mm512_maskz_loadu_ps(m, bias + c);
            for (int t = 0; t < 9; ++t)
                acc = _mm512_fmadd_ps(_mm512_set1_ps(v[t]), _mm512_maskz_loadu_ps(m, taps + int64_t(t) * C + c), acc);
            storeBf16(o + c, m, avx512::gelu(acc));
        }
    }
}

ENC_BF16_FN void layerNormBf16Row(const float *x, float mean, float inv, const float *g, const float *b, int cols,
                                  uint16_t *o)
{
    const __m512 mu = _mm512_set1_ps(mean), s = _mm512_set1_ps(inv);
    for (int i = 0; i < cols; i += 16) {
        const __mmask16 m = tailMask(cols - i);
        const __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), mu), s);
        storeBf16(o + i, m, _mm512_fmadd_ps(v, _mm512_maskz_loadu_ps(m, g + i), _mm512_maskz_loadu_ps(m, b + i)));
    }
}

ENC_FN void layerNorm(const float *x, int rows, int cols, const float *gamma, const float *beta, float eps,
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
            const __m512 d = _mm512_maskz_sub_ps(m, _mm512_maskz_loadu_ps(m, v + i), mu);
            ss = _mm512_fmadd_ps(d, d, ss);
        }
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
ENC_FN void windowAttention(const float *q, const float *k, const float *v, int ld, int rows, int hd, float scale,
                            float *out, int ldo, int i0, int i1)
{
    const int wp = (rows + 63) / 64 * 64; // score columns, a multiple of the 4-vector tile
    auto &kt = encoderKernelsScratch(0, size_t(hd) * wp);
    const int nq = i1 - i0;
    auto &sc = encoderKernelsScratch(1, size_t(nq) * wp);
    for (int d = 0; d < hd; ++d) {
        float *dst = kt.data() + size_t(d) * wp;
        for (int j = 0; j < rows; ++j)
            dst[j] = k[int64_t(j) * ld + d];
        std::fill(dst + rows, dst + wp, 0.f);
    }
    const __m512 vscale = _mm512_set1_ps(scale);
    for (int b0 = 0; b0 < nq; b0 += 4) {
        const float *qr[4];
        #pragma GCC unroll 4
        for (int ii = 0; ii < 4; ++ii)
            qr[ii] = q + int64_t(i0 + std::min(b0 + ii, nq - 1)) * ld;
        for (int j0 = 0; j0 < wp; j0 += 64) {
            __m512 acc[4][4];
            #pragma GCC unroll 4
            for (int ii = 0; ii < 4; ++ii)
                #pragma GCC unroll 4
                for (int jj = 0; jj < 4; ++jj)
                    acc[ii][jj] = _mm512_setzero_ps();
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
    for (int i = 0; i < nq; ++i) {
        float *s = sc.data() + size_t(i) * wp;
        __m512 mx = _mm512_set1_ps(-INFINITY);
        for (int j = 0; j < rows; j += 16)
            mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(_mm512_set1_ps(-INFINITY), tailMask(rows - j), s + j));
        const __m512 vmax = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
        __m512 sum = _mm512_setzero_ps();
        for (int j = 0; j < rows; j += 16) {
            const __mmask16 m = tailMask(rows - j);
            const __m512 e = _mm512_maskz_mov_ps(m, avx512::expNegative(_mm512_sub_ps(_mm512_loadu_ps(s + j), vmax)));
            _mm512_storeu_ps(s + j, e);
            sum = _mm512_add_ps(sum, e);
        }
        const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
        for (int j = 0; j < rows; j += 16)
            _mm512_storeu_ps(s + j, _mm512_mul_ps(_mm512_loadu_ps(s + j), inv));
    }
    for (int b0 = 0; b0 < nq; b0 += 4) {
        const float *pr[4];
        #pragma GCC unroll 4
        for (int ii = 0; ii < 4; ++ii)
            pr[ii] = sc.data() + size_t(std::min(b0 + ii, nq - 1)) * wp;
        for (int d0 = 0; d0 < hd; d0 += 64) {
            __mmask16 dm[4];
            #pragma GCC unroll 4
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

ENC_FN void add(float *y, const float *a, int64_t n)
{
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = tailMask(n - i);
        _mm512_mask_storeu_ps(y + i, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, y + i), _mm512_maskz_loadu_ps(m, a + i)));
    }
}

#else
void firstConvRow(const float *, int64_t, int, int, int, int, const float *, const float *, int, uint16_t *, int64_t) {}
void layerNorm(const float *, int, int, const float *, const float *, float, float *, uint16_t *) {}
void windowAttention(const float *, const float *, const float *, int, int, int, float, float *, int, int, int) {}
void add(float *y, const float *a, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        y[i] += a[i];
}
#endif

} // namespace brintovale::qwen3::encoder
