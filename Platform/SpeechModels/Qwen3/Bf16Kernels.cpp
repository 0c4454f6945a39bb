// Compiled with -O3; the AVX-512 BF16 and AVX2 functions carry target
// attributes and run only when cpuid reports the instructions.
#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"

#include "Platform/SpeechModels/Qwen3/Bf16Panels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/SpeechModels/Compute/X86Intrinsics.h"
#ifdef COMPUTE_X86
#include "Platform/SpeechModels/Qwen3/Avx2Math.h"
#include "Platform/SpeechModels/Qwen3/Avx512Math.h"
#include "Platform/SpeechModels/Qwen3/EncoderKernels.h"
#endif

namespace brintovale::qwen3::kernels {

namespace {

std::atomic<int> g_floatOverride{-1}; // setFloatDot's form; -1: the instruction set's packed form
std::atomic<unsigned> g_floatOverrideGeneration{0}; // the selection it was set under: a new one drops it

inline uint16_t roundBf16(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u)
        return uint16_t((u >> 16) | 0x40); // NaN stays a (quiet) NaN
    u += 0x7FFFu + ((u >> 16) & 1u);
    return uint16_t(u >> 16);
}

inline float widenBf16(uint16_t h)
{
    const uint32_t u = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The 16-bit integer forms: a weight code is at most kWeightCode in
// magnitude, an input code at most kInputCode, and one int32 sum takes
// kRunPairs pairs of their products before it goes to fp32, so no sum can
// overflow whatever the values (a pair's two products are one vpmaddwd lane).
constexpr int kWeightCode = 8191;
constexpr int kInputCode = 2047;
constexpr int kRunPairs = 64;
static_assert(int64_t(kRunPairs) * 2 * kWeightCode * kInputCode <= INT32_MAX);
// Below this a run or an output's weights count as zero (their reciprocal
// scale would overflow).
constexpr float kTinest = 1e-30f;

// Codes of n values under their largest
// magnitude, which is `code` times the returned scale; values that are not
// finite make the scale a NaN (and every product of the run or output NaN).
// The largest magnitude is taken as bits: for non-negative floats the
// integer order is theirs, with infinities and NaNs above every finite value.
float codesOf(const float *x, int n, int code, uint16_t *out)
{
    uint32_t top = 0;
    for (int k = 0; k < n; ++k) {
        uint32_t b;
        std::memcpy(&b, &x[k], 4);
        top = std::max(top, b & 0x7FFFFFFFu);
    }
    float mx;
    std::memcpy(&mx, &top, 4);
    if (top >= 0x7F800000u || mx < kTinest) {
        std::fill(out, out + n, uint16_t(0));
        return top >= 0x7F800000u ? std::numeric_limits<float>::quiet_NaN() : 0.f;
    }
    const float inv = float(code) / mx, lim = float(code);
    for (int k = 0; k < n; ++k) {
        out[k] = uint16_t(int16_t(std::clamp(std::nearbyint(x[k] * inv), -lim, lim)));
    }
    return mx / float(code);
}

float int16CodesAvx2(const float *x, int n, uint16_t *out);

// Every weight of the encoder goes through this at load: on AVX2 (which every
// integer form needs) eight at a time.
float int16Codes(const float *x, int n, uint16_t *out)
{
#ifdef COMPUTE_X86
    if (isaSupported(Isa::Avx2))
        return int16CodesAvx2(x, n, out);
#endif
    return codesOf(x, n, kWeightCode, out);
}

// A stretch of pairs that every row of a tile reads at the same offset from
// its own start: a whole row, a kernel tap of a convolution, or part of one.
struct Piece {
    int64_t offset;
    int pairs;
};

constexpr int kTileRows = 6;
constexpr int kPanel = Bf16Panels::kWidth;
constexpr int kAvx2PanelWidth = 16;
// Pairs per pass over a panel: a panel block of 2304 pairs is 576 KiB and stays
// in a 1 MiB L2 while every row tile of a task streams past it.
constexpr int kBlockPairs = 2304;

#ifdef COMPUTE_X86
#define BF16_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,avx2,fma,f16c")))
// The AVX-512 code that any AVX-512 CPU runs (no BF16 instructions).
#define WIDE_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

BF16_FN inline __m512 loadBroadcastPair(const uint16_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_castsi512_ps(_mm512_set1_epi32(int(v)));
}

// acc[6][NRV] over the pieces of one block: per pair, NRV panel vectors and one
// broadcast per row feed 6 * NRV independent dot products.
template <int NRV>
BF16_FN void tileBf16(const uint16_t *const *rows, const Piece *pieces, int npieces, const uint32_t *b, float *c,
                      bool load)
{
    __m512 acc[kTileRows][NRV];
#pragma GCC unroll 6
    for (int i = 0; i < kTileRows; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < NRV; ++j)
            acc[i][j] = load ? _mm512_load_ps(c + i * kPanel + 16 * j) : _mm512_setzero_ps();
    for (int pc = 0; pc < npieces; ++pc) {
        const int64_t off = pieces[pc].offset;
        const uint16_t *a[kTileRows];
#pragma GCC unroll 6
        for (int i = 0; i < kTileRows; ++i)
            a[i] = rows[i] + off;
        const int n = pieces[pc].pairs;
        for (int kp = 0; kp < n; ++kp, b += kPanel) {
            __m512bh bv[NRV];
#pragma GCC unroll 4
            for (int j = 0; j < NRV; ++j)
                bv[j] = (__m512bh)_mm512_load_ps(reinterpret_cast<const float *>(b + 16 * j));
#pragma GCC unroll 6
            for (int i = 0; i < kTileRows; ++i) {
                const __m512bh av = (__m512bh)loadBroadcastPair(a[i] + 2 * kp);
#pragma GCC unroll 4
                for (int j = 0; j < NRV; ++j)
                    acc[i][j] = _mm512_dpbf16_ps(acc[i][j], av, bv[j]);
            }
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < kTileRows; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < NRV; ++j)
            _mm512_store_ps(c + i * kPanel + 16 * j, acc[i][j]);
}

// tileBf16 on a CPU without the BF16 products (Skylake-SP, Cascade Lake, Ice
// Lake): the same panels and pieces, each weight word's pair widened to fp32,
// the low one by a shift and the high one by a mask, as the row's broadcast
// pair is, and summed with FMA: every product exact, the low input's product
// added before the high one's.
template <int NRV>
WIDE_FN void tileWidened(const uint16_t *const *rows, const Piece *pieces, int npieces, const uint32_t *b, float *c,
                         bool load)
{
    __m512 acc[kTileRows][NRV];
#pragma GCC unroll 6
    for (int i = 0; i < kTileRows; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < NRV; ++j)
            acc[i][j] = load ? _mm512_load_ps(c + i * kPanel + 16 * j) : _mm512_setzero_ps();
    const __m512 high = _mm512_castsi512_ps(_mm512_set1_epi32(int(0xFFFF0000u)));
    for (int pc = 0; pc < npieces; ++pc) {
        const int64_t off = pieces[pc].offset;
        const uint16_t *a[kTileRows];
#pragma GCC unroll 6
        for (int i = 0; i < kTileRows; ++i)
            a[i] = rows[i] + off;
        const int n = pieces[pc].pairs;
        for (int kp = 0; kp < n; ++kp, b += kPanel) {
            __m512 w[NRV];
#pragma GCC unroll 4
            for (int j = 0; j < NRV; ++j)
                w[j] = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_load_si512(b + 16 * j), 16));
#pragma GCC unroll 6
            for (int i = 0; i < kTileRows; ++i) {
                uint32_t bits;
                std::memcpy(&bits, a[i] + 2 * kp, 4);
                const __m512 al = _mm512_castsi512_ps(_mm512_set1_epi32(int(bits << 16)));
#pragma GCC unroll 4
                for (int j = 0; j < NRV; ++j)
                    acc[i][j] = _mm512_fmadd_ps(al, w[j], acc[i][j]);
            }
#pragma GCC unroll 4
            for (int j = 0; j < NRV; ++j)
                w[j] = _mm512_and_ps(_mm512_load_ps(reinterpret_cast<const float *>(b + 16 * j)), high);
#pragma GCC unroll 6
            for (int i = 0; i < kTileRows; ++i) {
                float pair; // broadcast from memory again, as the AVX2 tile does, not kept from the pass above
                std::memcpy(&pair, a[i] + 2 * kp, 4);
                const __m512 ah = _mm512_and_ps(_mm512_set1_ps(pair), high);
#pragma GCC unroll 4
                for (int j = 0; j < NRV; ++j)
                    acc[i][j] = _mm512_fmadd_ps(ah, w[j], acc[i][j]);
            }
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < kTileRows; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < NRV; ++j)
            _mm512_store_ps(c + i * kPanel + 16 * j, acc[i][j]);
}

// Bias, GELU and the store of a tile's rows, bf16 outputs rounded in AVX-512F
// (both AVX-512 forms: a tile's end, not its products).
WIDE_FN void storeTile(const float *c, int rows, int m0, int n0, int N, const Bf16Out &out)
{
    for (int i = 0; i < rows; ++i) {
        const int64_t m = m0 + i;
        const int64_t base = (out.rowOffsets ? out.rowOffsets[m] : m * out.ldy) + n0;
        for (int j = 0; j < kPanel && n0 + j < N; j += 16) {
            const int left = N - n0 - j;
            const __mmask16 mask = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
            __m512 v = _mm512_load_ps(c + i * kPanel + j);
            if (out.bias)
                v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, out.bias + n0 + j));
            if (out.gelu)
                v = avx512::gelu(v);
            if (out.ybf) {
                _mm256_mask_storeu_epi16(out.ybf + base + j, mask, avx512::toBf16x16(v));
            } else {
                float *y = out.y + base + j;
                if (out.accumulate)
                    v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, y));
                _mm512_mask_storeu_ps(y, mask, v);
            }
        }
    }
}

WIDE_FN void toBf16Avx512(const float *x, uint16_t *y, int64_t n)
{
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(y + i), avx512::toBf16x16(_mm512_loadu_ps(x + i)));
    if (i < n) {
        const __mmask16 mask = __mmask16((1u << (n - i)) - 1);
        _mm256_mask_storeu_epi16(y + i, mask, avx512::toBf16x16(_mm512_maskz_loadu_ps(mask, x + i)));
    }
}

using TileFn = void (*)(const uint16_t *const *, const Piece *, int, const uint32_t *, float *, bool);
const TileFn kTiles[5] = {nullptr, tileBf16<1>, tileBf16<2>, tileBf16<3>, tileBf16<4>};
const TileFn kWideTiles[5] = {nullptr, tileWidened<1>, tileWidened<2>, tileWidened<3>, tileWidened<4>};

template <class T> T *alignedScratch(std::vector<T> &buf, size_t n)
{
    const size_t extra = 64 / sizeof(T);
    if (buf.size() < n + extra)
        buf.resize(n + extra);
    return reinterpret_cast<T *>((reinterpret_cast<uintptr_t>(buf.data()) + 63) & ~uintptr_t(63));
}

BF16_FN void windowAttentionBf16Impl(const float *q, const float *k, const float *v, int ld, int rows, int hd,
                                     float scale, float *out, uint16_t *outB, int ldo, int i0, int i1)
{
    thread_local std::vector<uint32_t> kbuf, vbuf;
    thread_local std::vector<uint16_t> qbuf, pbuf;
    thread_local std::vector<float> sbuf, tbuf;
    const int nq = i1 - i0, hp = hd / 2, rp = (rows + 1) / 2;
    const int kPanels = (rows + kPanel - 1) / kPanel, dPanels = (hd + kPanel - 1) / kPanel;
    const int sw = kPanels * kPanel;
    // Keys as panels over the head's pairs, values transposed as panels over pairs of keys.
    uint32_t *kp = alignedScratch(kbuf, size_t(kPanels) * hp * kPanel);
    uint32_t *vp = alignedScratch(vbuf, size_t(dPanels) * rp * kPanel);
    for (int p = 0; p < kPanels; ++p)
        for (int j = 0; j < kPanel; j += 16) {
            const int key0 = p * kPanel + j;
            const __mmask16 m = key0 < rows ? avx512::tailMask(rows - key0) : __mmask16(0);
            const __m512i idx = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                                   _mm512_set1_epi32(ld));
            const float *base = k + int64_t(std::min(key0, rows - 1)) * ld;
            for (int d = 0; d < hp; ++d) {
                const __m512 lo = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, idx, base + 2 * d, 4);
                const __m512 hi = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, idx, base + 2 * d + 1, 4);
                _mm512_store_si512(kp + (size_t(p) * hp + d) * kPanel + j, avx512::bf16Pairs(lo, hi));
            }
        }
    for (int p = 0; p < dPanels; ++p)
        for (int jp = 0; jp < rp; ++jp) {
            uint32_t *dst = vp + (size_t(p) * rp + jp) * kPanel;
            const float *v0 = v + int64_t(2 * jp) * ld + p * kPanel;
            const bool second = 2 * jp + 1 < rows;
            for (int j = 0; j < kPanel; j += 16) {
                const int d = p * kPanel + j;
                const __mmask16 m = d < hd ? avx512::tailMask(hd - d) : __mmask16(0);
                const __m512 lo = _mm512_maskz_loadu_ps(m, v0 + j);
                const __m512 hi = second ? _mm512_maskz_loadu_ps(m, v0 + ld + j) : _mm512_setzero_ps();
                _mm512_store_si512(dst + j, avx512::bf16Pairs(lo, hi));
            }
        }
    uint16_t *qb = alignedScratch(qbuf, size_t(nq) * hd);
    for (int i = 0; i < nq; ++i)
        toBf16Avx512(q + int64_t(i0 + i) * ld, qb + size_t(i) * hd, hd);
    float *sc = alignedScratch(sbuf, size_t(nq) * sw);
    float *tile = alignedScratch(tbuf, size_t(kTileRows) * kPanel);
    const uint16_t *rowPtr[kTileRows];
    const Piece byHead{0, hp};
    for (int t = 0; t * kTileRows < nq; ++t) {
        for (int i = 0; i < kTileRows; ++i)
            rowPtr[i] = qb + size_t(std::min(t * kTileRows + i, nq - 1)) * hd;
        for (int p = 0; p < kPanels; ++p) {
            const int nrv = std::min(4, (std::min(kPanel, rows - p * kPanel) + 15) / 16);
            kTiles[nrv](rowPtr, &byHead, 1, kp + size_t(p) * hp * kPanel, tile, false);
            for (int i = 0; i < kTileRows && t * kTileRows + i < nq; ++i)
                for (int j = 0; j < 16 * nrv; j += 16)
                    _mm512_storeu_ps(sc + size_t(t * kTileRows + i) * sw + p * kPanel + j,
                                     _mm512_mul_ps(_mm512_load_ps(tile + i * kPanel + j), _mm512_set1_ps(scale)));
        }
    }
    // Softmax in fp32; the probabilities go to bf16 rows padded to an even length.
    const int pw = 2 * rp;
    uint16_t *pb = alignedScratch(pbuf, size_t(nq) * pw);
    for (int i = 0; i < nq; ++i) {
        const float *s = sc + size_t(i) * sw;
        __m512 mx = _mm512_set1_ps(-INFINITY);
        for (int j = 0; j < rows; j += 16)
            mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(_mm512_set1_ps(-INFINITY), avx512::tailMask(rows - j), s + j));
        const __m512 vmax = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
        __m512 sum = _mm512_setzero_ps();
        float *e = sc + size_t(i) * sw;
        for (int j = 0; j < rows; j += 16) {
            const __mmask16 m = avx512::tailMask(rows - j);
            const __m512 x = _mm512_maskz_mov_ps(m, avx512::expNegative(_mm512_sub_ps(_mm512_loadu_ps(s + j), vmax)));
            _mm512_storeu_ps(e + j, x);
            sum = _mm512_add_ps(sum, x);
        }
        const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
        uint16_t *o = pb + size_t(i) * pw;
        for (int j = 0; j < pw; j += 16) {
            const __mmask16 m = avx512::tailMask(pw - j);
            _mm256_mask_storeu_epi16(o + j, m, (__m256i)_mm512_cvtneps_pbh(_mm512_mul_ps(_mm512_maskz_loadu_ps(
                                                   avx512::tailMask(rows - j), e + j), inv)));
        }
    }
    const Piece byKeys{0, rp};
    for (int t = 0; t * kTileRows < nq; ++t) {
        for (int i = 0; i < kTileRows; ++i)
            rowPtr[i] = pb + size_t(std::min(t * kTileRows + i, nq - 1)) * pw;
        for (int p = 0; p < dPanels; ++p) {
            const int width = std::min(kPanel, hd - p * kPanel);
            const int nrv = std::min(4, (width + 15) / 16);
            kTiles[nrv](rowPtr, &byKeys, 1, vp + size_t(p) * rp * kPanel, tile, false);
            for (int i = 0; i < kTileRows && t * kTileRows + i < nq; ++i)
                for (int j = 0; j < width; j += 16) {
                    const int64_t at = int64_t(i0 + t * kTileRows + i) * ldo + p * kPanel + j;
                    const __m512 r = _mm512_load_ps(tile + i * kPanel + j);
                    if (outB)
                        _mm256_mask_storeu_epi16(outB + at, avx512::tailMask(width - j), (__m256i)_mm512_cvtneps_pbh(r));
                    else
                        _mm512_mask_storeu_ps(out + at, avx512::tailMask(width - j), r);
                }
        }
    }
}
#define AVX2_BF16_FN __attribute__((target("avx2,fma")))

constexpr int kAvx2TileRows = 6;
constexpr int kAvx2Cols = 16;
// A task's rows widened to fp32 stay within this much of the second-level
// cache, and a block of pairs is short enough that a group holds five tiles:
// every column block's panel is then read once for 30 rows, not for 6.
constexpr size_t kAvx2WidenedBytes = 192 * 1024;
constexpr int kAvx2BlockPairs = 768;
// The most coded input rows of one product kept for all its tasks.
constexpr size_t kCodedOnceBytes = 4 * 1024 * 1024;

// Widens a tile's rows of one block (its pieces, in order) to fp32 at
// dst[i * ld], so that the tile broadcasts each input with a plain load: a
// bf16 value is the high half of its fp32 one, so the values are the same.
AVX2_BF16_FN void widenRowsAvx2(const uint16_t *const *rows, const Piece *pieces, int npieces, float *dst, int64_t ld)
{
    for (int i = 0; i < kAvx2TileRows; ++i) {
        float *out = dst + i * ld;
        for (int pc = 0; pc < npieces; ++pc) {
            const uint16_t *src = rows[i] + pieces[pc].offset;
            const int n = 2 * pieces[pc].pairs;
            int k = 0;
            for (; k + 8 <= n; k += 8)
                _mm256_storeu_ps(out + k, _mm256_castsi256_ps(_mm256_slli_epi32(
                                             _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k))), 16)));
            for (; k < n; ++k)
                out[k] = widenBf16(src[k]);
            out += n;
        }
    }
}

// acc[6][2] (6 rows, 16 columns) over `pairs` input pairs: a weight word holds
// a pair of bf16 inputs, the low one widened by a shift and the high one by a
// mask, and the rows' inputs are fp32 already (widenRowsAvx2), so every
// product is exact and each row sums its pairs in one fixed order, the low
// input's product before the high one's. Written out: the compiler's own
// schedule of these steps loaded the broadcasts early and spilled
// accumulators (one worker, fc1's shape: 36 -> 46 GMAC/s). The 12 accumulators
// start from c and go back there; `stride` is the panel width in words.
AVX2_BF16_FN void tileAvx2(const float *a0, int64_t lda, int pairs, const uint32_t *b, int64_t stride, float *c)
{
    if (pairs <= 0)
        return;
    const float *a3 = a0 + 3 * lda;
    const int64_t lda4 = lda * 4; // bytes: rows 1, 2 at a0 + lda4 * {1, 2}, rows 4, 5 at a3 + lda4 * {1, 2}
    const int64_t step = stride * 4;
    const uint32_t high = 0xFFFF0000u;
    int64_t k = pairs;
#define QWEN3_ROWLO(A, IX, C0, C1)                                                                                    \
    "vbroadcastss (%[" A "]" IX "), %%ymm14\n\t"                                                                      \
    "vfmadd231ps %%ymm12, %%ymm14, %%ymm" C0 "\n\t"                                                                   \
    "vfmadd231ps %%ymm13, %%ymm14, %%ymm" C1 "\n\t"
#define QWEN3_ROWHI(A, IX, C0, C1)                                                                                    \
    "vbroadcastss 4(%[" A "]" IX "), %%ymm14\n\t"                                                                     \
    "vfmadd231ps %%ymm12, %%ymm14, %%ymm" C0 "\n\t"                                                                   \
    "vfmadd231ps %%ymm13, %%ymm14, %%ymm" C1 "\n\t"
    asm volatile("vmovaps (%[c]), %%ymm0\n\t"
                 "vmovaps 32(%[c]), %%ymm1\n\t"
                 "vmovaps 64(%[c]), %%ymm2\n\t"
                 "vmovaps 96(%[c]), %%ymm3\n\t"
                 "vmovaps 128(%[c]), %%ymm4\n\t"
                 "vmovaps 160(%[c]), %%ymm5\n\t"
                 "vmovaps 192(%[c]), %%ymm6\n\t"
                 "vmovaps 224(%[c]), %%ymm7\n\t"
                 "vmovaps 256(%[c]), %%ymm8\n\t"
                 "vmovaps 288(%[c]), %%ymm9\n\t"
                 "vmovaps 320(%[c]), %%ymm10\n\t"
                 "vmovaps 352(%[c]), %%ymm11\n\t"
                 "vbroadcastss (%[hv]), %%ymm15\n\t"
                 "1:\n\t"
                 "vmovdqu (%[b]), %%ymm12\n\t"
                 "vmovdqu 32(%[b]), %%ymm13\n\t"
                 "vpslld $16, %%ymm12, %%ymm12\n\t"
                 "vpslld $16, %%ymm13, %%ymm13\n\t"
                 QWEN3_ROWLO("a0", "", "0", "1")
                 QWEN3_ROWLO("a0", ",%[l],1", "2", "3")
                 QWEN3_ROWLO("a0", ",%[l],2", "4", "5")
                 QWEN3_ROWLO("a3", "", "6", "7")
                 QWEN3_ROWLO("a3", ",%[l],1", "8", "9")
                 QWEN3_ROWLO("a3", ",%[l],2", "10", "11")
                 "vandps (%[b]), %%ymm15, %%ymm12\n\t"
                 "vandps 32(%[b]), %%ymm15, %%ymm13\n\t"
                 QWEN3_ROWHI("a0", "", "0", "1")
                 QWEN3_ROWHI("a0", ",%[l],1", "2", "3")
                 QWEN3_ROWHI("a0", ",%[l],2", "4", "5")
                 QWEN3_ROWHI("a3", "", "6", "7")
                 QWEN3_ROWHI("a3", ",%[l],1", "8", "9")
                 QWEN3_ROWHI("a3", ",%[l],2", "10", "11")
                 "add %[s], %[b]\n\t"
                 "add $8, %[a0]\n\t"
                 "add $8, %[a3]\n\t"
                 "dec %[k]\n\t"
                 "jnz 1b\n\t"
                 "vmovaps %%ymm0, (%[c])\n\t"
                 "vmovaps %%ymm1, 32(%[c])\n\t"
                 "vmovaps %%ymm2, 64(%[c])\n\t"
                 "vmovaps %%ymm3, 96(%[c])\n\t"
                 "vmovaps %%ymm4, 128(%[c])\n\t"
                 "vmovaps %%ymm5, 160(%[c])\n\t"
                 "vmovaps %%ymm6, 192(%[c])\n\t"
                 "vmovaps %%ymm7, 224(%[c])\n\t"
                 "vmovaps %%ymm8, 256(%[c])\n\t"
                 "vmovaps %%ymm9, 288(%[c])\n\t"
                 "vmovaps %%ymm10, 320(%[c])\n\t"
                 "vmovaps %%ymm11, 352(%[c])\n\t"
                 : [b] "+r"(b), [a0] "+r"(a0), [a3] "+r"(a3), [k] "+r"(k)
                 : [l] "r"(lda4), [s] "r"(step), [c] "r"(c), [hv] "r"(&high)
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc");
#undef QWEN3_ROWLO
#undef QWEN3_ROWHI
}

// Bias, GELU and the store of up to 16 columns of a tile's rows. The two
// halves are named values, not an array indexed in loops: as an array they
// went through the stack between the steps.
AVX2_BF16_FN void storeTileAvx2(const float *c, int rows, int m0, int n0, int N, const Bf16Out &out)
{
    const int cols = std::min(kAvx2Cols, N - n0);
    const bool whole = cols == kAvx2Cols;
    const __m256i mask0 = avx2::tailMask(cols), mask1 = avx2::tailMask(cols - 8);
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
    if (out.bias) {
        b0 = whole ? _mm256_loadu_ps(out.bias + n0) : _mm256_maskload_ps(out.bias + n0, mask0);
        b1 = whole ? _mm256_loadu_ps(out.bias + n0 + 8) : _mm256_maskload_ps(out.bias + n0 + 8, mask1);
    }
    for (int i = 0; i < rows; ++i) {
        const int64_t m = m0 + i;
        const int64_t base = (out.rowOffsets ? out.rowOffsets[m] : m * out.ldy) + n0;
        __m256 v0 = _mm256_load_ps(c + i * kAvx2Cols), v1 = _mm256_load_ps(c + i * kAvx2Cols + 8);
        if (out.bias) {
            v0 = _mm256_add_ps(v0, b0);
            v1 = _mm256_add_ps(v1, b1);
        }
        if (out.gelu) {
            v0 = avx2::gelu(v0);
            v1 = avx2::gelu(v1);
        }
        if (out.ybf) {
            const __m256i h = avx2::toBf16x16(v0, v1);
            if (whole) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out.ybf + base), h);
            } else {
                alignas(32) uint16_t tmp[kAvx2Cols];
                _mm256_store_si256(reinterpret_cast<__m256i *>(tmp), h);
                std::memcpy(out.ybf + base, tmp, size_t(cols) * 2);
            }
            continue;
        }
        float *y = out.y + base;
        if (whole) {
            if (out.accumulate) {
                v0 = _mm256_add_ps(v0, _mm256_loadu_ps(y));
                v1 = _mm256_add_ps(v1, _mm256_loadu_ps(y + 8));
            }
            _mm256_storeu_ps(y, v0);
            _mm256_storeu_ps(y + 8, v1);
        } else {
            if (out.accumulate) {
                v0 = _mm256_add_ps(v0, _mm256_maskload_ps(y, mask0));
                v1 = _mm256_add_ps(v1, _mm256_maskload_ps(y + 8, mask1));
            }
            _mm256_maskstore_ps(y, mask0, v0);
            _mm256_maskstore_ps(y + 8, mask1, v1);
        }
    }
}

AVX2_BF16_FN void toBf16Avx2(const float *x, uint16_t *y, int64_t n)
{
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(y + i),
                            avx2::toBf16x16(_mm256_loadu_ps(x + i), _mm256_loadu_ps(x + i + 8)));
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + i), avx2::toBf16x8(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i)
        y[i] = roundBf16(x[i]);
}

// The largest magnitude of n floats as bits, in AVX2 (see codesOf for why bits).
AVX2_BF16_FN uint32_t largestMagnitudeBitsAvx2(const float *x, int n)
{
    const __m256i absBits = _mm256_set1_epi32(0x7FFFFFFF);
    __m256i mx = _mm256_setzero_si256();
    int k = 0;
    for (; k + 8 <= n; k += 8)
        mx = _mm256_max_epu32(mx, _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + k)), absBits));
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), mx);
    uint32_t top = 0;
    for (uint32_t l : lanes)
        top = std::max(top, l);
    for (; k < n; ++k) {
        uint32_t b;
        std::memcpy(&b, x + k, 4);
        top = std::max(top, b & 0x7FFFFFFFu);
    }
    return top;
}

// x[k] * inv rounded to nearest even and clamped to +-code, for n values: the
// inputs' and the weights' codes alike.
AVX2_BF16_FN inline void codesUnderAvx2(const float *x, int n, float inv, int code, int16_t *out)
{
    const __m256 vinv = _mm256_set1_ps(inv);
    const __m256i hi = _mm256_set1_epi32(code), lo = _mm256_set1_epi32(-code);
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m256i a = _mm256_min_epi32(hi, _mm256_max_epi32(lo, _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + k), vinv))));
        const __m256i b = _mm256_min_epi32(hi, _mm256_max_epi32(lo, _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + k + 8), vinv))));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k), _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
    }
    const float lim = float(code);
    for (; k < n; ++k)
        out[k] = int16_t(std::clamp(std::nearbyint(x[k] * inv), -lim, lim));
}

// The 16-bit integer forms' inputs: one row's pieces of a block, widened to
// fp32 in `tmp`, then coded per run of kRunPairs pairs under the run's
// largest magnitude (scales[r] for run r; a run that is not finite gets a
// NaN scale, one near zero codes and scale zero). Rounds to nearest.
AVX2_BF16_FN void codeRowAvx2(const uint16_t *row, const Piece *pieces, int npieces, int16_t *q, float *scales,
                              float *tmp)
{
    int n = 0;
    for (int pc = 0; pc < npieces; ++pc) {
        const uint16_t *src = row + pieces[pc].offset;
        const int len = 2 * pieces[pc].pairs;
        int k = 0;
        for (; k + 8 <= len; k += 8)
            _mm256_storeu_ps(tmp + n + k, _mm256_castsi256_ps(_mm256_slli_epi32(
                                              _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k))), 16)));
        for (; k < len; ++k)
            tmp[n + k] = widenBf16(src[k]);
        n += len;
    }
    for (int r = 0, c0 = 0; c0 < n; ++r, c0 += 2 * kRunPairs) {
        const int len = std::min(2 * kRunPairs, n - c0);
        const float *x = tmp + c0;
        int16_t *out = q + c0;
        const uint32_t top = largestMagnitudeBitsAvx2(x, len);
        float m;
        std::memcpy(&m, &top, 4);
        if (top >= 0x7F800000u || m < kTinest) {
            std::memset(out, 0, size_t(len) * 2);
            scales[r] = top >= 0x7F800000u ? std::numeric_limits<float>::quiet_NaN() : 0.f;
            continue;
        }
        scales[r] = m / float(kInputCode);
        codesUnderAvx2(x, len, float(kInputCode) / m, kInputCode, out);
    }
}

// codesOf for the weights, in AVX2: the same codes (rounded to nearest even).
AVX2_BF16_FN float int16CodesAvx2(const float *x, int n, uint16_t *out)
{
    const uint32_t top = largestMagnitudeBitsAvx2(x, n);
    float m;
    std::memcpy(&m, &top, 4);
    if (top >= 0x7F800000u || m < kTinest)
        return codesOf(x, n, kWeightCode, out); // zeros and the NaN scale
    codesUnderAvx2(x, n, float(kWeightCode) / m, kWeightCode, reinterpret_cast<int16_t *>(out));
    return m / float(kWeightCode);
}

// Asks for `rows` panel rows of `lines` cache lines each (16 words a line)
// into the second-level cache, at most `perRun` of them now: a tile spreads its
// share of the next column block's weights over its runs (as one burst before
// the tile, the requests stalled the task on its last ones).
inline void prefetchShare(const uint32_t *&pf, int &rows, int perRun, int64_t stride, int lines)
{
    const int n = std::min(rows, perRun);
    for (int r = 0; r < n; ++r, pf += stride)
        for (int j = 0; j < lines; ++j)
            _mm_prefetch(reinterpret_cast<const char *>(pf + 16 * j), _MM_HINT_T1);
    rows -= n;
}

// The AVX2 integer tile: 6 rows by 16 columns over a block's pairs, run by
// run of at most kRunPairs pairs (a word of the panel and a row's broadcast
// pair are two int16 each, one vpmaddwd lane their two products), each run's
// int32 sums then added to c (fp32, 6 x 16) times the row's scale for the
// run, rs[i * runs + run]. The runs are looped here, not by the caller: a call
// and a gather of the six scales per run cost 1-4 % of the products' time.
// Written out as the fp32 tile is; Vnni takes the VEX vpdpwssd for the
// multiply and add.
template <bool Vnni>
AVX2_BF16_FN void tileInt16Avx2(const int16_t *a, int64_t lda, int pairs, const uint32_t *b, int64_t stride, float *c,
                                const float *scales, int64_t runs, const uint32_t *pf, int pfRows)
{
    const int64_t lda2 = lda * 2; // bytes
    const int64_t step = stride * 4;
    const int64_t rl = runs * 4; // bytes from one row's run scale to the next row's
    const int pfPerRun = (pfRows * kRunPairs + pairs - 1) / std::max(1, pairs);
    for (int p0 = 0, run = 0; p0 < pairs; p0 += kRunPairs, ++run) {
        prefetchShare(pf, pfRows, pfPerRun, stride, 1);
        const int16_t *a0 = a + 2 * p0, *a3 = a0 + 3 * lda;
        const float *rs = scales + run, *rs3 = rs + 3 * runs;
        int64_t k = std::min(kRunPairs, pairs - p0);
#define QWEN3_MADD(A, IX, C0, C1)                                                                                     \
    "vpbroadcastd (%[" A "]" IX "), %%ymm14\n\t"                                                                      \
    "vpmaddwd %%ymm12, %%ymm14, %%ymm15\n\t"                                                                          \
    "vpaddd %%ymm15, %%ymm" C0 ", %%ymm" C0 "\n\t"                                                                    \
    "vpmaddwd %%ymm13, %%ymm14, %%ymm15\n\t"                                                                          \
    "vpaddd %%ymm15, %%ymm" C1 ", %%ymm" C1 "\n\t"
#define QWEN3_DPWS(A, IX, C0, C1)                                                                                     \
    "vpbroadcastd (%[" A "]" IX "), %%ymm14\n\t"                                                                      \
    "%{vex%} vpdpwssd %%ymm12, %%ymm14, %%ymm" C0 "\n\t"                                                                \
    "%{vex%} vpdpwssd %%ymm13, %%ymm14, %%ymm" C1 "\n\t"
#define QWEN3_FLUSH(R, C0, C1, OFF0, OFF1)                                                                            \
    "vbroadcastss " R ", %%ymm14\n\t"                                                                                 \
    "vcvtdq2ps %%ymm" C0 ", %%ymm" C0 "\n\t"                                                                          \
    "vcvtdq2ps %%ymm" C1 ", %%ymm" C1 "\n\t"                                                                          \
    "vfmadd213ps " OFF0 "(%[c]), %%ymm14, %%ymm" C0 "\n\t"                                                            \
    "vfmadd213ps " OFF1 "(%[c]), %%ymm14, %%ymm" C1 "\n\t"                                                            \
    "vmovaps %%ymm" C0 ", " OFF0 "(%[c])\n\t"                                                                         \
    "vmovaps %%ymm" C1 ", " OFF1 "(%[c])\n\t"
#define QWEN3_TILE(ROW)                                                                                               \
    asm volatile("vpxor %%xmm0, %%xmm0, %%xmm0\n\t"                                                                   \
                 "vpxor %%xmm1, %%xmm1, %%xmm1\n\t"                                                                   \
                 "vpxor %%xmm2, %%xmm2, %%xmm2\n\t"                                                                   \
                 "vpxor %%xmm3, %%xmm3, %%xmm3\n\t"                                                                   \
                 "vpxor %%xmm4, %%xmm4, %%xmm4\n\t"                                                                   \
                 "vpxor %%xmm5, %%xmm5, %%xmm5\n\t"                                                                   \
                 "vpxor %%xmm6, %%xmm6, %%xmm6\n\t"                                                                   \
                 "vpxor %%xmm7, %%xmm7, %%xmm7\n\t"                                                                   \
                 "vpxor %%xmm8, %%xmm8, %%xmm8\n\t"                                                                   \
                 "vpxor %%xmm9, %%xmm9, %%xmm9\n\t"                                                                   \
                 "vpxor %%xmm10, %%xmm10, %%xmm10\n\t"                                                                \
                 "vpxor %%xmm11, %%xmm11, %%xmm11\n\t"                                                                \
                 "1:\n\t"                                                                                             \
                 "vmovdqu (%[b]), %%ymm12\n\t"                                                                        \
                 "vmovdqu 32(%[b]), %%ymm13\n\t"                                                                      \
                 ROW("a0", "", "0", "1")                                                                               \
                 ROW("a0", ",%[l],1", "2", "3")                                                                        \
                 ROW("a0", ",%[l],2", "4", "5")                                                                        \
                 ROW("a3", "", "6", "7")                                                                               \
                 ROW("a3", ",%[l],1", "8", "9")                                                                        \
                 ROW("a3", ",%[l],2", "10", "11")                                                                      \
                 "add %[s], %[b]\n\t"                                                                                 \
                 "add $4, %[a0]\n\t"                                                                                  \
                 "add $4, %[a3]\n\t"                                                                                  \
                 "dec %[k]\n\t"                                                                                       \
                 "jnz 1b\n\t"                                                                                         \
                 QWEN3_FLUSH("(%[rs])", "0", "1", "0", "32")                                                           \
                 QWEN3_FLUSH("(%[rs],%[rl],1)", "2", "3", "64", "96")                                                  \
                 QWEN3_FLUSH("(%[rs],%[rl],2)", "4", "5", "128", "160")                                                \
                 QWEN3_FLUSH("(%[rs3])", "6", "7", "192", "224")                                                       \
                 QWEN3_FLUSH("(%[rs3],%[rl],1)", "8", "9", "256", "288")                                               \
                 QWEN3_FLUSH("(%[rs3],%[rl],2)", "10", "11", "320", "352")                                             \
                 : [b] "+r"(b), [a0] "+r"(a0), [a3] "+r"(a3), [k] "+r"(k)                                              \
                 : [l] "r"(lda2), [s] "r"(step), [c] "r"(c), [rs] "r"(rs), [rs3] "r"(rs3), [rl] "r"(rl)                \
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",   \
                   "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc")
        if constexpr (Vnni)
            QWEN3_TILE(QWEN3_DPWS);
        else
            QWEN3_TILE(QWEN3_MADD);
    }
#undef QWEN3_TILE
#undef QWEN3_FLUSH
#undef QWEN3_DPWS
#undef QWEN3_MADD
}

// c[i][0..16) *= scales[0..16): the outputs' own scales, before the bias.
AVX2_BF16_FN void scaleColumnsAvx2(float *c, const float *scales)
{
    const __m256 s0 = _mm256_loadu_ps(scales), s1 = _mm256_loadu_ps(scales + 8);
    for (int i = 0; i < kAvx2TileRows; ++i) {
        _mm256_store_ps(c + i * kAvx2Cols, _mm256_mul_ps(_mm256_load_ps(c + i * kAvx2Cols), s0));
        _mm256_store_ps(c + i * kAvx2Cols + 8, _mm256_mul_ps(_mm256_load_ps(c + i * kAvx2Cols + 8), s1));
    }
}

#define INT16_512_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma")))
#define VNNI16_512_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma")))

// The AVX-512 integer tile: 6 rows by 16 NV columns, one zmm per 16 columns,
// over a block's pairs run by run as the AVX2 tile; c holds NV 6 x 16 tiles
// (columns 0-15, then 16-31, ...), as the AVX2 tile's store takes them.
template <bool Vnni> inline __m512i dot16(__m512i acc, __m512i x, __m512i w);
template <> VNNI16_512_FN inline __m512i dot16<true>(__m512i acc, __m512i x, __m512i w)
{
    return _mm512_dpwssd_epi32(acc, x, w);
}
template <> INT16_512_FN inline __m512i dot16<false>(__m512i acc, __m512i x, __m512i w)
{
    return _mm512_add_epi32(acc, _mm512_madd_epi16(x, w));
}

// NV vectors of 16 columns: 2 (32 columns), or 4 (a whole panel, VNNI only),
// which broadcasts each input once for twice the products. The wide form
// names its 24 sums one by one: as an array the compiler kept them in memory.
template <bool Vnni, int NV>
void tileInt16Avx512(const int16_t *a0, int64_t lda, int pairs, const uint32_t *b, int64_t stride, float *c,
                     const float *scales, int64_t runs, const uint32_t *pf, int pfRows);
// The 32-column tile written out as the AVX2 one is: GCC's schedule of the
// intrinsic form copied the sums between registers at every step (12 copies
// beside 12 products and 12 adds without VNNI, 24 beside 12 vpdpwssd with
// it). Same bits (the same int32 sums and fp32 steps); the encoder's passes
// on the avx512 tier 3-13 % less time on 2 threads, one process alternating
// both forms (one worker alone: level, the copies cost issue slots only).
// The order matters: each product into the one scratch register, its add
// right after (as the AVX2 tile, which has no more registers), was 5-14 %
// slower than the intrinsic form on this Zen 4; the six broadcasts first, the
// twelve products into registers of their own, then the adds, is what gains.
#define QWEN3_TILE512_ASM(DOT)                                                                                        \
    {                                                                                                                 \
        const int64_t lda2 = lda * 2;                                                                                 \
        const int64_t step = stride * 4;                                                                              \
        const int64_t rl = runs * 4;                                                                                  \
        const int pfPerRun = (pfRows * kRunPairs + pairs - 1) / std::max(1, pairs);                                   \
        for (int p0 = 0, run = 0; p0 < pairs; p0 += kRunPairs, ++run) {                                               \
            prefetchShare(pf, pfRows, pfPerRun, stride, 2);                                                           \
            const int16_t *a0 = a + 2 * p0, *a3 = a0 + 3 * lda;                                                       \
            const float *rs = scales + run, *rs3 = rs + 3 * runs;                                                     \
            int64_t k = std::min(kRunPairs, pairs - p0);                                                              \
            asm volatile("vpxord %%zmm0, %%zmm0, %%zmm0\n\t"                                                           \
                         "vpxord %%zmm1, %%zmm1, %%zmm1\n\t"                                                           \
                         "vpxord %%zmm2, %%zmm2, %%zmm2\n\t"                                                           \
                         "vpxord %%zmm3, %%zmm3, %%zmm3\n\t"                                                           \
                         "vpxord %%zmm4, %%zmm4, %%zmm4\n\t"                                                           \
                         "vpxord %%zmm5, %%zmm5, %%zmm5\n\t"                                                           \
                         "vpxord %%zmm6, %%zmm6, %%zmm6\n\t"                                                           \
                         "vpxord %%zmm7, %%zmm7, %%zmm7\n\t"                                                           \
                         "vpxord %%zmm8, %%zmm8, %%zmm8\n\t"                                                           \
                         "vpxord %%zmm9, %%zmm9, %%zmm9\n\t"                                                           \
                         "vpxord %%zmm10, %%zmm10, %%zmm10\n\t"                                                        \
                         "vpxord %%zmm11, %%zmm11, %%zmm11\n\t"                                                        \
                         "1:\n\t"                                                                                     \
                         "vmovdqu64 (%[b]), %%zmm12\n\t"                                                              \
                         "vmovdqu64 64(%[b]), %%zmm13\n\t"                                                            \
                         DOT                                                                                          \
                         "add %[s], %[b]\n\t"                                                                         \
                         "add $4, %[a0]\n\t"                                                                          \
                         "add $4, %[a3]\n\t"                                                                          \
                         "dec %[k]\n\t"                                                                               \
                         "jnz 1b\n\t"                                                                                 \
                         QWEN3_FLUSH512("(%[rs])", "0", "1", "0", "384")                                              \
                         QWEN3_FLUSH512("(%[rs],%[rl],1)", "2", "3", "64", "448")                                     \
                         QWEN3_FLUSH512("(%[rs],%[rl],2)", "4", "5", "128", "512")                                    \
                         QWEN3_FLUSH512("(%[rs3])", "6", "7", "192", "576")                                           \
                         QWEN3_FLUSH512("(%[rs3],%[rl],1)", "8", "9", "256", "640")                                   \
                         QWEN3_FLUSH512("(%[rs3],%[rl],2)", "10", "11", "320", "704")                                 \
                         : [b] "+r"(b), [a0] "+r"(a0), [a3] "+r"(a3), [k] "+r"(k)                                      \
                         : [l] "r"(lda2), [s] "r"(step), [c] "r"(c), [rs] "r"(rs), [rs3] "r"(rs3), [rl] "r"(rl)        \
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",    \
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20",    \
                           "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30",  \
                           "xmm31", "memory", "cc");                                                                   \
        }                                                                                                             \
    }
#define QWEN3_BCAST512                                                                                                \
    "vpbroadcastd (%[a0]), %%zmm14\n\t"                                                                               \
    "vpbroadcastd (%[a0],%[l],1), %%zmm15\n\t"                                                                        \
    "vpbroadcastd (%[a0],%[l],2), %%zmm16\n\t"                                                                        \
    "vpbroadcastd (%[a3]), %%zmm17\n\t"                                                                               \
    "vpbroadcastd (%[a3],%[l],1), %%zmm18\n\t"                                                                        \
    "vpbroadcastd (%[a3],%[l],2), %%zmm19\n\t"
#define QWEN3_PROD512(X, T0, T1) "vpmaddwd %%zmm12, %%zmm" X ", %%zmm" T0 "\n\t" "vpmaddwd %%zmm13, %%zmm" X ", %%zmm" T1 "\n\t"
#define QWEN3_SUM512(T, C) "vpaddd %%zmm" T ", %%zmm" C ", %%zmm" C "\n\t"
#define QWEN3_MADD512                                                                                                 \
    QWEN3_BCAST512                                                                                                    \
    QWEN3_PROD512("14", "20", "21") QWEN3_PROD512("15", "22", "23") QWEN3_PROD512("16", "24", "25")                   \
    QWEN3_PROD512("17", "26", "27") QWEN3_PROD512("18", "28", "29") QWEN3_PROD512("19", "30", "31")                   \
    QWEN3_SUM512("20", "0") QWEN3_SUM512("21", "1") QWEN3_SUM512("22", "2") QWEN3_SUM512("23", "3")                   \
    QWEN3_SUM512("24", "4") QWEN3_SUM512("25", "5") QWEN3_SUM512("26", "6") QWEN3_SUM512("27", "7")                   \
    QWEN3_SUM512("28", "8") QWEN3_SUM512("29", "9") QWEN3_SUM512("30", "10") QWEN3_SUM512("31", "11")
#define QWEN3_DP512(X, C0, C1) "vpdpwssd %%zmm12, %%zmm" X ", %%zmm" C0 "\n\t" "vpdpwssd %%zmm13, %%zmm" X ", %%zmm" C1 "\n\t"
#define QWEN3_DPWS512                                                                                                 \
    QWEN3_BCAST512                                                                                                    \
    QWEN3_DP512("14", "0", "1") QWEN3_DP512("15", "2", "3") QWEN3_DP512("16", "4", "5")                               \
    QWEN3_DP512("17", "6", "7") QWEN3_DP512("18", "8", "9") QWEN3_DP512("19", "10", "11")
// Row i's two sums times its run scale, added to c: columns 0-15 at
// c + 16 i, 16-31 at c + 96 + 16 i (floats), as the intrinsic form's store.
#define QWEN3_FLUSH512(R, C0, C1, OFF0, OFF1)                                                                         \
    "vbroadcastss " R ", %%zmm14\n\t"                                                                                 \
    "vcvtdq2ps %%zmm" C0 ", %%zmm" C0 "\n\t"                                                                          \
    "vcvtdq2ps %%zmm" C1 ", %%zmm" C1 "\n\t"                                                                          \
    "vfmadd213ps " OFF0 "(%[c]), %%zmm14, %%zmm" C0 "\n\t"                                                            \
    "vfmadd213ps " OFF1 "(%[c]), %%zmm14, %%zmm" C1 "\n\t"                                                            \
    "vmovaps %%zmm" C0 ", " OFF0 "(%[c])\n\t"                                                                         \
    "vmovaps %%zmm" C1 ", " OFF1 "(%[c])\n\t"
template <>
INT16_512_FN void tileInt16Avx512<false, 2>(const int16_t *a, int64_t lda, int pairs, const uint32_t *b,
                                            int64_t stride, float *c, const float *scales, int64_t runs,
                                            const uint32_t *pf, int pfRows)
    QWEN3_TILE512_ASM(QWEN3_MADD512)
template <>
VNNI16_512_FN void tileInt16Avx512<true, 2>(const int16_t *a, int64_t lda, int pairs, const uint32_t *b,
                                            int64_t stride, float *c, const float *scales, int64_t runs,
                                            const uint32_t *pf, int pfRows)
    QWEN3_TILE512_ASM(QWEN3_DPWS512)
#undef QWEN3_TILE512_ASM
#undef QWEN3_MADD512
#undef QWEN3_DPWS512
#undef QWEN3_BCAST512
#undef QWEN3_PROD512
#undef QWEN3_SUM512
#undef QWEN3_DP512
#undef QWEN3_FLUSH512

// One row's broadcast pair times the four weight vectors.
#define QWEN3_ROW_STEP(VNNI, P, C0, C1, C2, C3)                                                                       \
    {                                                                                                                 \
        int32_t v;                                                                                                    \
        std::memcpy(&v, P, 4);                                                                                        \
        const __m512i x = _mm512_set1_epi32(v);                                                                       \
        C0 = dot16<VNNI>(C0, x, w0);                                                                                  \
        C1 = dot16<VNNI>(C1, x, w1);                                                                                  \
        C2 = dot16<VNNI>(C2, x, w2);                                                                                  \
        C3 = dot16<VNNI>(C3, x, w3);                                                                                  \
    }

INT16_512_FN inline void flushRow(float *c, int i, __m512 s, __m512i c0, __m512i c1, __m512i c2, __m512i c3)
{
    const __m512i sums[4] = {c0, c1, c2, c3};
    for (int j = 0; j < 4; ++j) {
        float *o = c + j * kAvx2TileRows * kAvx2Cols + i * kAvx2Cols;
        _mm512_store_ps(o, _mm512_fmadd_ps(_mm512_cvtepi32_ps(sums[j]), s, _mm512_load_ps(o)));
    }
}

// One run of the wide tile, a function of its own: with the runs' loop around
// it in one body, GCC kept the 24 sums in memory, stored at every step (the
// avx512-vnni encoder took twice as long).
VNNI16_512_FN __attribute__((noinline)) void wideRunVnni(const int16_t *a, int64_t lda, int n, const uint32_t *b,
                                                         int64_t stride, float *c, const float *rs, int64_t runs)
{
    const __m512i z = _mm512_setzero_si512();
    __m512i c00 = z, c01 = z, c02 = z, c03 = z, c10 = z, c11 = z, c12 = z, c13 = z, c20 = z, c21 = z, c22 = z,
            c23 = z, c30 = z, c31 = z, c32 = z, c33 = z, c40 = z, c41 = z, c42 = z, c43 = z, c50 = z, c51 = z,
            c52 = z, c53 = z;
    for (int kp = 0; kp < n; ++kp, b += stride) {
        const __m512i w0 = _mm512_loadu_si512(b), w1 = _mm512_loadu_si512(b + 16);
        const __m512i w2 = _mm512_loadu_si512(b + 32), w3 = _mm512_loadu_si512(b + 48);
        const int16_t *p = a + 2 * kp;
        QWEN3_ROW_STEP(true, p, c00, c01, c02, c03)
        QWEN3_ROW_STEP(true, p + lda, c10, c11, c12, c13)
        QWEN3_ROW_STEP(true, p + 2 * lda, c20, c21, c22, c23)
        QWEN3_ROW_STEP(true, p + 3 * lda, c30, c31, c32, c33)
        QWEN3_ROW_STEP(true, p + 4 * lda, c40, c41, c42, c43)
        QWEN3_ROW_STEP(true, p + 5 * lda, c50, c51, c52, c53)
    }
    flushRow(c, 0, _mm512_set1_ps(rs[0 * runs]), c00, c01, c02, c03);
    flushRow(c, 1, _mm512_set1_ps(rs[1 * runs]), c10, c11, c12, c13);
    flushRow(c, 2, _mm512_set1_ps(rs[2 * runs]), c20, c21, c22, c23);
    flushRow(c, 3, _mm512_set1_ps(rs[3 * runs]), c30, c31, c32, c33);
    flushRow(c, 4, _mm512_set1_ps(rs[4 * runs]), c40, c41, c42, c43);
    flushRow(c, 5, _mm512_set1_ps(rs[5 * runs]), c50, c51, c52, c53);
}
template <>
VNNI16_512_FN void tileInt16Avx512<true, 4>(const int16_t *a0, int64_t lda, int pairs, const uint32_t *b,
                                            int64_t stride, float *c, const float *scales, int64_t runs,
                                            const uint32_t *pf, int pfRows)
{
    const int pfPerRun = (pfRows * kRunPairs + pairs - 1) / std::max(1, pairs);
    for (int p0 = 0, run = 0; p0 < pairs; p0 += kRunPairs, ++run) {
        const int n = std::min(kRunPairs, pairs - p0);
        prefetchShare(pf, pfRows, pfPerRun, stride, 4);
        wideRunVnni(a0 + 2 * p0, lda, n, b, stride, c, scales + run, runs);
        b += int64_t(n) * stride;
    }
}
#undef QWEN3_ROW_STEP
#endif // COMPUTE_X86

bool cpuHasAvx512Bf16()
{
#ifdef COMPUTE_X86
    return isaSupported(Isa::Avx512) && cpuHas(Feature::Avx512Bf16);
#else
    return false;
#endif
}

// Blocks of pieces for one pass each over a panel (see kBlockPairs).
struct BlockPlan {
    std::vector<Piece> pieces;
    std::vector<int> blockStart{0}; // index into pieces
    std::vector<int> blockPair{0};  // first pair of each block
    int blocks() const { return int(blockPair.size()); }
};

BlockPlan planBlocks(const Bf16Panels &w, const Bf16Rows &a, int maxPairs = kBlockPairs)
{
    BlockPlan plan;
    const int width = 2 * w.pairs;
    const int seg = a.segment > 0 ? a.segment : width;
    const int nseg = width / seg;
    // Split the row into pieces of at most maxPairs pairs, then group them
    // into blocks that each make one pass over a panel.
    int inBlock = 0, pairSoFar = 0;
    for (int s = 0; s < nseg; ++s) {
        const int64_t base = a.segmentOffsets ? a.segmentOffsets[s] : int64_t(s) * seg;
        for (int p = 0; p < seg / 2;) {
            if (inBlock == maxPairs) {
                plan.blockStart.push_back(int(plan.pieces.size()));
                plan.blockPair.push_back(pairSoFar);
                inBlock = 0;
            }
            const int take = std::min(seg / 2 - p, maxPairs - inBlock);
            plan.pieces.push_back({base + 2 * int64_t(p), take});
            p += take;
            inBlock += take;
            pairSoFar += take;
        }
    }
    plan.blockStart.push_back(int(plan.pieces.size()));
    return plan;
}

} // namespace

bool isInt16FloatDot(FloatDot d)
{
    return d == FloatDot::Avx2Int16 || d == FloatDot::AvxVnniInt16 || d == FloatDot::Avx512Int16
        || d == FloatDot::Avx512VnniInt16;
}

bool floatDotSupported(FloatDot d)
{
    switch (d) {
    case FloatDot::Fp32: return true;
    case FloatDot::Avx512Bf16: return cpuHasAvx512Bf16();
    case FloatDot::Avx2Bf16:
    case FloatDot::Avx2Int16: return isaSupported(Isa::Avx2);
    case FloatDot::AvxVnniInt16: return isaSupported(Isa::Avx2) && cpuHas(Feature::AvxVnni);
    case FloatDot::Avx512Widened:
    case FloatDot::Avx512Int16: return isaSupported(Isa::Avx512);
    case FloatDot::Avx512VnniInt16: return isaSupported(Isa::Avx512) && cpuHas(Feature::Avx512Vnni);
    }
    return false;
}

bool packedFloatDotSupported() { return floatDotSupported(FloatDot::Avx2Bf16); }

bool packedFloatDotByDefault() { return packedFloatDotSupported(); }

int packedPanelWidth()
{
    // The AVX2 tile reads any multiple of 16 words; the AVX-512 ones want 64.
    return isaSupported(Isa::Avx512) ? Bf16Panels::kWidth : kAvx2PanelWidth;
}

// The form each instruction set runs when the packed forms are allowed: BF16
// products where the CPU has them, else the 16-bit integer products (twice
// the fp32 FMA's products an instruction; the widened bf16 forms remain for
// the tests to compare).
FloatDot packedFormFor(Isa isa)
{
    if (isa == Isa::Avx512) {
        if (cpuHasAvx512Bf16())
            return FloatDot::Avx512Bf16;
        return cpuHas(Feature::Avx512Vnni) ? FloatDot::Avx512VnniInt16 : FloatDot::Avx512Int16;
    }
    if (isa == Isa::Avx2)
        return cpuHas(Feature::AvxVnni) ? FloatDot::AvxVnniInt16 : FloatDot::Avx2Int16;
    return FloatDot::Fp32;
}

namespace {

bool floatDotAllowed(FloatDot d, Isa isa)
{
    switch (d) {
    case FloatDot::Fp32: return true;
    case FloatDot::Avx512Bf16: return isa == Isa::Avx512 && cpuHasAvx512Bf16();
    case FloatDot::Avx512Widened:
    case FloatDot::Avx512Int16: return isa == Isa::Avx512;
    case FloatDot::Avx512VnniInt16: return isa == Isa::Avx512 && cpuHas(Feature::Avx512Vnni);
    case FloatDot::Avx2Bf16:
    case FloatDot::Avx2Int16: return isa == Isa::Avx2;
    case FloatDot::AvxVnniInt16: return isa == Isa::Avx2 && cpuHas(Feature::AvxVnni);
    }
    return false;
}

} // namespace

bool setFloatDot(FloatDot d)
{
    if (!floatDotAllowed(d, activeIsa()))
        return false;
    g_floatOverrideGeneration.store(selectionGeneration());
    g_floatOverride.store(int(d));
    return true;
}

void resetFloatDot() { g_floatOverride.store(-1); }

FloatDot activeFloatDot()
{
    const Isa isa = activeIsa();
    const int o = g_floatOverride.load(std::memory_order_relaxed);
    if (o >= 0 && g_floatOverrideGeneration.load(std::memory_order_relaxed) == selectionGeneration() && floatDotAllowed(FloatDot(o), isa))
        return FloatDot(o);
    return packedFormFor(isa);
}

const char *floatDotName(FloatDot d)
{
    switch (d) {
    case FloatDot::Fp32: return "fp32";
    case FloatDot::Avx512Bf16: return "bf16";
    case FloatDot::Avx2Bf16: return "bf16-avx2";
    case FloatDot::Avx512Widened: return "bf16-avx512bw";
    case FloatDot::Avx2Int16: return "int16-avx2";
    case FloatDot::AvxVnniInt16: return "int16-avxvnni";
    case FloatDot::Avx512Int16: return "int16-avx512bw";
    case FloatDot::Avx512VnniInt16: return "int16-avx512vnni";
    }
    return "?";
}

void toBf16(const float *x, uint16_t *y, int64_t n)
{
#ifdef COMPUTE_X86
    const FloatDot form = activeFloatDot();
    if (form != FloatDot::Fp32 && activeIsa() == Isa::Avx512) {
        toBf16Avx512(x, y, n);
        return;
    }
    if (form != FloatDot::Fp32) {
        toBf16Avx2(x, y, n);
        return;
    }
#endif
    for (int64_t i = 0; i < n; ++i)
        y[i] = roundBf16(x[i]);
}

void fromBf16(const uint16_t *x, float *y, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        y[i] = widenBf16(x[i]);
}

namespace {

std::unique_ptr<Bf16Panels> packParts(const std::vector<const WeightMatrix *> &parts, const std::vector<int> *kOrder,
                                      void *storage)
{
    if (!packedFloatDotSupported() || parts.empty())
        return nullptr;
    const int cols = parts.front()->cols;
    int rows = 0;
    for (const WeightMatrix *w : parts) {
        if (w->format == WeightMatrix::Format::Affine || w->rows <= 0 || w->cols != cols)
            return nullptr;
        rows += w->rows;
    }
    if (cols <= 0 || (kOrder && int(kOrder->size()) != cols))
        return nullptr;
    auto p = std::make_unique<Bf16Panels>();
    const int width = packedPanelWidth();
    if (storage)
        p->attach(rows, cols, static_cast<uint32_t *>(storage), width);
    else
        p->allocate(rows, cols, width);
    const bool int16 = isInt16FloatDot(activeFloatDot());
    if (int16) {
        p->codes = Bf16Panels::Codes::Int16;
        p->scales.assign(size_t(p->panels()) * width, 0.f);
    }
    std::vector<float> row(static_cast<size_t>(cols)), ordered(kOrder ? row.size() : 0);
    std::vector<uint16_t> h(size_t(p->pairs) * 2, 0);
    size_t part = 0;
    int first = 0; // first stacked row of parts[part]
    // Every word is written, the padding rows and the odd last input as zero.
    for (int n = 0; n < p->panels() * width; ++n) {
        uint32_t *dst = p->panel(n / width) + n % width;
        if (n < rows) {
            while (n - first >= parts[part]->rows)
                first += parts[part++]->rows;
            const WeightMatrix &w = *parts[part];
            if (int16) {
                dequantRow(w, n - first, row.data());
                if (kOrder) {
                    for (int k = 0; k < cols; ++k)
                        ordered[size_t(k)] = row[size_t((*kOrder)[size_t(k)])];
                    row.swap(ordered);
                }
                p->scales[size_t(n)] = int16Codes(row.data(), cols, h.data());
            } else if (w.format == WeightMatrix::Format::BF16 && !kOrder && cols % 2 == 0) {
                // Already bf16: a row's pairs are its 32-bit words.
                const uint8_t *src = w.row(n - first);
                for (int kp = 0; kp < p->pairs; ++kp)
                    std::memcpy(&dst[size_t(kp) * width], src + 4 * size_t(kp), 4);
                continue;
            } else {
                dequantRow(w, n - first, row.data());
                for (int k = 0; k < cols; ++k)
                    h[size_t(k)] = roundBf16(row[size_t(kOrder ? (*kOrder)[size_t(k)] : k)]);
            }
        } else {
            std::fill(h.begin(), h.end(), uint16_t(0));
        }
        for (int kp = 0; kp < p->pairs; ++kp)
            dst[size_t(kp) * width] = uint32_t(h[size_t(2 * kp)]) | uint32_t(h[size_t(2 * kp + 1)]) << 16;
    }
    return p;
}

} // namespace

std::unique_ptr<Bf16Panels> packBf16(const WeightMatrix &w, const std::vector<int> *kOrder, void *storage)
{
    return packParts({&w}, kOrder, storage);
}

std::unique_ptr<Bf16Panels> packBf16Stacked(const std::vector<const WeightMatrix *> &parts, void *storage)
{
    return packParts(parts, nullptr, storage);
}

namespace {

#ifdef COMPUTE_X86
// How the AVX2 products split their work: groups of up to `mostTiles` row
// tiles (evened out), by column ranges until there are some tasks a thread,
// the count chosen for the least idle share of the last round (tasks are
// handed out as threads come free); each range widens or codes the group's
// rows again, so a little is charged for each range past the fewest.
struct TileTasks {
    int groupTiles, groups, ranges;
};
// `narrowFree`: a narrower range costs the task no coding or widening more.
// Then, for a product of few row groups on many threads, more tasks a thread:
// a guest's cores run at different speeds (the host's other work beside
// them), and the last tasks to end on a slow core hold the loop up by a
// task's time. On 8 threads 8 tasks a thread (for 3) cut the caller's waits
// at the encoder layers' loop ends (52-143 rows: 1-2 groups) by half or more
// and the layers by 3-10 %; at 455 rows (5-6 groups) and on 2 threads they
// gained nothing or lost.
TileTasks splitTileTasks(int tiles, int mostTiles, int colBlocks, int threads, bool narrowFree = false)
{
    TileTasks t;
    const int groupsNeeded = (tiles + mostTiles - 1) / mostTiles;
    t.groupTiles = (tiles + groupsNeeded - 1) / groupsNeeded;
    t.groups = (tiles + t.groupTiles - 1) / t.groupTiles;
    const int perThread = narrowFree && t.groups <= 3 ? std::clamp(threads, 3, 8) : 3;
    const int least = std::clamp((perThread * threads + t.groups - 1) / t.groups, 1, colBlocks);
    t.ranges = least;
    double bestLoss = 1e9;
    for (int r = least; r <= std::min(colBlocks, 2 * least); ++r) {
        const int tasks = t.groups * r;
        const double loss = double((tasks + threads - 1) / threads * threads - tasks) / tasks + 0.02 * (r - least) / least;
        if (loss < bestLoss) {
            bestLoss = loss;
            t.ranges = r;
        }
    }
    return t;
}

// The AVX2 product: tasks of a group of 6-row tiles by a range of 16-column
// blocks. A task widens its rows to fp32 once per block of pairs (they stay in
// the second-level cache), then runs every column block of its range over all
// of them, so each block's panel is read once a task and each input is
// widened once for every column range, not once for every 16 columns.
void gemmAvx2(compute::ThreadPool &pool, const Bf16Panels &w, const Bf16Rows &a, int M, const Bf16Out &out)
{
    const BlockPlan plan = planBlocks(w, a, kAvx2BlockPairs);
    const int blocks = plan.blocks();
    const int N = w.rows, stride = w.width;
    const int tiles = (M + kAvx2TileRows - 1) / kAvx2TileRows;
    const int colBlocks = (N + kAvx2Cols - 1) / kAvx2Cols;
    auto blockPairs = [&](int b) {
        return (b + 1 < blocks ? plan.blockPair[size_t(b) + 1] : w.pairs) - plan.blockPair[size_t(b)];
    };
    int blockElems = 0; // the widest block's inputs
    for (int b = 0; b < blocks; ++b)
        blockElems = std::max(blockElems, 2 * blockPairs(b));
    const int64_t ldw = (blockElems + 15) / 16 * 16;
    // Rows of a group: their widened inputs within kAvx2WidenedBytes.
    const int mostTiles =
        std::clamp(int(kAvx2WidenedBytes / (size_t(kAvx2TileRows) * size_t(ldw) * sizeof(float))), 1, tiles);
    const auto [groupTiles, groups, ranges] = splitTileTasks(tiles, mostTiles, colBlocks, pool.size());
    pool.parallelFor(int64_t(groups) * ranges, [&](int64_t task) {
        const int g = int(task / ranges), r = int(task % ranges);
        const int cb0 = int(int64_t(colBlocks) * r / ranges), cb1 = int(int64_t(colBlocks) * (r + 1) / ranges);
        const int t0 = g * groupTiles, t1 = std::min(tiles, t0 + groupTiles), nt = t1 - t0;
        if (cb0 >= cb1 || nt <= 0)
            return;
        thread_local std::vector<float> partial, widened;
        const size_t tileFloats = size_t(kAvx2TileRows) * kAvx2Cols;
        float *sums = alignedScratch(partial, (blocks > 1 ? size_t(nt) * size_t(cb1 - cb0) : 1) * tileFloats);
        float *rowsF = alignedScratch(widened, size_t(nt) * kAvx2TileRows * size_t(ldw));
        const uint16_t *rows[kAvx2TileRows];
        for (int b = 0; b < blocks; ++b) {
            const Piece *pc = plan.pieces.data() + plan.blockStart[size_t(b)];
            const int npc = plan.blockStart[size_t(b) + 1] - plan.blockStart[size_t(b)];
            const int pairs = blockPairs(b);
            for (int t = t0; t < t1; ++t) {
                for (int i = 0; i < kAvx2TileRows; ++i) {
                    // A short last tile repeats its last row; those results are dropped.
                    const int64_t m = std::min(t * kAvx2TileRows + i, M - 1);
                    rows[i] = a.base + (a.rowOffsets ? a.rowOffsets[m] : m * a.lda);
                }
                widenRowsAvx2(rows, pc, npc, rowsF + size_t(t - t0) * kAvx2TileRows * ldw, ldw);
            }
            for (int cb = cb0; cb < cb1; ++cb) {
                const int n0 = cb * kAvx2Cols;
                const uint32_t *panel = w.panel(n0 / stride) + n0 % stride + size_t(plan.blockPair[size_t(b)]) * stride;
                for (int t = t0; t < t1; ++t) {
                    float *c = sums + (blocks > 1 ? size_t(t - t0) * (cb1 - cb0) + (cb - cb0) : 0) * tileFloats;
                    if (b == 0)
                        std::fill(c, c + tileFloats, 0.f);
                    tileAvx2(rowsF + size_t(t - t0) * kAvx2TileRows * ldw, ldw, pairs, panel, stride, c);
                    if (b == blocks - 1) {
                        const int m0 = t * kAvx2TileRows;
                        storeTileAvx2(c, std::min(kAvx2TileRows, M - m0), m0, n0, N, out);
                    }
                }
            }
        }
    });
}

// The integer products: gemmAvx2's tasks (a group of 6-row tiles by a range of
// column blocks), the group's rows coded to int16 once per block of pairs in
// place of being widened, each tile summed run by run into fp32 and scaled by
// its outputs' scales before the store. `cols` is the tile's width, 16 (AVX2)
// or 32 (AVX-512).
using Int16Tile = void (*)(const int16_t *, int64_t, int, const uint32_t *, int64_t, float *, const float *, int64_t,
                          const uint32_t *, int);

void gemmInt16(compute::ThreadPool &pool, const Bf16Panels &w, const Bf16Rows &a, int M, const Bf16Out &out, Int16Tile tile,
               int cols, Int16Tile halfTile = nullptr)
{
    const BlockPlan plan = planBlocks(w, a, kAvx2BlockPairs);
    const int blocks = plan.blocks();
    const int N = w.rows, stride = w.width;
    const int tiles = (M + kAvx2TileRows - 1) / kAvx2TileRows;
    const int colBlocks = (N + cols - 1) / cols;
    auto blockPairs = [&](int b) {
        return (b + 1 < blocks ? plan.blockPair[size_t(b) + 1] : w.pairs) - plan.blockPair[size_t(b)];
    };
    int blockElems = 0;
    for (int b = 0; b < blocks; ++b)
        blockElems = std::max(blockElems, 2 * blockPairs(b));
    const int64_t ldq = (blockElems + 15) / 16 * 16;
    const int runs = (blockElems / 2 + kRunPairs - 1) / kRunPairs; // per row and block, at most
    const int mostTiles =
        std::clamp(int(kAvx2WidenedBytes / (size_t(kAvx2TileRows) * size_t(ldq) * sizeof(int16_t))), 1, tiles);
    // Rows coded once for every task (below) make narrower ranges free.
    const size_t tileCodes = size_t(kAvx2TileRows) * size_t(ldq), tileScales = size_t(kAvx2TileRows) * size_t(runs);
    const bool codesFit = size_t(tiles) * size_t(blocks) * tileCodes * sizeof(int16_t) <= kCodedOnceBytes;
    const auto [groupTiles, groups, ranges] = splitTileTasks(tiles, mostTiles, colBlocks, pool.size(), codesFit);
    const size_t tileFloats = size_t(kAvx2TileRows) * size_t(cols);
    // Codes tile t's rows of block b at q (kAvx2TileRows rows of ldq) and
    // their run scales at sc (rows of `runs`).
    auto codeTile = [&](int b, int t, int16_t *q, float *sc, float *tmp) {
        const Piece *pc = plan.pieces.data() + plan.blockStart[size_t(b)];
        const int npc = plan.blockStart[size_t(b) + 1] - plan.blockStart[size_t(b)];
        for (int i = 0; i < kAvx2TileRows; ++i) {
            // A short last tile repeats its last row; those results are dropped.
            const int64_t m = std::min(t * kAvx2TileRows + i, M - 1);
            codeRowAvx2(a.base + (a.rowOffsets ? a.rowOffsets[m] : m * a.lda), pc, npc, q + size_t(i) * size_t(ldq),
                        sc + size_t(i) * size_t(runs), tmp);
        }
    };
    // Where several tasks share a group's rows and all the product's coded
    // rows are small (the layers' 143 rows), they are coded once, up front:
    // each of a group's tasks coding them again was a twelfth of the layers'
    // time on 8 threads. The convolutions' tall inputs stay coded per task.
    const bool codedOnce = ranges > 1 && codesFit;
    int16_t *allQ = nullptr;
    float *allScales = nullptr;
    if (codedOnce) {
        thread_local std::vector<int16_t> allCoded;
        thread_local std::vector<float> allRunScales;
        allQ = alignedScratch(allCoded, size_t(tiles) * size_t(blocks) * tileCodes);
        allScales = alignedScratch(allRunScales, size_t(tiles) * size_t(blocks) * tileScales);
        pool.parallelFor(tiles, [&](int64_t t) {
            thread_local std::vector<float> widened;
            float *tmp = alignedScratch(widened, size_t(ldq));
            for (int b = 0; b < blocks; ++b) {
                const size_t at = size_t(b) * size_t(tiles) + size_t(t);
                codeTile(b, int(t), allQ + at * tileCodes, allScales + at * tileScales, tmp);
            }
        });
    }
    pool.parallelFor(int64_t(groups) * ranges, [&](int64_t task) {
        const int g = int(task / ranges), r = int(task % ranges);
        const int cb0 = int(int64_t(colBlocks) * r / ranges), cb1 = int(int64_t(colBlocks) * (r + 1) / ranges);
        const int t0 = g * groupTiles, t1 = std::min(tiles, t0 + groupTiles), nt = t1 - t0;
        if (cb0 >= cb1 || nt <= 0)
            return;
        thread_local std::vector<float> partial, runScales, widened;
        thread_local std::vector<int16_t> coded;
        float *sums = alignedScratch(partial, (blocks > 1 ? size_t(nt) * size_t(cb1 - cb0) : 1) * tileFloats);
        int16_t *rowsQ = codedOnce ? nullptr : alignedScratch(coded, size_t(nt) * tileCodes);
        float *sc = codedOnce ? nullptr : alignedScratch(runScales, size_t(nt) * tileScales);
        float *tmp = codedOnce ? nullptr : alignedScratch(widened, size_t(ldq));
        for (int b = 0; b < blocks; ++b) {
            const int pairs = blockPairs(b);
            if (codedOnce) {
                rowsQ = allQ + (size_t(b) * size_t(tiles) + size_t(t0)) * tileCodes;
                sc = allScales + (size_t(b) * size_t(tiles) + size_t(t0)) * tileScales;
            } else {
                for (int t = t0; t < t1; ++t)
                    codeTile(b, t, rowsQ + size_t(t - t0) * tileCodes, sc + size_t(t - t0) * tileScales, tmp);
            }
            for (int cb = cb0; cb < cb1; ++cb) {
                const int n0 = cb * cols;
                const uint32_t *panel = w.panel(n0 / stride) + n0 % stride + size_t(plan.blockPair[size_t(b)]) * stride;
                // A last block of half the tile's width or less (480 outputs) takes the half tile.
                const Int16Tile blockTile = halfTile && N - n0 <= cols / 2 ? halfTile : tile;
                // The next column block's weights (or the next block of pairs') asked
                // for while this one runs, a share in each tile: the products whose
                // weights exceed the second-level cache waited on them.
                const uint32_t *next = nullptr;
                int nextPairs = 0;
                if (cb + 1 < cb1) {
                    const int n1 = n0 + cols;
                    next = w.panel(n1 / stride) + n1 % stride + size_t(plan.blockPair[size_t(b)]) * stride;
                    nextPairs = pairs;
                } else if (b + 1 < blocks) {
                    const int n1 = cb0 * cols;
                    next = w.panel(n1 / stride) + n1 % stride + size_t(plan.blockPair[size_t(b) + 1]) * stride;
                    nextPairs = blockPairs(b + 1);
                }
                for (int t = t0, r1 = 0; t < t1; ++t) {
                    const int r0 = r1;
                    r1 = next ? (nextPairs * (t - t0 + 1)) / nt : 0;
                    float *c = sums + (blocks > 1 ? size_t(t - t0) * (cb1 - cb0) + (cb - cb0) : 0) * tileFloats;
                    if (b == 0)
                        std::fill(c, c + tileFloats, 0.f);
                    const int16_t *q = rowsQ + size_t(t - t0) * kAvx2TileRows * size_t(ldq);
                    const float *rowScales = sc + size_t(t - t0) * kAvx2TileRows * size_t(runs);
                    blockTile(q, ldq, pairs, panel, stride, c, rowScales, runs, next ? next + size_t(r0) * stride : nullptr,
                              r1 - r0);
                    if (b == blocks - 1) {
                        const int m0 = t * kAvx2TileRows;
                        for (int j = 0; j < cols && n0 + j < N; j += kAvx2Cols) {
                            float *part = c + size_t(j / kAvx2Cols) * kAvx2TileRows * kAvx2Cols;
                            scaleColumnsAvx2(part, w.scales.data() + n0 + j);
                            storeTileAvx2(part, std::min(kAvx2TileRows, M - m0), m0, n0 + j, N, out);
                        }
                    }
                }
            }
        }
    });
}
#endif

} // namespace

void gemmBf16(compute::ThreadPool &pool, const Bf16Panels &w, const Bf16Rows &a, int M, const Bf16Out &out)
{
#ifdef COMPUTE_X86
    if (M <= 0)
        return;
    const FloatDot form = activeFloatDot();
    if (w.codes == Bf16Panels::Codes::Int16) {
        // Integer panels run on the integer products of the instruction set in
        // force (VNNI where the CPU has it, unless the plain form is set), the
        // 512-bit tile where the panels are wide enough for it.
        // With VNNI the panel-wide tile, whose broadcasts are half the 32-column
        // one's per product (one core: 6-22 % less time on the encoder's
        // shapes); vpmaddwd and vpaddd are bound by their own ports instead,
        // and the wide form of those was slower.
        const bool vnni512 = cpuHas(Feature::Avx512Vnni) && form != FloatDot::Avx512Int16;
        if (activeIsa() == Isa::Avx512 && vnni512 && w.width % 64 == 0) {
            gemmInt16(pool, w, a, M, out, tileInt16Avx512<true, 4>, 64, tileInt16Avx512<true, 2>);
        } else if (activeIsa() == Isa::Avx512 && w.width % 32 == 0) {
            gemmInt16(pool, w, a, M, out, vnni512 ? tileInt16Avx512<true, 2> : tileInt16Avx512<false, 2>, 32);
        } else {
            const bool vnni = cpuHas(Feature::AvxVnni) && form != FloatDot::Avx2Int16;
            gemmInt16(pool, w, a, M, out, vnni ? tileInt16Avx2<true> : tileInt16Avx2<false>, kAvx2Cols);
        }
        return;
    }
    // Panels packed for the AVX2 tile's width (a model loaded under an AVX2 cap) run on it.
    if (form == FloatDot::Avx2Bf16 || w.width != kPanel) {
        gemmAvx2(pool, w, a, M, out);
        return;
    }
    const TileFn *tileForms = form == FloatDot::Avx512Bf16 ? kTiles : kWideTiles;
    const int N = w.rows;
    const BlockPlan plan = planBlocks(w, a);
    const std::vector<Piece> &pieces = plan.pieces;
    const std::vector<int> &blockStart = plan.blockStart, &blockPair = plan.blockPair;
    const int blocks = plan.blocks();

    const int tiles = (M + kTileRows - 1) / kTileRows;
    const int panels = w.panels();
    // Rows are split only until every worker has a panel: each split reads the
    // panel again, and at eight splits per worker those reads cost more than
    // the uneven last round they avoid (an encoder block on 8 threads 20.5-21.3
    // -> 18.3-19.4 ms, on 2 and 4 no slower).
    const int wanted = pool.size();
    const int leastGroups = std::clamp((wanted + panels - 1) / panels, 1, tiles);
    // More row groups where they even the last round of tasks (the layers'
    // 14 or 42 panels on 8 threads left a quarter or three quarters of the
    // threads idle in it), each extra split weighed as 2 % for its reads.
    int groupTiles = (tiles + leastGroups - 1) / leastGroups;
    double bestCost = 1e9;
    for (int g = leastGroups; g <= std::min(tiles, 4 * leastGroups); ++g) {
        const int gt = (tiles + g - 1) / g;
        const int64_t tasks = int64_t(panels) * ((tiles + gt - 1) / gt);
        const double rounds = double((tasks + wanted - 1) / wanted);
        const double cost = rounds * gt * wanted / (double(panels) * tiles) + 0.02 * (g - leastGroups);
        if (cost < bestCost - 1e-9) {
            bestCost = cost;
            groupTiles = gt;
        }
    }
    const int groups = (tiles + groupTiles - 1) / groupTiles;
    pool.parallelFor(int64_t(panels) * groups, [&](int64_t task) {
        const int p = int(task / groups), g = int(task % groups);
        const int t0 = g * groupTiles, t1 = std::min(tiles, t0 + groupTiles);
        const int n0 = p * kPanel;
        const int nrv = std::min(4, (std::min(kPanel, N - n0) + 15) / 16);
        const TileFn tile = tileForms[nrv];
        thread_local std::vector<float, std::allocator<float>> partial;
        const size_t need = size_t(blocks > 1 ? t1 - t0 : 1) * kTileRows * kPanel + 16;
        if (partial.size() < need)
            partial.resize(need);
        // 64-byte aligned view of the buffer for the tile loads and stores.
        float *buf = reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(partial.data()) + 63) & ~uintptr_t(63));
        const uint16_t *rows[kTileRows];
        auto rowStarts = [&](int t) {
            for (int i = 0; i < kTileRows; ++i) {
                // A short last tile repeats its last row; those results are dropped.
                const int64_t m = std::min(t * kTileRows + i, M - 1);
                rows[i] = a.base + (a.rowOffsets ? a.rowOffsets[m] : m * a.lda);
            }
        };
        auto finish = [&](int t, const float *c) {
            const int m0 = t * kTileRows;
            storeTile(c, std::min(kTileRows, M - m0), m0, n0, N, out);
        };
        if (blocks == 1) {
            for (int t = t0; t < t1; ++t) {
                rowStarts(t);
                tile(rows, pieces.data(), int(pieces.size()), w.panel(p), buf, false);
                finish(t, buf);
            }
            return;
        }
        for (int b = 0; b < blocks; ++b) {
            const Piece *pc = pieces.data() + blockStart[size_t(b)];
            const int npc = blockStart[size_t(b) + 1] - blockStart[size_t(b)];
            const uint32_t *panel = w.panel(p) + size_t(blockPair[size_t(b)]) * kPanel;
            for (int t = t0; t < t1; ++t) {
                rowStarts(t);
                float *c = buf + size_t(t - t0) * kTileRows * kPanel;
                tile(rows, pc, npc, panel, c, b > 0);
                if (b == blocks - 1)
                    finish(t, c);
            }
        }
    });
#else
    (void)pool;
    (void)w;
    (void)a;
    (void)M;
    (void)out;
#endif
}

void windowAttentionBf16(const float *q, const float *k, const float *v, int ld, int rows, int hd, float scale,
                         float *out, uint16_t *outB, int ldo, int i0, int i1)
{
#ifdef COMPUTE_X86
    if (i1 <= i0 || rows <= 0 || hd % 2)
        return;
    if (activeFloatDot() != FloatDot::Avx512Bf16)
        encoder::windowAttention(q, k, v, ld, rows, hd, scale, out, ldo, i0, i1, outB);
    else
        windowAttentionBf16Impl(q, k, v, ld, rows, hd, scale, out, outB, ldo, i0, i1);
#else
    (void)q, (void)k, (void)v, (void)ld, (void)rows, (void)hd, (void)scale, (void)out, (void)outB, (void)ldo, (void)i0,
        (void)i1;
#endif
}

} // namespace brintovale::qwen3::kernels
