// Integer dot-product kernels for affine weights. Compiled with -O3; each
// function carries the target attribute of the instructions it uses and runs
// only when cpuid reports them.
//
// Prepared input (written into the caller's cols-float buffer): per chunk of 64
// inputs, 64 int8 codes, then after all chunks one fp32 scale per 32-bit lane of
// a 512-bit product (16 per chunk). The code order matches how the weights are
// widened: for 4 bits the 32 packed bytes of a chunk give [low nibbles, high
// nibbles], i.e. [evens of unit 0, evens of unit 1, odds of unit 0, odds of
// unit 1] for units of 32 inputs; for 8 bits the codes keep their order. Lanes
// of a product then each hold values of a single 32-input unit, which shares one
// input scale and one weight scale (groups are 32 inputs or multiples of 64).
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"

#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/SpeechModels/Compute/X86Intrinsics.h"
#ifdef COMPUTE_X86
#include "Platform/SpeechModels/Qwen3/Avx2Math.h"
#include "Platform/SpeechModels/Qwen3/Avx512Math.h"
#endif

namespace brintovale::qwen3::kernels {

namespace {

inline int chunksOf(int cols) { return (cols + 63) / 64; }

inline float fromBits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A row's scales and biases: the bf16 pairs when the matrix has them (half the
// bytes a decode step reads besides the codes), else the fp32 copies.
struct RowScales {
    const float *s = nullptr, *b = nullptr;
    const uint32_t *sb = nullptr;
    RowScales() = default;
    RowScales(const WeightMatrix &w, int r)
    {
        const size_t at = size_t(r) * w.groups();
        if (!w.scaleBias.empty())
            sb = w.scaleBias.data() + at;
        else
            s = w.scales.data() + at, b = w.biases.data() + at;
    }
    float scale(int g) const { return sb ? fromBits(sb[g] << 16) : s[g]; }
};

struct PreparedView {
    const int8_t *codes;
    const float *laneScales;
    // 4-bit rows in groups of 64 only: each unit's input scale once, per four
    // groups [unit 0 of each, unit 1 of each] (see blockScalesWritten).
    const float *blockScales;
    // The same layout's codes again for the 512-bit one-row products, which
    // take two groups' codes (64 bytes) in one load: per pair of groups the
    // even inputs of both (as `codes` holds them, group by group), then the
    // odd ones, for groups in whole blocks of eight; and per block the units'
    // scales in the lanes those products fold the pairs into (pairFoldLane).
    const int8_t *pairCodes;
    const float *pairBlockScales;
};

// Where the paired products' block scales start, in floats from the lane
// scales: after the four-group blocks' (eight floats a block, the last one
// partly filled).
inline size_t pairBlockScalesAt(size_t chunks) { return chunks * 16 + (chunks + 3) / 4 * 8; }

inline PreparedView view(const float *prepared, int cols)
{
    const auto *codes = reinterpret_cast<const int8_t *>(prepared);
    const size_t chunks = size_t(chunksOf(cols));
    const auto *lanes = reinterpret_cast<const float *>(codes + chunks * 64);
    return {codes, lanes, lanes + chunks * 16, codes + chunks * 64 * 3, lanes + pairBlockScalesAt(chunks)};
}

// The layout whose one-row products fold several groups' integer sums before
// their float steps; its prepared input has room for the extra scales and the
// paired codes (codes, lane scales and both kinds of block scales take at most
// 2.25 cols bytes and 32 more of the 4 cols, the paired codes the last cols).
inline bool blockScalesWritten(int cols, int groupSize, int bits)
{
    return bits == 4 && groupSize == 64 && cols % 64 == 0;
}

// Where unit `unit` of group j (0-7) of a block lands among the 16 lanes the
// paired products fold a block into: [unit 0 of groups 0, 2, 4, 6; unit 1 of
// the same; unit 0 of groups 1, 3, 5, 7; unit 1 of those].
constexpr int pairFoldLane(int j, int unit) { return (j % 2) * 8 + unit * 4 + j / 2; }

#ifdef COMPUTE_X86
#define AVX2_FN __attribute__((target("avx2,fma,f16c")))
#define AVXVNNI_FN __attribute__((target("avx2,fma,f16c,avxvnni")))
#define BW512_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))
#define VNNI512_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))
#define VNNI512_GFNI_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,gfni,avx2,fma,f16c")))

bool cpuAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"); }
// The extensions as the tier in force allows them (a capped tier runs as a CPU without them).
bool cpuAvxVnni() { return cpuAvx2() && cpuHas(Feature::AvxVnni); }
bool cpuVnni512() { return cpuAvx2() && cpuHas(Feature::Avx512Vnni); }
bool cpuGfni() { return cpuHas(Feature::Gfni); }


// Quantises 32 inputs to int8 codes in order; returns the scale and their sum.
AVX2_FN inline __m256i quantizeUnit(const float *x, float *scale, float *sum)
{
    const __m256 v0 = _mm256_loadu_ps(x), v1 = _mm256_loadu_ps(x + 8), v2 = _mm256_loadu_ps(x + 16),
                 v3 = _mm256_loadu_ps(x + 24);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_and_ps(v0, absMask), _mm256_and_ps(v1, absMask)),
                                   _mm256_max_ps(_mm256_and_ps(v2, absMask), _mm256_and_ps(v3, absMask)));
    const float amax = avx2::hmax(m);
    *scale = amax / 127.f;
    *sum = avx2::hsum(_mm256_add_ps(_mm256_add_ps(v0, v1), _mm256_add_ps(v2, v3)));
    const __m256 inv = _mm256_set1_ps(amax > 0 ? 127.f / amax : 0.f);
    const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(v0, inv)), i1 = _mm256_cvtps_epi32(_mm256_mul_ps(v1, inv)),
                  i2 = _mm256_cvtps_epi32(_mm256_mul_ps(v2, inv)), i3 = _mm256_cvtps_epi32(_mm256_mul_ps(v3, inv));
    const __m256i b = _mm256_packs_epi16(_mm256_packs_epi32(i0, i1), _mm256_packs_epi32(i2, i3));
    return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}


// Inputs [begin, end) of the row (both multiples of 32 and of the group; end
// may be cols): every unit's codes, lane scales and group sums depend on its
// own inputs alone, so pieces prepared apart give the whole row's bit for bit.
AVX2_FN void prepareAvx2(const float *x, int cols, int groupSize, int bits, float *prepared, float *xsum, int begin,
                         int end)
{
    auto *codes = reinterpret_cast<int8_t *>(prepared);
    const int chunks = chunksOf(cols);
    auto *lanes = reinterpret_cast<float *>(codes + size_t(chunks) * 64);
    // Evens then odds within each 128-bit lane.
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                           12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const int units = cols / 32;
    float *blocks = blockScalesWritten(cols, groupSize, bits) ? lanes + size_t(chunks) * 16 : nullptr;
    float *pairBlocks = lanes + pairBlockScalesAt(size_t(chunks));
    int8_t *pairCodes = codes + size_t(chunks) * 64 * 3;
    const int pairedGroups = cols / 64 / 8 * 8;
    // Each group's sum is stored once, whole: a thread that prepares the same
    // input again while others read it (a decoding step catching a late one
    // up) writes only the values already there.
    int group = begin / groupSize;
    float sum = 0;
    auto storeUpTo = [&](int g) {
        for (; group < g; ++group, sum = 0)
            xsum[group] = sum;
    };
    for (int u = begin / 32; u < end / 32; ++u) {
        float d, s;
        __m256i q = quantizeUnit(x + size_t(u) * 32, &d, &s);
        storeUpTo(u * 32 / groupSize);
        sum += s;
        const int c = u / 2, half = u % 2;
        int8_t *dst = codes + size_t(c) * 64;
        float *ls = lanes + size_t(c) * 16;
        if (bits == 4) {
            q = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(q, split), 0xD8); // [evens 16, odds 16]
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * half), _mm256_castsi256_si128(q));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 32 + 16 * half), _mm256_extracti128_si256(q, 1));
            _mm_storeu_ps(ls + 4 * half, _mm_set1_ps(d));
            _mm_storeu_ps(ls + 8 + 4 * half, _mm_set1_ps(d));
            if (blocks) {
                blocks[size_t(c / 4) * 8 + size_t(half) * 4 + size_t(c % 4)] = d;
                if (c < pairedGroups) {
                    int8_t *pair = pairCodes + size_t(c / 2) * 128 + size_t(c % 2) * 32 + size_t(half) * 16;
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(pair), _mm256_castsi256_si128(q));
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(pair + 64), _mm256_extracti128_si256(q, 1));
                    pairBlocks[size_t(c / 8) * 16 + size_t(pairFoldLane(c % 8, half))] = d;
                }
            }
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32 * half), q);
            _mm256_storeu_ps(ls + 8 * half, _mm256_set1_ps(d));
        }
    }
    storeUpTo(end / groupSize);
    if (units % 2 && end == cols) { // a last chunk of one unit: the missing half contributes nothing
        int8_t *dst = codes + size_t(chunks - 1) * 64;
        float *ls = lanes + size_t(chunks - 1) * 16;
        if (bits == 4) {
            std::memset(dst + 16, 0, 16);
            std::memset(dst + 48, 0, 16);
            std::fill(ls + 4, ls + 8, 0.f);
            std::fill(ls + 12, ls + 16, 0.f);
        } else {
            std::memset(dst + 32, 0, 32);
            std::fill(ls + 8, ls + 16, 0.f);
        }
    }
}

// sum over groups of bias * exact input sum
AVX2_FN inline float biasTermAvx2(const RowScales &rs, const float *xsum, int groups)
{
    __m256 acc = _mm256_setzero_ps();
    int g = 0;
    const __m256i high = _mm256_set1_epi32(int(0xFFFF0000u));
    for (; g + 8 <= groups; g += 8) {
        const __m256 b = rs.sb ? _mm256_castsi256_ps(_mm256_and_si256(
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rs.sb + g)), high))
                               : _mm256_loadu_ps(rs.b + g);
        acc = _mm256_fmadd_ps(b, _mm256_loadu_ps(xsum + g), acc);
    }
    float s = avx2::hsum(acc);
    for (; g < groups; ++g)
        s += (rs.sb ? fromBits(rs.sb[g] & 0xFFFF0000u) : rs.b[g]) * xsum[g];
    return s;
}

// ---------------------------------------------------------------- 256-bit forms
// One 32-input half of a chunk per step. Vnni uses vpdpbusd; otherwise 4-bit
// codes go through maddubs (15 * 127 * 2 fits int16) and 8-bit codes are widened
// to int16 first, since 255 * 127 * 2 would saturate maddubs.
template <bool Vnni, int Bits>
inline __m256i dot32(__m256i w, __m256i x);

template <>
AVX2_FN inline __m256i dot32<false, 4>(__m256i w, __m256i x)
{
    return _mm256_madd_epi16(_mm256_maddubs_epi16(w, x), _mm256_set1_epi16(1));
}
template <>
AVX2_FN inline __m256i dot32<false, 8>(__m256i w, __m256i x)
{
    const __m256i wl = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(w)),
                  wh = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(w, 1));
    const __m256i xl = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(x)),
                  xh = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(x, 1));
    return _mm256_add_epi32(_mm256_madd_epi16(wl, xl), _mm256_madd_epi16(wh, xh));
}
template <>
AVXVNNI_FN inline __m256i dot32<true, 4>(__m256i w, __m256i x)
{
    return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), w, x);
}
template <>
AVXVNNI_FN inline __m256i dot32<true, 8>(__m256i w, __m256i x)
{
    return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), w, x);
}

// The codes of chunk c of a row as two 256-bit halves matching the prepared
// input's halves. half: the row ends after the chunk's first 32 values.
template <int Bits>
AVX2_FN inline void weights256(const uint8_t *p, int c, bool half, __m256i *w0, __m256i *w1)
{
    if (Bits == 4) {
        const __m256i m4 = _mm256_set1_epi8(15);
        const __m256i raw = half ? _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + size_t(c) * 32)))
                                 : _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + size_t(c) * 32));
        *w0 = _mm256_and_si256(raw, m4);
        *w1 = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4);
    } else {
        *w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + size_t(c) * 64));
        *w1 = half ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + size_t(c) * 64 + 32));
    }
}

// Weight scales of chunk c with 32-input groups, per lane of the two halves:
// 4 bits [s0 x4, s1 x4] in both, 8 bits s0 then s1.
template <int Bits>
AVX2_FN inline void pairScales256(const RowScales &rs, int c, bool half, __m256 *s0, __m256 *s1)
{
    const float a = rs.scale(2 * c), b = half ? 0.f : rs.scale(2 * c + 1);
    if (Bits == 4) {
        *s0 = *s1 = _mm256_setr_ps(a, a, a, a, b, b, b, b);
    } else {
        *s0 = _mm256_set1_ps(a);
        *s1 = _mm256_set1_ps(b);
    }
}

// One body for both 256-bit forms; it is stamped out by a macro because a
// function may only inline what its own target attribute allows, and the AVX2
// form must not carry avxvnni.
#define QWEN3_MATVEC256_BODY(VNNI)                                                                                     \
    const int cols = w.cols, G = w.groupSize, groups = w.groups();                                                     \
    const int chunks = chunksOf(cols);                                                                                 \
    const uint8_t *p[R];                                                                                               \
    RowScales s[R];                                                                                                    \
    __m256 acc[R];                                                                                                     \
    for (int i = 0; i < R; ++i) {                                                                                      \
        p[i] = w.row(r + i);                                                                                           \
        s[i] = RowScales(w, r + i);                                                                                    \
        acc[i] = _mm256_setzero_ps();                                                                                  \
    }                                                                                                                  \
    if (G >= 64) {                                                                                                     \
        const int perGroup = G / 64;                                                                                   \
        for (int g = 0; g < groups; ++g) {                                                                             \
            __m256 ga[R];                                                                                              \
            for (int i = 0; i < R; ++i)                                                                                \
                ga[i] = _mm256_setzero_ps();                                                                           \
            for (int c = g * perGroup; c < (g + 1) * perGroup; ++c) {                                                  \
                const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xv.codes + size_t(c) * 64));   \
                const __m256i x1 =                                                                                     \
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xv.codes + size_t(c) * 64 + 32));             \
                const __m256 d0 = _mm256_loadu_ps(xv.laneScales + size_t(c) * 16);                                     \
                const __m256 d1 = _mm256_loadu_ps(xv.laneScales + size_t(c) * 16 + 8);                                 \
                for (int i = 0; i < R; ++i) {                                                                          \
                    __m256i w0, w1;                                                                                    \
                    weights256<Bits>(p[i], c, false, &w0, &w1);                                                        \
                    if (Bits == 4) { /* both halves share the lane scales */                                           \
                        const __m256i dp = _mm256_add_epi32(dot32<VNNI, Bits>(w0, x0), dot32<VNNI, Bits>(w1, x1));     \
                        ga[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dp), d0, ga[i]);                                    \
                    } else {                                                                                           \
                        ga[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot32<VNNI, Bits>(w0, x0)), d0, ga[i]);             \
                        ga[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot32<VNNI, Bits>(w1, x1)), d1, ga[i]);             \
                    }                                                                                                  \
                }                                                                                                      \
            }                                                                                                          \
            for (int i = 0; i < R; ++i)                                                                                \
                acc[i] = _mm256_fmadd_ps(ga[i], _mm256_set1_ps(s[i].scale(g)), acc[i]);                                \
        }                                                                                                              \
    } else {                                                                                                           \
        const bool tail = cols % 64 != 0;                                                                              \
        for (int c = 0; c < chunks; ++c) {                                                                             \
            const bool half = tail && c == chunks - 1;                                                                 \
            const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xv.codes + size_t(c) * 64));       \
            const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xv.codes + size_t(c) * 64 + 32));  \
            const __m256 d0 = _mm256_loadu_ps(xv.laneScales + size_t(c) * 16);                                         \
            const __m256 d1 = _mm256_loadu_ps(xv.laneScales + size_t(c) * 16 + 8);                                     \
            for (int i = 0; i < R; ++i) {                                                                              \
                __m256 s0, s1;                                                                                         \
                pairScales256<Bits>(s[i], c, half, &s0, &s1);                                                          \
                __m256i w0, w1;                                                                                        \
                weights256<Bits>(p[i], c, half, &w0, &w1);                                                             \
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot32<VNNI, Bits>(w0, x0)), _mm256_mul_ps(s0, d0), acc[i]); \
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot32<VNNI, Bits>(w1, x1)), _mm256_mul_ps(s1, d1), acc[i]); \
            }                                                                                                          \
        }                                                                                                              \
    }                                                                                                                  \
    for (int i = 0; i < R; ++i)                                                                                        \
        y[i] = avx2::hsum(acc[i]) + biasTermAvx2(s[i], xsum, groups);

template <int Bits, int R>
AVXVNNI_FN void matvecVnni256Rows(const WeightMatrix &w, PreparedView xv, const float *xsum, int r, float *y)
{
    QWEN3_MATVEC256_BODY(true)
}

template <int Bits, int R>
AVX2_FN void matvecMaddRows(const WeightMatrix &w, PreparedView xv, const float *xsum, int r, float *y)
{
    QWEN3_MATVEC256_BODY(false)
}
#undef QWEN3_MATVEC256_BODY

// ---------------------------------------------------------------- 512-bit VNNI
// The codes of chunk c of a row in the prepared input's order.
template <int Bits>
BW512_FN inline __m512i weights512(const uint8_t *p, int c, bool half)
{
    if (Bits == 4 && !half) {
        // The 32 code bytes in both halves straight from the load, the upper
        // half's high nibbles shifted down: two vector operations, not three.
        const __m512i raw = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + size_t(c) * 32)));
        return _mm512_and_si512(_mm512_srlv_epi64(raw, _mm512_setr_epi64(0, 0, 0, 0, 4, 4, 4, 4)), _mm512_set1_epi8(15));
    }
    if (Bits == 4) {
        const __m256i raw = half ? _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + size_t(c) * 32)))
                                 : _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + size_t(c) * 32));
        return _mm512_and_si512(_mm512_inserti64x4(_mm512_castsi256_si512(raw), _mm256_srli_epi16(raw, 4), 1),
                                _mm512_set1_epi8(15));
    }
    return half ? _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + size_t(c) * 64)))
                : _mm512_loadu_si512(p + size_t(c) * 64);
}

// A group's scale in every lane: the bf16 word broadcast from memory and
// shifted into place (one vector operation, no trip through a general register).
// These forms take the row's scales as they are held (Packed: scaleBias's bf16
// words), chosen once per call rather than tested per group, which kept the
// groups' loop rolled with a branch in it (a third of a row's time).
template <bool Packed>
BW512_FN inline __m512 groupScale512As(const RowScales &rs, int g)
{
    if constexpr (Packed)
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_set1_epi32(int(rs.sb[g])), 16));
    else
        return _mm512_set1_ps(rs.s[g]);
}

// Sixteen groups' biases from `g` (those in m).
template <bool Packed>
BW512_FN inline __m512 groupBiases512As(const RowScales &rs, int g, __mmask16 m)
{
    if constexpr (Packed)
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_maskz_loadu_epi32(m, rs.sb + g), _mm512_set1_epi32(int(0xFFFF0000u))));
    else
        return _mm512_maskz_loadu_ps(m, rs.b + g);
}

VNNI512_FN inline __m512 groupScale512(const RowScales &rs, int g)
{
    return rs.sb ? groupScale512As<true>(rs, g) : groupScale512As<false>(rs, g);
}

// How far ahead of the rows being read their codes are asked for. The
// hardware's prefetchers stop at each 4 KiB page of the mapped weights (a few
// rows) and take a while to start again; asked for half a page ahead, the
// reads keep going across the page boundaries (on two busy cores the steps
// took about 10 % less). The read-ahead runs on past the call's last row to
// the matrix's end: a decoding step's calls are chunks of 10-70 KB, and the
// next chunk of a thread's share starts where its last one ended, so its first
// rows are already on their way (8 threads: steps about 7 % shorter).
constexpr size_t kPrefetchAhead = 2048;
// The same codes asked for again four times as far ahead, into the
// second-level cache only. Asked for into the first level, a core has only
// its few first-level misses in flight, and where the memory's latency under
// load is long (a guest on a busy host: eight threads reading 70 GB/s, a
// row's arithmetic half its read time) that is less than its share of the
// bandwidth; the second level keeps more going (8 threads, steps 3-8 %
// shorter, the AVX2 form's too).
constexpr size_t kFarAhead = 4 * kPrefetchAhead;

// ---------------------------------------------------------------- folded groups
// The one-row products of 4-bit rows in groups of 64 spent most of their
// instructions on float steps: per group and row a convert, a multiply by the
// input's scales and an fma by the group's scale, each over 16 lanes. The
// integer sums of eight groups fold first into one vector instead, so eight
// groups take one convert, one multiply and one fma. The codes are read two
// groups (64 bytes) to a load: the even inputs' products from the low
// nibbles and the odd inputs' from the high ones go into the same lanes, so a
// pair of groups is one vector of sums before the fold (a group per vector,
// folded, took fifteen operations a block where four pairs take six: from
// the caches on a Zen 4 core 22-30 -> 31-43 GB/s). The sums are rounded in
// another order than the prompt's GEMM tiles round them; one-row products
// need not match those.

// Four pairs' sums (each pair's quarters [group 0 unit 0, group 0 unit 1,
// group 1 unit 0, group 1 unit 1], four lanes each, at most 8 * 15 * 127)
// into one vector in pairFoldLane's lanes by two levels of packing to int16
// and adding neighbours (at most 16 and then 32 * 15 * 127 on the way,
// exact): six operations where eight groups folded one by one take fifteen.
BW512_FN __attribute__((always_inline)) inline __m512i foldFourPairs(__m512i a, __m512i b, __m512i c, __m512i d)
{
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i ab = _mm512_madd_epi16(_mm512_packs_epi32(a, b), ones);
    const __m512i cd = _mm512_madd_epi16(_mm512_packs_epi32(c, d), ones);
    return _mm512_madd_epi16(_mm512_packs_epi32(ab, cd), ones);
}

// A row's scales of groups g..g+7 in pairFoldLane's lanes.
template <bool Packed>
BW512_FN __attribute__((always_inline)) inline __m512 pairGroupScales(const RowScales &rs, int g)
{
    const __m512i order = _mm512_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6, 1, 3, 5, 7, 1, 3, 5, 7);
    if constexpr (Packed)
        return _mm512_castsi512_ps(_mm512_slli_epi32(
            _mm512_permutexvar_epi32(order, _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(rs.sb + g)))),
            16));
    else
        return _mm512_permutexvar_ps(order, _mm512_castps256_ps512(_mm256_loadu_ps(rs.s + g)));
}

BW512_FN __attribute__((always_inline)) inline __m512 foldedStep(__m512i folded, const float *blockScales, __m512 scales,
                                                                 __m512 acc)
{
    return _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(folded), _mm512_loadu_ps(blockScales)), scales, acc);
}

// One group on its own (the groups left after the blocks of eight), as the
// unfolded forms sum it.
BW512_FN __attribute__((always_inline)) inline __m512 groupStep(__m512i dp, const float *laneScales, __m512 scale, __m512 acc)
{
    return _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dp), _mm512_loadu_ps(laneScales)), scale, acc);
}

template <bool Packed>
BW512_FN __attribute__((always_inline)) inline __m512 biasTerms512(const RowScales &rs, int groups, const float *xsum,
                                                                   __m512 acc)
{
    for (int g = 0; g < groups; g += 16) {
        const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1);
        acc = _mm512_fmadd_ps(groupBiases512As<Packed>(rs, g, m), _mm512_maskz_loadu_ps(m, xsum + g), acc);
    }
    return acc;
}

// A row's sum before its horizontal reduction, for each way of taking a
// group's integer sums: DOT(p, g, x), x the group's input codes, and
// PAIR(p, k, e, o), groups 2k and 2k + 1 from one load of their codes against
// the pair's even (e) and odd (o) input codes. Blocks of eight groups go as
// four pairs, folded and scaled at once; groups after the blocks one by one.
// ahead: the row asks for its own lines ahead among its reads (the rows'
// loop decides where that stays inside the matrix).
#define QWEN3_X512(g) _mm512_loadu_si512(xv.codes + size_t(g) * 64)
#define QWEN3_XE512(k) _mm512_loadu_si512(xv.pairCodes + size_t(k) * 128)
#define QWEN3_XO512(k) _mm512_loadu_si512(xv.pairCodes + size_t(k) * 128 + 64)
#define QWEN3_FOLDED_ROWSUMS(NAME, TARGET, DOT, PAIR)                                                                  \
    template <int Groups, bool Packed>                                                                                 \
    TARGET __attribute__((always_inline)) inline __m512 NAME(const uint8_t *p, const RowScales &rs, int groups,        \
                                                             PreparedView xv, const float *xsum, bool ahead = false)   \
    {                                                                                                                  \
        if constexpr (Groups > 0)                                                                                      \
            groups = Groups;                                                                                           \
        __m512 acc = _mm512_setzero_ps();                                                                              \
        int g = 0;                                                                                                     \
        _Pragma("GCC unroll 8") for (; g + 8 <= groups; g += 8)                                                        \
        {                                                                                                              \
            const int k = g / 2;                                                                                       \
            if (ahead) { /* the lines these groups read, as far ahead as the rows' loop would ask */                   \
                const char *q = reinterpret_cast<const char *>(p) + size_t(g) * 32;                                    \
                for (int l = 0; l < 256; l += 64)                                                                      \
                    _mm_prefetch(q + kPrefetchAhead + l, _MM_HINT_T0);                                                 \
                for (int l = 0; l < 256; l += 64)                                                                      \
                    _mm_prefetch(q + kFarAhead + l, _MM_HINT_T1);                                                      \
            }                                                                                                          \
            const __m512i f = foldFourPairs(PAIR(p, k, QWEN3_XE512(k), QWEN3_XO512(k)),                                \
                                            PAIR(p, k + 1, QWEN3_XE512(k + 1), QWEN3_XO512(k + 1)),                    \
                                            PAIR(p, k + 2, QWEN3_XE512(k + 2), QWEN3_XO512(k + 2)),                    \
                                            PAIR(p, k + 3, QWEN3_XE512(k + 3), QWEN3_XO512(k + 3)));                   \
            acc = foldedStep(f, xv.pairBlockScales + size_t(g) * 2, pairGroupScales<Packed>(rs, g), acc);              \
        }                                                                                                              \
        for (; g < groups; ++g) {                                                                                      \
            if (ahead && g % 2 == 0) {                                                                                 \
                _mm_prefetch(reinterpret_cast<const char *>(p) + size_t(g) * 32 + kPrefetchAhead, _MM_HINT_T0);        \
                _mm_prefetch(reinterpret_cast<const char *>(p) + size_t(g) * 32 + kFarAhead, _MM_HINT_T1);             \
            }                                                                                                          \
            acc = groupStep(DOT(p, g, QWEN3_X512(g)), xv.laneScales + size_t(g) * 16, groupScale512As<Packed>(rs, g),  \
                            acc);                                                                                      \
        }                                                                                                              \
        return biasTerms512<Packed>(rs, groups, xsum, acc);                                                            \
    }

template <int Bits, int R>
VNNI512_FN void matvecVnni512Rows(const WeightMatrix &w, PreparedView xv, const float *xsum, int r, float *y)
{
    const int cols = w.cols, G = w.groupSize, groups = w.groups();
    const int chunks = chunksOf(cols);
    const uint8_t *p[R];
    RowScales s[R];
    __m512 acc[R];
    for (int i = 0; i < R; ++i) {
        p[i] = w.row(r + i);
        s[i] = RowScales(w, r + i);
        acc[i] = _mm512_setzero_ps();
    }
    if (G == 64 && R == 1) {
        // One chunk per group, the usual layout: a product, its scale and two
        // accumulators taking turns, so the adds of successive groups overlap.
        __m512 acc1 = _mm512_setzero_ps();
        const RowScales &rs = s[0];
        int g = 0;
        for (; g + 2 <= groups; g += 2) {
            const __m512i x0 = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
            const __m512i x1 = _mm512_loadu_si512(xv.codes + size_t(g + 1) * 64);
            const __m512i dp0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(p[0], g, false), x0);
            const __m512i dp1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(p[0], g + 1, false), x1);
            const __m512 f0 = _mm512_mul_ps(_mm512_cvtepi32_ps(dp0), _mm512_loadu_ps(xv.laneScales + size_t(g) * 16));
            const __m512 f1 = _mm512_mul_ps(_mm512_cvtepi32_ps(dp1), _mm512_loadu_ps(xv.laneScales + size_t(g + 1) * 16));
            acc[0] = _mm512_fmadd_ps(f0, groupScale512(rs, g), acc[0]);
            acc1 = _mm512_fmadd_ps(f1, groupScale512(rs, g + 1), acc1);
        }
        if (g < groups) {
            const __m512i x = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
            const __m512i dp = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(p[0], g, false), x);
            const __m512 f = _mm512_mul_ps(_mm512_cvtepi32_ps(dp), _mm512_loadu_ps(xv.laneScales + size_t(g) * 16));
            acc[0] = _mm512_fmadd_ps(f, groupScale512(rs, g), acc[0]);
        }
        acc[0] = _mm512_add_ps(acc[0], acc1);
    } else if (G >= 64) {
        const int perGroup = G / 64;
        for (int g = 0; g < groups; ++g) {
            __m512 ga[R];
            for (int i = 0; i < R; ++i)
                ga[i] = _mm512_setzero_ps();
            for (int c = g * perGroup; c < (g + 1) * perGroup; ++c) {
                const __m512i x = _mm512_loadu_si512(xv.codes + size_t(c) * 64);
                const __m512 d = _mm512_loadu_ps(xv.laneScales + size_t(c) * 16);
                for (int i = 0; i < R; ++i) {
                    const __m512i dp = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(p[i], c, false), x);
                    ga[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dp), d, ga[i]);
                }
            }
            for (int i = 0; i < R; ++i)
                acc[i] = _mm512_fmadd_ps(ga[i], groupScale512(s[i], g), acc[i]);
        }
    } else {
        // 32-input groups: [s0 x4, s1 x4, s0 x4, s1 x4] for 4 bits, [s0 x8, s1 x8] for 8.
        const __m512i pairIdx = Bits == 4 ? _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1)
                                          : _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
        const bool tail = cols % 64 != 0;
        for (int c = 0; c < chunks; ++c) {
            const bool half = tail && c == chunks - 1;
            const __m512i x = _mm512_loadu_si512(xv.codes + size_t(c) * 64);
            const __m512 d = _mm512_loadu_ps(xv.laneScales + size_t(c) * 16);
            for (int i = 0; i < R; ++i) {
                const __m512 sv = _mm512_permutexvar_ps(
                    pairIdx, _mm512_castps128_ps512(_mm_setr_ps(s[i].scale(2 * c), half ? 0.f : s[i].scale(2 * c + 1), 0.f, 0.f)));
                const __m512i dp = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(p[i], c, half), x);
                acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dp), _mm512_mul_ps(sv, d), acc[i]);
            }
        }
    }
    for (int i = 0; i < R; ++i) {
        const RowScales &rs = s[i];
        __m512 bs = acc[i];
        for (int g = 0; g < groups; g += 16) {
            const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1);
            const __m512 b = rs.sb ? _mm512_castsi512_ps(_mm512_and_si512(_mm512_maskz_loadu_epi32(m, rs.sb + g),
                                                                          _mm512_set1_epi32(int(0xFFFF0000u))))
                                   : _mm512_maskz_loadu_ps(m, rs.b + g);
            bs = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(m, xsum + g), bs);
        }
        y[i] = _mm512_reduce_add_ps(bs);
    }
}

// The codes of chunk c (a full one) as weights512 gives them. For 4 bits one
// affine bit transform takes each byte's low nibble in the lower half and its
// high nibble in the upper half (the matrix is per 64-bit lane), where the
// shift and the mask take two operations: a one-row product is bound by
// these operations on few threads.
template <int Bits>
VNNI512_GFNI_FN inline __m512i weights512Gfni(const uint8_t *p, int c)
{
    if (Bits == 8)
        return _mm512_loadu_si512(p + size_t(c) * 64);
    const __m512i raw = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + size_t(c) * 32)));
    const __m512i nibbles = _mm512_setr_epi64(0x0102040800000000LL, 0x0102040800000000LL, 0x0102040800000000LL,
                                              0x0102040800000000LL, 0x1020408000000000LL, 0x1020408000000000LL,
                                              0x1020408000000000LL, 0x1020408000000000LL);
    return _mm512_gf2p8affine_epi64_epi8(raw, nibbles, 0);
}

// Two groups' 64 code bytes: each byte's low nibble (an even input) in place,
// and its high nibble (the odd input beside it) shifted down.
BW512_FN inline __m512i pairCodes512(const uint8_t *p, int k)
{
    return _mm512_loadu_si512(p + size_t(k) * 64);
}
BW512_FN inline __m512i lowNibbles512(__m512i raw) { return _mm512_and_si512(raw, _mm512_set1_epi8(15)); }
BW512_FN inline __m512i highNibbles512(__m512i raw)
{
    return _mm512_and_si512(_mm512_srli_epi16(raw, 4), _mm512_set1_epi8(15));
}
VNNI512_GFNI_FN inline __m512i highNibbles512Gfni(__m512i raw)
{
    return _mm512_gf2p8affine_epi64_epi8(raw, _mm512_set1_epi64(0x1020408000000000LL), 0);
}

#define QWEN3_DOT_GFNI(p, g, x) _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<4>(p, g), x)
#define QWEN3_DOT_PLAIN(p, g, x) _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<4>(p, g, false), x)
#define QWEN3_DOT_BW(p, g, x) _mm512_madd_epi16(_mm512_maddubs_epi16(weights512<4>(p, g, false), x), _mm512_set1_epi16(1))
// A pair's sums: the odd inputs' products added onto the even ones' lane by
// lane, so each lane holds eight products of one unit of one group.
VNNI512_GFNI_FN __attribute__((always_inline)) inline __m512i pairSumsGfni(const uint8_t *p, int k, __m512i e, __m512i o)
{
    const __m512i raw = pairCodes512(p, k);
    return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), lowNibbles512(raw), e), highNibbles512Gfni(raw), o);
}
VNNI512_FN __attribute__((always_inline)) inline __m512i pairSumsPlain(const uint8_t *p, int k, __m512i e, __m512i o)
{
    const __m512i raw = pairCodes512(p, k);
    return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), lowNibbles512(raw), e), highNibbles512(raw), o);
}
// maddubs pairs of one input each are at most 2 * 15 * 127, the even and odd
// ones added 4 * 15 * 127, in int16; madd widens them to vpdpbusd's sums.
BW512_FN __attribute__((always_inline)) inline __m512i pairSumsBw(const uint8_t *p, int k, __m512i e, __m512i o)
{
    const __m512i raw = pairCodes512(p, k);
    return _mm512_madd_epi16(
        _mm512_add_epi16(_mm512_maddubs_epi16(lowNibbles512(raw), e), _mm512_maddubs_epi16(highNibbles512(raw), o)),
        _mm512_set1_epi16(1));
}
QWEN3_FOLDED_ROWSUMS(foldedRowGfni, VNNI512_GFNI_FN, QWEN3_DOT_GFNI, pairSumsGfni)
QWEN3_FOLDED_ROWSUMS(foldedRowPlain, VNNI512_FN, QWEN3_DOT_PLAIN, pairSumsPlain)
QWEN3_FOLDED_ROWSUMS(foldedRowBw, BW512_FN, QWEN3_DOT_BW, pairSumsBw)
#undef QWEN3_DOT_GFNI
#undef QWEN3_DOT_PLAIN
#undef QWEN3_DOT_BW
#undef QWEN3_FOLDED_ROWSUMS
#undef QWEN3_X512
#undef QWEN3_XE512
#undef QWEN3_XO512

// One row's sum before its horizontal reduction, for groups of 64 (one chunk
// each; 4-bit rows take the folded form above): the G == 64 path of matvecVnni512Rows<Bits, 1> and its bias term,
// the same operations in the same order. Inlined into the loop over rows with
// what does not change from row to row worked out once (a call and a division
// per row were a sixth of a 1024-wide row's time); Groups, where not 0, is the
// row's group count known at compile time, so the loop unrolls; Packed, whether
// the scales are scaleBias's bf16 words.
template <int Bits, int Groups, bool Packed>
VNNI512_GFNI_FN __attribute__((always_inline)) inline __m512 rowSumG64(const uint8_t *p, const RowScales &rs, int groups,
                                                                       PreparedView xv, const float *xsum)
{
    if constexpr (Bits == 4)
        return foldedRowGfni<Groups, Packed>(p, rs, groups, xv, xsum);
    if constexpr (Groups > 0)
        groups = Groups;
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    int g = 0;
#pragma GCC unroll 32
    for (; g + 2 <= groups; g += 2) {
        const __m512i x0 = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
        const __m512i x1 = _mm512_loadu_si512(xv.codes + size_t(g + 1) * 64);
        const __m512i dp0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<Bits>(p, g), x0);
        const __m512i dp1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<Bits>(p, g + 1), x1);
        const __m512 f0 = _mm512_mul_ps(_mm512_cvtepi32_ps(dp0), _mm512_loadu_ps(xv.laneScales + size_t(g) * 16));
        const __m512 f1 = _mm512_mul_ps(_mm512_cvtepi32_ps(dp1), _mm512_loadu_ps(xv.laneScales + size_t(g + 1) * 16));
        acc0 = _mm512_fmadd_ps(f0, groupScale512As<Packed>(rs, g), acc0);
        acc1 = _mm512_fmadd_ps(f1, groupScale512As<Packed>(rs, g + 1), acc1);
    }
    if (g < groups) {
        const __m512i x = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
        const __m512i dp = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<Bits>(p, g), x);
        const __m512 f = _mm512_mul_ps(_mm512_cvtepi32_ps(dp), _mm512_loadu_ps(xv.laneScales + size_t(g) * 16));
        acc0 = _mm512_fmadd_ps(f, groupScale512As<Packed>(rs, g), acc0);
    }
    __m512 bs = _mm512_add_ps(acc0, acc1);
    for (g = 0; g < groups; g += 16) {
        const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1);
        bs = _mm512_fmadd_ps(groupBiases512As<Packed>(rs, g, m), _mm512_maskz_loadu_ps(m, xsum + g), bs);
    }
    return bs;
}

// rowSumG64 of two rows at once: each group's input codes and lane scales
// are loaded once for both, every row's operations and their order unchanged,
// so each sum is rowSumG64's bit for bit. From the caches on a Zen 4 core
// (`bench_qwen3_decode --hot`) 21.1 -> 22.6 GB/s; in a step the reads decide.
template <int Bits, int Groups, bool Packed>
VNNI512_GFNI_FN __attribute__((always_inline)) inline void rowSumG64Pair(const uint8_t *pa, const RowScales &ra,
                                                                        const uint8_t *pb, const RowScales &rb,
                                                                        int groups, PreparedView xv, const float *xsum,
                                                                        __m512 &outA, __m512 &outB, bool ahead)
{
    static_assert(Bits == 8, "4-bit rows take one row at a time (QWEN3_G64_SINGLES)");
    (void)ahead;
    if constexpr (Groups > 0)
        groups = Groups;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
    int g = 0;
#pragma GCC unroll 32
    for (; g + 2 <= groups; g += 2) {
        const __m512i x0 = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
        const __m512i x1 = _mm512_loadu_si512(xv.codes + size_t(g + 1) * 64);
        const __m512 l0 = _mm512_loadu_ps(xv.laneScales + size_t(g) * 16);
        const __m512 l1 = _mm512_loadu_ps(xv.laneScales + size_t(g + 1) * 16);
        const __m512i da0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<Bits>(pa, g), x0);
        const __m512i db0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<Bits>(pb, g), x0);
        const __m512i da1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<Bits>(pa, g + 1), x1);
        const __m512i db1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<Bits>(pb, g + 1), x1);
        a0 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(da0), l0), groupScale512As<Packed>(ra, g), a0);
        b0 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(db0), l0), groupScale512As<Packed>(rb, g), b0);
        a1 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(da1), l1), groupScale512As<Packed>(ra, g + 1), a1);
        b1 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(db1), l1), groupScale512As<Packed>(rb, g + 1), b1);
    }
    if (g < groups) {
        const __m512i x = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
        const __m512 l = _mm512_loadu_ps(xv.laneScales + size_t(g) * 16);
        const __m512i da = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<Bits>(pa, g), x);
        const __m512i db = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512Gfni<Bits>(pb, g), x);
        a0 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(da), l), groupScale512As<Packed>(ra, g), a0);
        b0 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(db), l), groupScale512As<Packed>(rb, g), b0);
    }
    __m512 sa = _mm512_add_ps(a0, a1), sb = _mm512_add_ps(b0, b1);
    for (g = 0; g < groups; g += 16) {
        const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1);
        const __m512 xs = _mm512_maskz_loadu_ps(m, xsum + g);
        sa = _mm512_fmadd_ps(groupBiases512As<Packed>(ra, g, m), xs, sa);
        sb = _mm512_fmadd_ps(groupBiases512As<Packed>(rb, g, m), xs, sb);
    }
    outA = sa;
    outB = sb;
}

// rowSumG64 where the CPU has VNNI but no GFNI (Cascade Lake): the codes
// unpacked by a shift and a mask, the same integer sums and float steps.
template <int Bits, int Groups, bool Packed>
VNNI512_FN __attribute__((always_inline)) inline __m512 rowSumG64Plain(const uint8_t *p, const RowScales &rs, int groups,
                                                                      PreparedView xv, const float *xsum)
{
    if constexpr (Bits == 4)
        return foldedRowPlain<Groups, Packed>(p, rs, groups, xv, xsum);
    if constexpr (Groups > 0)
        groups = Groups;
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    int g = 0;
#pragma GCC unroll 32
    for (; g + 2 <= groups; g += 2) {
        const __m512i x0 = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
        const __m512i x1 = _mm512_loadu_si512(xv.codes + size_t(g + 1) * 64);
        const __m512i dp0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(p, g, false), x0);
        const __m512i dp1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(p, g + 1, false), x1);
        const __m512 f0 = _mm512_mul_ps(_mm512_cvtepi32_ps(dp0), _mm512_loadu_ps(xv.laneScales + size_t(g) * 16));
        const __m512 f1 = _mm512_mul_ps(_mm512_cvtepi32_ps(dp1), _mm512_loadu_ps(xv.laneScales + size_t(g + 1) * 16));
        acc0 = _mm512_fmadd_ps(f0, groupScale512As<Packed>(rs, g), acc0);
        acc1 = _mm512_fmadd_ps(f1, groupScale512As<Packed>(rs, g + 1), acc1);
    }
    if (g < groups) {
        const __m512i x = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
        const __m512i dp = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(p, g, false), x);
        const __m512 f = _mm512_mul_ps(_mm512_cvtepi32_ps(dp), _mm512_loadu_ps(xv.laneScales + size_t(g) * 16));
        acc0 = _mm512_fmadd_ps(f, groupScale512As<Packed>(rs, g), acc0);
    }
    __m512 bs = _mm512_add_ps(acc0, acc1);
    for (g = 0; g < groups; g += 16) {
        const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1);
        bs = _mm512_fmadd_ps(groupBiases512As<Packed>(rs, g, m), _mm512_maskz_loadu_ps(m, xsum + g), bs);
    }
    return bs;
}

// rowSumG64Pair for the form without GFNI.
template <int Bits, int Groups, bool Packed>
VNNI512_FN __attribute__((always_inline)) inline void rowSumG64PlainPair(const uint8_t *pa, const RowScales &ra,
                                                                        const uint8_t *pb, const RowScales &rb,
                                                                        int groups, PreparedView xv, const float *xsum,
                                                                        __m512 &outA, __m512 &outB, bool ahead)
{
    static_assert(Bits == 8, "4-bit rows take one row at a time (QWEN3_G64_SINGLES)");
    (void)ahead;
    if constexpr (Groups > 0)
        groups = Groups;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
    int g = 0;
#pragma GCC unroll 32
    for (; g + 2 <= groups; g += 2) {
        const __m512i x0 = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
        const __m512i x1 = _mm512_loadu_si512(xv.codes + size_t(g + 1) * 64);
        const __m512 l0 = _mm512_loadu_ps(xv.laneScales + size_t(g) * 16);
        const __m512 l1 = _mm512_loadu_ps(xv.laneScales + size_t(g + 1) * 16);
        const __m512i da0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(pa, g, false), x0);
        const __m512i db0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(pb, g, false), x0);
        const __m512i da1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(pa, g + 1, false), x1);
        const __m512i db1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(pb, g + 1, false), x1);
        a0 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(da0), l0), groupScale512As<Packed>(ra, g), a0);
        b0 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(db0), l0), groupScale512As<Packed>(rb, g), b0);
        a1 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(da1), l1), groupScale512As<Packed>(ra, g + 1), a1);
        b1 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(db1), l1), groupScale512As<Packed>(rb, g + 1), b1);
    }
    if (g < groups) {
        const __m512i x = _mm512_loadu_si512(xv.codes + size_t(g) * 64);
        const __m512 l = _mm512_loadu_ps(xv.laneScales + size_t(g) * 16);
        const __m512i da = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(pa, g, false), x);
        const __m512i db = _mm512_dpbusd_epi32(_mm512_setzero_si512(), weights512<Bits>(pb, g, false), x);
        a0 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(da), l), groupScale512As<Packed>(ra, g), a0);
        b0 = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(db), l), groupScale512As<Packed>(rb, g), b0);
    }
    __m512 sa = _mm512_add_ps(a0, a1), sb = _mm512_add_ps(b0, b1);
    for (g = 0; g < groups; g += 16) {
        const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1);
        const __m512 xs = _mm512_maskz_loadu_ps(m, xsum + g);
        sa = _mm512_fmadd_ps(groupBiases512As<Packed>(ra, g, m), xs, sa);
        sb = _mm512_fmadd_ps(groupBiases512As<Packed>(rb, g, m), xs, sb);
    }
    outA = sa;
    outB = sb;
}

// Rows of groups of 64, four to a call: each row streams on its own as
// before, and the four horizontal sums share their shuffles (the one-row
// path's values bit for bit).

// The loop over rows of the 512-bit groups-of-64 forms, stamped out by a
// macro for the reason the 256-bit bodies are: the maddubs form must not carry
// the VNNI and GFNI targets. The folded 4-bit forms take their four rows one
// by one (FOUR: QWEN3_G64_SINGLES), the 8-bit ones as two pairs
// (QWEN3_G64_PAIRS).
#define QWEN3_G64_ROWS_BODY_WITH(ROWSUM, FOUR, IN_LOOP)                                                                \
    const int groups = w.groups();                                                                                     \
    const size_t rowBytes = w.rowBytes();                                                                              \
    const uint8_t *p = w.row(r0);                                                                                      \
    const uint32_t *sb = w.scaleBias.empty() ? nullptr : w.scaleBias.data() + size_t(r0) * groups;                     \
    const float *sc = sb ? nullptr : w.scales.data() + size_t(r0) * groups;                                            \
    const float *bi = sb ? nullptr : w.biases.data() + size_t(r0) * groups;                                            \
    auto scalesAt = [&](int i) {                                                                                       \
        RowScales rs;                                                                                                  \
        if (sb)                                                                                                        \
            rs.sb = sb + size_t(i) * groups;                                                                           \
        else                                                                                                           \
            rs.s = sc + size_t(i) * groups, rs.b = bi + size_t(i) * groups;                                            \
        return rs;                                                                                                     \
    };                                                                                                                 \
    const int n = r1 - r0;                                                                                             \
    const size_t sbRow = size_t(groups) * sizeof(uint32_t);                                                            \
    const size_t codeBytes = size_t(w.rows - r0) * rowBytes, sbBytes = size_t(w.rows - r0) * sbRow;                    \
    const size_t rowsAhead = kPrefetchAhead / rowBytes, span = 4 * rowBytes;                                           \
    int i = 0;                                                                                                         \
    for (; i + 4 <= n; i += 4) {                                                                                       \
        /* Offsets, not pointers, so that nothing points past the matrix. Far from its */                              \
        /* end the pairs ask for their lines among their own reads (IN_LOOP): asked */                                 \
        /* for all at once here, 64 requests at a time, the folded rows' reads waited */                               \
        /* behind them, and their steps were slower than the unfolded ones. */                                         \
        const bool ahead = (IN_LOOP) && i * rowBytes + kFarAhead + span <= codeBytes;                                  \
        if (!ahead) {                                                                                                  \
            for (size_t at = i * rowBytes + kPrefetchAhead, b = 0; b < span && at + b < codeBytes; b += 64)            \
                _mm_prefetch(reinterpret_cast<const char *>(p + at + b), _MM_HINT_T0);                                 \
            for (size_t at = i * rowBytes + kFarAhead, b = 0; b < span && at + b < codeBytes; b += 64)                 \
                _mm_prefetch(reinterpret_cast<const char *>(p + at + b), _MM_HINT_T1);                                 \
        }                                                                                                              \
        /* The scale words of the same rows ahead. */                                                                  \
        for (size_t at = (i + rowsAhead) * sbRow, b = 0; Packed && b < 4 * sbRow && at + b < sbBytes; b += 64)         \
            _mm_prefetch(reinterpret_cast<const char *>(sb) + at + b, _MM_HINT_T0);                                    \
        FOUR                                                                                                           \
        _mm_storeu_ps(y + i, avx512::reduceAdd4(a, b, c, d));                                                          \
    }                                                                                                                  \
    for (; i < n; ++i)                                                                                                 \
        y[i] = _mm512_reduce_add_ps((ROWSUM)(p + i * rowBytes, scalesAt(i), groups, xv, xsum));

#define QWEN3_G64_PAIRS(ROWSUM, PAIR)                                                                                  \
    __m512 a, b, c, d;                                                                                                 \
    (PAIR)(p + i * rowBytes, scalesAt(i), p + (i + 1) * rowBytes, scalesAt(i + 1), groups, xv, xsum, a, b, ahead);     \
    (PAIR)(p + (i + 2) * rowBytes, scalesAt(i + 2), p + (i + 3) * rowBytes, scalesAt(i + 3), groups, xv, xsum, c, d,   \
           ahead);

// The folded 4-bit rows one after another, each asking for its own lines: two
// rows read side by side (a line of one, then of the other, their codes a
// row apart) came from memory more slowly in a step than the same rows one by
// one, though from the caches the pairs, sharing the input's loads, ran about
// a tenth faster; a step waits on the memory, not on these operations.
#define QWEN3_G64_SINGLES(ROWSUM)                                                                                      \
    const __m512 a = (ROWSUM)(p + i * rowBytes, scalesAt(i), groups, xv, xsum, ahead);                                 \
    const __m512 b = (ROWSUM)(p + (i + 1) * rowBytes, scalesAt(i + 1), groups, xv, xsum, ahead);                       \
    const __m512 c = (ROWSUM)(p + (i + 2) * rowBytes, scalesAt(i + 2), groups, xv, xsum, ahead);                       \
    const __m512 d = (ROWSUM)(p + (i + 3) * rowBytes, scalesAt(i + 3), groups, xv, xsum, ahead);

template <int Bits, int Groups, bool Packed>
VNNI512_GFNI_FN void matvecVnni512G64RowsAs(const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1,
                                            float *y)
{
    if constexpr (Bits == 4) {
        QWEN3_G64_ROWS_BODY_WITH((foldedRowGfni<Groups, Packed>), QWEN3_G64_SINGLES((foldedRowGfni<Groups, Packed>)),
                                 true)
    } else {
        QWEN3_G64_ROWS_BODY_WITH((rowSumG64<Bits, Groups, Packed>),
                                 QWEN3_G64_PAIRS((rowSumG64<Bits, Groups, Packed>), (rowSumG64Pair<Bits, Groups, Packed>)),
                                 false)
    }
}

template <int Bits, int Groups, bool Packed>
VNNI512_FN void matvecVnni512G64PlainRowsAs(const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1,
                                            float *y)
{
    if constexpr (Bits == 4) {
        QWEN3_G64_ROWS_BODY_WITH((foldedRowPlain<Groups, Packed>), QWEN3_G64_SINGLES((foldedRowPlain<Groups, Packed>)),
                                 true)
    } else {
        QWEN3_G64_ROWS_BODY_WITH((rowSumG64Plain<Bits, Groups, Packed>),
                                 QWEN3_G64_PAIRS((rowSumG64Plain<Bits, Groups, Packed>),
                                                 (rowSumG64PlainPair<Bits, Groups, Packed>)),
                                 false)
    }
}

template <int Bits, int Groups>
void matvecVnni512G64Rows(const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1, float *y)
{
    const bool gfni = cpuGfni();
    if (w.scaleBias.empty())
        (gfni ? matvecVnni512G64RowsAs<Bits, Groups, false> : matvecVnni512G64PlainRowsAs<Bits, Groups, false>)(
            w, xv, xsum, r0, r1, y);
    else
        (gfni ? matvecVnni512G64RowsAs<Bits, Groups, true> : matvecVnni512G64PlainRowsAs<Bits, Groups, true>)(
            w, xv, xsum, r0, r1, y);
}

template <int Bits>
void matvecVnni512G64(const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1, float *y)
{
    // The text decoder's widths (1024, 2048, 3072 inputs) unrolled; any other at run time.
    switch (w.groups()) {
    case 16: return matvecVnni512G64Rows<Bits, 16>(w, xv, xsum, r0, r1, y);
    case 32: return matvecVnni512G64Rows<Bits, 32>(w, xv, xsum, r0, r1, y);
    case 48: return matvecVnni512G64Rows<Bits, 48>(w, xv, xsum, r0, r1, y);
    default: return matvecVnni512G64Rows<Bits, 0>(w, xv, xsum, r0, r1, y);
    }
}

// ---------------------------------------------------------------- 512-bit maddubs
// AVX-512 without VNNI (Skylake-SP): a chunk's 16 lanes of four products each
// as maddubs pairs widened by one madd, the integer sums vpdpbusd gives (a
// 4-bit code times an input code is at most 15 * 128, a pair's sum fits in
// int16), folded as the VNNI forms fold them (foldedRowBw), so the float
// steps and the results are the VNNI form's bit for bit.
// 8-bit codes would saturate a pair; those layouts take the 256-bit maddubs
// forms, which split them into nibbles.
template <int Groups, bool Packed>
BW512_FN void matvecBw512G64RowsAs(const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1, float *y)
{
    QWEN3_G64_ROWS_BODY_WITH((foldedRowBw<Groups, Packed>), QWEN3_G64_SINGLES((foldedRowBw<Groups, Packed>)), true)
}
#undef QWEN3_G64_ROWS_BODY_WITH
#undef QWEN3_G64_PAIRS
#undef QWEN3_G64_SINGLES

template <int Groups>
void matvecBw512G64Rows(const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1, float *y)
{
    if (w.scaleBias.empty())
        matvecBw512G64RowsAs<Groups, false>(w, xv, xsum, r0, r1, y);
    else
        matvecBw512G64RowsAs<Groups, true>(w, xv, xsum, r0, r1, y);
}

// 4-bit rows in groups of 64 (the decoder's layout).
void matvecBw512G64(const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1, float *y)
{
    switch (w.groups()) {
    case 16: return matvecBw512G64Rows<16>(w, xv, xsum, r0, r1, y);
    case 32: return matvecBw512G64Rows<32>(w, xv, xsum, r0, r1, y);
    case 48: return matvecBw512G64Rows<48>(w, xv, xsum, r0, r1, y);
    default: return matvecBw512G64Rows<0>(w, xv, xsum, r0, r1, y);
    }
}

using RowsFn = void (*)(const WeightMatrix &, PreparedView, const float *, int, float *);

// One row at a time: measured faster than sharing the input loads across 2 or
// 4 rows, whose interleaved streams read memory at a third of the speed.
void matvecWith(RowsFn one, const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1, float *y)
{
    for (int r = r0; r < r1; ++r)
        one(w, xv, xsum, r, y + (r - r0));
}

// The scale words a row range reads, as the read-ahead asks for them: one
// packed scale/bias array, separate scales and biases, or none.
struct ScaleArrays {
    const char *at[2] = {nullptr, nullptr};
    int count = 0;
    ScaleArrays(const WeightMatrix &w, int r0)
    {
        const size_t first = size_t(r0) * w.groups();
        if (!w.scaleBias.empty())
            at[0] = reinterpret_cast<const char *>(w.scaleBias.data() + first), count = 1;
        else if (!w.scales.empty())
            at[0] = reinterpret_cast<const char *>(w.scales.data() + first),
            at[1] = reinterpret_cast<const char *>(w.biases.data() + first), count = 2;
    }
};

// As matvecWith, each row's codes and scale words asked for kPrefetchAhead
// ahead (on to the matrix's end), as the groups-of-64 form does: on AVX2 the
// hardware's prefetchers stall the same way at the mapped weights' pages.
void matvecAhead(RowsFn one, const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1, float *y)
{
    const size_t rowBytes = w.rowBytes(), codeBytes = size_t(w.rows - r0) * rowBytes;
    const size_t scaleRow = size_t(w.groups()) * sizeof(uint32_t), scaleBytes = size_t(w.rows - r0) * scaleRow;
    const uint8_t *p = w.row(r0);
    const ScaleArrays scales(w, r0);
    const size_t scaleRowsAhead = kPrefetchAhead / std::max<size_t>(1, rowBytes);
    for (int r = r0; r < r1; ++r) {
        const size_t i = size_t(r - r0);
        // Offsets, not pointers, so that nothing points past the matrix.
        for (size_t at = i * rowBytes + kPrefetchAhead, b = 0; b < rowBytes && at + b < codeBytes; b += 64)
            _mm_prefetch(reinterpret_cast<const char *>(p + at + b), _MM_HINT_T0);
        for (size_t at = i * rowBytes + kFarAhead, b = 0; b < rowBytes && at + b < codeBytes; b += 64)
            _mm_prefetch(reinterpret_cast<const char *>(p + at + b), _MM_HINT_T1);
        for (int k = 0; k < scales.count; ++k)
            for (size_t at = (i + scaleRowsAhead) * scaleRow, b = 0; b < scaleRow && at + b < scaleBytes; b += 64)
                _mm_prefetch(scales.at[k] + at + b, _MM_HINT_T0);
        one(w, xv, xsum, r, y + i);
    }
}

// A 4-bit row with groups of 64, the decoder's layout on AVX2, with few
// instructions per byte: the two halves' maddubs pairs are summed in int16
// (each is at most 2 * 15 * 127, so their sum fits), and four groups' sums
// folded in int16 (madd4G64Folded) before one widening madd, convert,
// multiply and fma.
// Rows side by side measured slower, as in matvecWith. Packed: the scales are
// scaleBias's bf16 words, chosen once per call as in rowSumG64.
AVX2_FN __attribute__((always_inline)) inline __m256i madd4G64Pairs(const uint8_t *p, const int8_t *codes, int g)
{
    const __m256i m4 = _mm256_set1_epi8(15);
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(codes + size_t(g) * 64));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(codes + size_t(g) * 64 + 32));
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + size_t(g) * 32));
    const __m256i w0 = _mm256_and_si256(raw, m4), w1 = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4);
    return _mm256_add_epi16(_mm256_maddubs_epi16(w0, x0), _mm256_maddubs_epi16(w1, x1));
}
AVX2_FN __attribute__((always_inline)) inline __m256i madd4G64Dot(const uint8_t *p, const int8_t *codes, int g)
{
    return _mm256_madd_epi16(madd4G64Pairs(p, codes, g), _mm256_set1_epi16(1));
}
// Four groups' int16 sums (lanes [unit 0 | unit 1], at most 4 * 15 * 127)
// folded by two levels of adding neighbours in int16 (at most 16 * 15 * 127,
// exact) and one widening madd into lanes [unit 0 of groups 0-3 | unit 1 of
// groups 0-3], the order of PreparedView::blockScales: four operations where
// the groups widened one by one, packed and folded as the 512-bit forms fold
// took ten (the same integer sums, so the same bits; in cache on a Zen 4 core
// 27.5-28.2 -> 28.8-29.7 GB/s).
AVX2_FN __attribute__((always_inline)) inline __m256i madd4G64Folded(const uint8_t *p, const int8_t *codes, int g)
{
    const __m256i ab = _mm256_hadd_epi16(madd4G64Pairs(p, codes, g), madd4G64Pairs(p, codes, g + 1));
    const __m256i cd = _mm256_hadd_epi16(madd4G64Pairs(p, codes, g + 2), madd4G64Pairs(p, codes, g + 3));
    return _mm256_madd_epi16(_mm256_hadd_epi16(ab, cd), _mm256_set1_epi16(1));
}

template <bool Packed>
AVX2_FN inline void madd4G64Row(const WeightMatrix &w, PreparedView xv, const float *xsum, int r, float *y, bool ahead)
{
    const int groups = w.groups();
    const uint8_t *p = w.row(r);
    const RowScales s(w, r);
    __m256 acc = _mm256_setzero_ps();
    int g = 0;
#pragma GCC unroll 4
    for (; g + 4 <= groups; g += 4) {
        if (ahead) { // the two lines these groups read, as far ahead as the rows' loop asks for them
            const char *q = reinterpret_cast<const char *>(p) + size_t(g) * 32;
            _mm_prefetch(q + kPrefetchAhead, _MM_HINT_T0);
            _mm_prefetch(q + kPrefetchAhead + 64, _MM_HINT_T0);
            _mm_prefetch(q + kFarAhead, _MM_HINT_T1);
            _mm_prefetch(q + kFarAhead + 64, _MM_HINT_T1);
        }
        const __m256i folded = madd4G64Folded(p, xv.codes, g);
        const __m256 scales =
            Packed ? _mm256_castsi256_ps(_mm256_slli_epi32(
                         _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s.sb + g))), 16))
                   : _mm256_broadcast_ps(reinterpret_cast<const __m128 *>(s.s + g));
        acc = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(folded), _mm256_loadu_ps(xv.blockScales + size_t(g) * 2)),
                              scales, acc);
    }
    for (; g < groups; ++g) {
        if (ahead && g % 2 == 0) {
            _mm_prefetch(reinterpret_cast<const char *>(p) + size_t(g) * 32 + kPrefetchAhead, _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(p) + size_t(g) * 32 + kFarAhead, _MM_HINT_T1);
        }
        const __m256 scale = Packed ? _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_set1_epi32(int(s.sb[g])), 16))
                                    : _mm256_set1_ps(s.s[g]);
        acc = _mm256_fmadd_ps(
            _mm256_mul_ps(_mm256_cvtepi32_ps(madd4G64Dot(p, xv.codes, g)), _mm256_loadu_ps(xv.laneScales + size_t(g) * 16)),
            scale, acc);
    }
    *y = avx2::hsum(acc) + biasTermAvx2(s, xsum, groups);
}

// matvecAhead for madd4G64Row, inlined, each read-ahead's end worked out once:
// the loop around the row was a fifth of the row's own time.
template <bool Packed>
AVX2_FN void matvecMadd4G64As(const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1, float *y)
{
    const size_t rowBytes = w.rowBytes(), codeBytes = size_t(w.rows - r0) * rowBytes;
    const size_t scaleRow = size_t(w.groups()) * sizeof(uint32_t), scaleBytes = size_t(w.rows - r0) * scaleRow;
    const auto *p = reinterpret_cast<const char *>(w.row(r0));
    const ScaleArrays scales(w, r0);
    const size_t scaleRowsAhead = kPrefetchAhead / std::max<size_t>(1, rowBytes);
    for (int r = r0; r < r1; ++r) {
        const size_t i = size_t(r - r0);
        // Offsets, not pointers, so that nothing points past the matrix. Far
        // from its end the row asks for its lines among its own reads.
        const bool ahead = i * rowBytes + kFarAhead + rowBytes <= codeBytes;
        if (!ahead) {
            const size_t at = i * rowBytes + kPrefetchAhead, end = std::min(codeBytes, at + rowBytes);
            for (size_t b = at; b < end; b += 64)
                _mm_prefetch(p + b, _MM_HINT_T0);
            for (size_t b = i * rowBytes + kFarAhead, far = std::min(codeBytes, b + rowBytes); b < far; b += 64)
                _mm_prefetch(p + b, _MM_HINT_T1);
        }
        const size_t sat = (i + scaleRowsAhead) * scaleRow, send = std::min(scaleBytes, sat + scaleRow);
        for (int k = 0; k < scales.count; ++k)
            for (size_t b = sat; b < send; b += 64)
                _mm_prefetch(scales.at[k] + b, _MM_HINT_T0);
        madd4G64Row<Packed>(w, xv, xsum, r, y + i, ahead);
    }
}

void matvecMadd4G64(const WeightMatrix &w, PreparedView xv, const float *xsum, int r0, int r1, float *y)
{
    if (w.scaleBias.empty())
        matvecMadd4G64As<false>(w, xv, xsum, r0, r1, y);
    else
        matvecMadd4G64As<true>(w, xv, xsum, r0, r1, y);
}

// ---------------------------------------------------------------- GEMM
// X rows quantised once (codes in order, a scale per 64 inputs, or per 32 where
// the weights' groups are 32, and exact group sums); a panel of 32 weight rows widened once to u8 codes laid out
// [K/4][32 rows][4 codes], so one 512-bit load holds 4 consecutive inputs of
// 16 rows and one broadcast 32-bit word of X feeds it to vpdpbusd.
constexpr int kGemmPanel = 32;
constexpr int kGemmRowBlock = 4; // X rows per micro-tile

struct GemmInput {
    int M = 0, K = 0, groupSize = 0;
    int block = 32;                // inputs per input scale: 32, or 64 for larger groups
    const int8_t *codes = nullptr; // [M][K]
    const float *scales = nullptr; // [M][K/block]
    const float *sums = nullptr;   // [M][K/groupSize]
};

struct PackedPanel {
    std::vector<uint32_t> codes; // [K/4][32]
    std::vector<float> scales;   // [groups][32]
    std::vector<float> biases;   // [groups][32]
};

// Codes of every 8 inputs reordered 0 2 4 6 1 3 5 7: the order of the low and
// the high nibbles of a 4-bit weight word, so the word panel's codes need only
// a mask and a shift (the integer sums of a block do not depend on the order).
AVX2_FN void interleaveNibbleOrder(int8_t *codes, int K)
{
    const __m256i order = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6, 1, 3, 5,
                                           7, 8, 10, 12, 14, 9, 11, 13, 15);
    for (int k = 0; k < K; k += 32) {
        auto *p = reinterpret_cast<__m256i *>(codes + k);
        _mm256_storeu_si256(p, _mm256_shuffle_epi8(_mm256_loadu_si256(p), order));
    }
}

// The input's scale block: a weight group of 64 (or each half of a larger
// group) shares one input scale, so the tiles convert and scale a group's
// integer sums once rather than once per 32 inputs; groups of 32 keep 32.
inline int inputBlockOf(int groupSize) { return std::min(groupSize, 64); }

// Codes 64 inputs in order (two units of 32) at one scale, max|x| / 127 over
// all 64; returns the scale and each unit's exact sum.
AVX2_FN inline void quantizeBlock64(const float *x, int8_t *codes, float *scale, float *sum0, float *sum1)
{
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 v[8], m = _mm256_setzero_ps();
    for (int j = 0; j < 8; ++j) {
        v[j] = _mm256_loadu_ps(x + 8 * j);
        m = _mm256_max_ps(m, _mm256_and_ps(v[j], absMask));
    }
    const float amax = avx2::hmax(m);
    *scale = amax / 127.f;
    *sum0 = avx2::hsum(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3])));
    *sum1 = avx2::hsum(_mm256_add_ps(_mm256_add_ps(v[4], v[5]), _mm256_add_ps(v[6], v[7])));
    const __m256 inv = _mm256_set1_ps(amax > 0 ? 127.f / amax : 0.f);
    for (int h = 0; h < 2; ++h) {
        const __m256 *u = v + 4 * h;
        const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(u[0], inv)), i1 = _mm256_cvtps_epi32(_mm256_mul_ps(u[1], inv)),
                      i2 = _mm256_cvtps_epi32(_mm256_mul_ps(u[2], inv)), i3 = _mm256_cvtps_epi32(_mm256_mul_ps(u[3], inv));
        const __m256i b = _mm256_packs_epi16(_mm256_packs_epi32(i0, i1), _mm256_packs_epi32(i2, i3));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(codes + 32 * h),
                            _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
}

AVX2_FN void quantizeRowInOrder(const float *x, int cols, int groupSize, int8_t *codes, float *scales, float *sums)
{
    for (int g = 0; g < cols / groupSize; ++g)
        sums[g] = 0;
    if (inputBlockOf(groupSize) == 32) {
        for (int u = 0; u < cols / 32; ++u) {
            float s;
            const __m256i q = quantizeUnit(x + size_t(u) * 32, &scales[u], &s);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(codes + size_t(u) * 32), q);
            sums[u * 32 / groupSize] += s;
        }
        return;
    }
    for (int b = 0; b < cols / 64; ++b) {
        float s0, s1;
        quantizeBlock64(x + size_t(b) * 64, codes + size_t(b) * 64, &scales[b], &s0, &s1);
        float &sum = sums[b * 64 / groupSize];
        sum += s0; // in the order of 32-input units, as the one-row products sum them
        sum += s1;
    }
}

GemmInput quantizeRows(compute::ThreadPool &pool, const float *X, int M, int K, int groupSize, bool nibbleOrder = false)
{
    thread_local std::vector<int8_t> codes;
    thread_local std::vector<float> scales, sums;
    const int blocks = K / inputBlockOf(groupSize);
    codes.resize(size_t(M) * K);
    scales.resize(size_t(M) * blocks);
    sums.resize(size_t(M) * (K / groupSize));
    int8_t *c = codes.data();
    float *sc = scales.data(), *su = sums.data();
    auto rows = [=](int64_t r0, int64_t r1) {
        for (int64_t m = r0; m < r1; ++m) {
            quantizeRowInOrder(X + size_t(m) * K, K, groupSize, c + size_t(m) * K, sc + size_t(m) * blocks,
                               su + size_t(m) * (K / groupSize));
            if (nibbleOrder)
                interleaveNibbleOrder(c + size_t(m) * K, K);
        }
    };
    if (int64_t(M) * K < 32768)
        rows(0, M);
    else
        pool.parallelRanges(M, std::max<int64_t>(1, M / (pool.size() * 2)), rows);
    return {M, K, groupSize, inputBlockOf(groupSize), codes.data(), scales.data(), sums.data()};
}

// 32 codes of a row from k in order, as 8 words of 4 codes.
AVX2_FN inline __m256i rowCodes32(const WeightMatrix &w, const uint8_t *p, int k)
{
    if (w.bits == 8)
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k));
    const __m128i m4 = _mm_set1_epi8(15);
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k / 2));
    const __m128i lo = _mm_and_si128(raw, m4), hi = _mm_and_si128(_mm_srli_epi16(raw, 4), m4);
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

// The widened panel, [K/4][32] words; sliced, four runs of [K/4][8] (eight
// rows each), so a tile over eight columns reads one contiguous run.
AVX2_FN void packPanelLayout(const WeightMatrix &w, int n0, int nb, PackedPanel *out, bool sliced)
{
    const int K = w.cols, groups = w.groups();
    out->codes.resize(size_t(K / 4) * kGemmPanel);
    out->scales.assign(size_t(groups) * kGemmPanel, 0.f);
    out->biases.assign(size_t(groups) * kGemmPanel, 0.f);
    // The prompt's products read each weight here first, from memory, as
    // eight interleaved row streams too short for the hardware to run ahead
    // on: the first eight rows and the scales are asked for at once, and each
    // next eight rows' line at a position while the current eight pass it.
    const size_t rowBytes = w.rowBytes();
    const int firstRows = std::min(nb, 8);
    for (size_t at = 0; at < size_t(firstRows) * rowBytes; at += 64)
        _mm_prefetch(reinterpret_cast<const char *>(w.row(n0)) + at, _MM_HINT_T0);
    for (size_t at = 0; at < size_t(nb) * size_t(groups) * sizeof(float); at += 64) {
        _mm_prefetch(reinterpret_cast<const char *>(w.scales.data() + size_t(n0) * groups) + at, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(w.biases.data() + size_t(n0) * groups) + at, _MM_HINT_T0);
    }
    const int lineInputs = 64 * 8 / w.bits; // a row's inputs in a cache line
    // Eight rows at a time: their 8 words per 32 inputs are transposed so each
    // store writes one word position of 8 rows.
    for (int j0 = 0; j0 < kGemmPanel; j0 += 8) {
        const uint8_t *p[8];
        for (int j = 0; j < 8; ++j)
            p[j] = j0 + j < nb ? w.row(n0 + j0 + j) : nullptr;
        const int nextRows = std::clamp(nb - (j0 + 8), 0, 8);
        const char *next = nextRows > 0 ? reinterpret_cast<const char *>(w.row(n0 + j0 + 8)) : nullptr;
        for (int k = 0; k < K; k += 32) {
            if (next && k % lineInputs == 0)
                for (int j = 0; j < nextRows; ++j)
                    _mm_prefetch(next + size_t(j) * rowBytes + size_t(k) * w.bits / 8, _MM_HINT_T0);
            __m256i r[8];
            for (int j = 0; j < 8; ++j)
                r[j] = p[j] ? rowCodes32(w, p[j], k) : _mm256_setzero_si256();
            const __m256i a0 = _mm256_unpacklo_epi32(r[0], r[1]), a1 = _mm256_unpackhi_epi32(r[0], r[1]);
            const __m256i a2 = _mm256_unpacklo_epi32(r[2], r[3]), a3 = _mm256_unpackhi_epi32(r[2], r[3]);
            const __m256i a4 = _mm256_unpacklo_epi32(r[4], r[5]), a5 = _mm256_unpackhi_epi32(r[4], r[5]);
            const __m256i a6 = _mm256_unpacklo_epi32(r[6], r[7]), a7 = _mm256_unpackhi_epi32(r[6], r[7]);
            const __m256i b0 = _mm256_unpacklo_epi64(a0, a2), b1 = _mm256_unpackhi_epi64(a0, a2);
            const __m256i b2 = _mm256_unpacklo_epi64(a1, a3), b3 = _mm256_unpackhi_epi64(a1, a3);
            const __m256i b4 = _mm256_unpacklo_epi64(a4, a6), b5 = _mm256_unpackhi_epi64(a4, a6);
            const __m256i b6 = _mm256_unpacklo_epi64(a5, a7), b7 = _mm256_unpackhi_epi64(a5, a7);
            // bq holds words q (low lane) and q + 4 (high lane) of rows 0-3 | 4-7.
            const __m256i t[8] = {_mm256_permute2x128_si256(b0, b4, 0x20), _mm256_permute2x128_si256(b1, b5, 0x20),
                                  _mm256_permute2x128_si256(b2, b6, 0x20), _mm256_permute2x128_si256(b3, b7, 0x20),
                                  _mm256_permute2x128_si256(b0, b4, 0x31), _mm256_permute2x128_si256(b1, b5, 0x31),
                                  _mm256_permute2x128_si256(b2, b6, 0x31), _mm256_permute2x128_si256(b3, b7, 0x31)};
            uint32_t *dst = sliced ? out->codes.data() + size_t(j0 / 8) * (K / 4) * 8 + size_t(k / 4) * 8
                                   : out->codes.data() + size_t(k / 4) * kGemmPanel + j0;
            const size_t step = sliced ? 8 : kGemmPanel;
            for (int q = 0; q < 8; ++q)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + q * step), t[q]);
        }
    }
    for (int j = 0; j < nb; ++j) {
        const float *s = w.scales.data() + size_t(n0 + j) * groups;
        const float *b = w.biases.data() + size_t(n0 + j) * groups;
        for (int g = 0; g < groups; ++g) {
            out->scales[size_t(g) * kGemmPanel + j] = s[g];
            out->biases[size_t(g) * kGemmPanel + j] = b[g];
        }
    }
}

void packPanel(const WeightMatrix &w, int n0, int nb, PackedPanel *out) { packPanelLayout(w, n0, nb, out, false); }
void packSlicedPanel(const WeightMatrix &w, int n0, int nb, PackedPanel *out) { packPanelLayout(w, n0, nb, out, true); }

// r[c] = the c-th values of r[0..15] (a 16 x 16 transpose of 32-bit values).
BW512_FN inline void transpose16(__m512i r[16])
{
    __m512i t[16];
    for (int i = 0; i < 16; i += 2) { // per 128-bit lane: a0 b0 a1 b1 | a2 b2 a3 b3
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) { // r[4g + k], lane L: value 4L + k of rows 4g..4g+3
        r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
        r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
        r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
        r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int k = 0; k < 4; ++k) { // lanes 0 and 2, then 1 and 3, of row groups 0-1 and 2-3
        t[k] = _mm512_shuffle_i32x4(r[k], r[4 + k], 0x88);
        t[4 + k] = _mm512_shuffle_i32x4(r[k], r[4 + k], 0xDD);
        t[8 + k] = _mm512_shuffle_i32x4(r[8 + k], r[12 + k], 0x88);
        t[12 + k] = _mm512_shuffle_i32x4(r[8 + k], r[12 + k], 0xDD);
    }
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm512_shuffle_i32x4(t[k], t[8 + k], 0x88);
        r[8 + k] = _mm512_shuffle_i32x4(t[k], t[8 + k], 0xDD);
        r[4 + k] = _mm512_shuffle_i32x4(t[4 + k], t[12 + k], 0x88);
        r[12 + k] = _mm512_shuffle_i32x4(t[4 + k], t[12 + k], 0xDD);
    }
}

// dst[i * 32 + j] = src(j)[i] for 16 panel rows j (those from `rows` on are
// zeros) and i < n, 32-bit values: 16 x 16 blocks through registers,
// so each row's values are read and each panel line written a whole line at a
// time (one value at a time, the stores to 32 lines at once stalled the
// release's prefill on them).
template <typename Src>
BW512_FN void transposeIntoPanel(const Src &src, int rows, int n, uint32_t *dst)
{
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512i r[16];
        for (int j = 0; j < 16; ++j)
            r[j] = j < rows ? _mm512_loadu_si512(src(j) + i) : _mm512_setzero_si512();
        transpose16(r);
        for (int c = 0; c < 16; ++c)
            _mm512_storeu_si512(dst + size_t(i + c) * kGemmPanel, r[c]);
    }
    for (; i < n; ++i)
        for (int j = 0; j < 16; ++j) {
            uint32_t v = 0;
            if (j < rows)
                std::memcpy(&v, src(j) + i, 4);
            dst[size_t(i) * kGemmPanel + j] = v;
        }
}

// The AVX-512 panel: the weight words of 32 rows transposed, [K / codes per
// word][32]: a straight copy of the packed words (no widening), 8-bit words
// holding 4 codes in order, 4-bit words 8 codes whose low nibbles are inputs
// 0 2 4 6 and high nibbles 1 3 5 7 (the input codes are reordered to match).
BW512_FN void packWordPanel(const WeightMatrix &w, int n0, int nb, PackedPanel *out)
{
    const int K = w.cols, groups = w.groups(), words = K * w.bits / 32;
    out->codes.resize(size_t(words) * kGemmPanel);
    out->scales.resize(size_t(groups) * kGemmPanel);
    out->biases.resize(size_t(groups) * kGemmPanel);
    auto asWords = [](const float *f) { return reinterpret_cast<const uint32_t *>(f); };
    // The panel's rows are contiguous: asked for all at once, their lines come
    // in together rather than one miss after another as the transposes reach them.
    auto ask = [](const void *from, size_t bytes) {
        for (size_t at = 0; at < bytes; at += 64)
            _mm_prefetch(static_cast<const char *>(from) + at, _MM_HINT_T0);
    };
    if (nb > 0) {
        ask(w.row(n0), size_t(nb) * w.rowBytes());
        ask(w.scales.data() + size_t(n0) * groups, size_t(nb) * groups * sizeof(float));
        ask(w.biases.data() + size_t(n0) * groups, size_t(nb) * groups * sizeof(float));
    }
    for (int j0 = 0; j0 < kGemmPanel; j0 += 16) {
        const int rows = std::clamp(nb - j0, 0, 16);
        transposeIntoPanel([&](int j) { return reinterpret_cast<const uint32_t *>(w.row(n0 + j0 + j)); }, rows, words,
                           out->codes.data() + j0);
        transposeIntoPanel([&](int j) { return asWords(w.scales.data() + size_t(n0 + j0 + j) * groups); }, rows, groups,
                           reinterpret_cast<uint32_t *>(out->scales.data()) + j0);
        transposeIntoPanel([&](int j) { return asWords(w.biases.data() + size_t(n0 + j0 + j) * groups); }, rows, groups,
                           reinterpret_cast<uint32_t *>(out->biases.data()) + j0);
    }
}

// The tiles walk X's rows in blocks of one input scale (in.block inputs, a
// multiple SUB of 32); a group holds 1 << shift of them.
struct BlockWalk {
    int blocks, shift, lastInGroup;
    BlockWalk(const GemmInput &in, int sub)
        : blocks(in.K / (32 * sub)), shift(__builtin_ctz(unsigned(in.groupSize / (32 * sub)))),
          lastInGroup(in.groupSize / (32 * sub) - 1)
    {
    }
};

// A block's float steps in the 512-bit tiles: its integer sums converted once
// and multiplied by the group's weight scales times the row's input scale of
// the block, then, at a group's last block, the group's bias times the exact
// input sum. With a scale per 64 inputs a group of 64 takes one convert and
// one fma per vector of columns: the converts, multiplies and fmas share the
// pipes vpdpbusd runs on, and with a scale per 32 inputs they were a quarter
// to a third of a tile's work. Every tile form takes these steps in this
// order, so their products are the same bits.
template <int MR>
BW512_FN __attribute__((always_inline)) inline void blockStep512(const __m512i (&ia)[MR][2], const float *const *xd,
                                                                 const float *const *xs, const PackedPanel &panel,
                                                                 int blk, const BlockWalk &walk, __m512 (&fa)[MR][2])
{
    const int g = blk >> walk.shift;
    const float *ps = panel.scales.data() + size_t(g) * kGemmPanel;
    const __m512 s0 = _mm512_loadu_ps(ps), s1 = _mm512_loadu_ps(ps + 16);
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
        const __m512 d = _mm512_set1_ps(xd[i][blk]);
        fa[i][0] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ia[i][0]), _mm512_mul_ps(s0, d), fa[i][0]);
        fa[i][1] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ia[i][1]), _mm512_mul_ps(s1, d), fa[i][1]);
    }
    if ((blk & walk.lastInGroup) != walk.lastInGroup)
        return;
    const float *pb = panel.biases.data() + size_t(g) * kGemmPanel;
    const __m512 b0 = _mm512_loadu_ps(pb), b1 = _mm512_loadu_ps(pb + 16);
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
        const __m512 sum = _mm512_set1_ps(xs[i][g]);
        fa[i][0] = _mm512_fmadd_ps(sum, b0, fa[i][0]);
        fa[i][1] = _mm512_fmadd_ps(sum, b1, fa[i][1]);
    }
}

template <int MR>
BW512_FN __attribute__((always_inline)) inline void storeRows512(const __m512 (&fa)[MR][2], float *Y, int m, int ldy,
                                                                 const float *bias, __mmask16 mask0, __mmask16 mask1)
{
    const __m512 bias0 = bias ? _mm512_maskz_loadu_ps(mask0, bias) : _mm512_setzero_ps();
    const __m512 bias1 = bias ? _mm512_maskz_loadu_ps(mask1, bias + 16) : _mm512_setzero_ps();
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
        float *y = Y + size_t(m + i) * ldy;
        _mm512_mask_storeu_ps(y, mask0, _mm512_add_ps(fa[i][0], bias0));
        _mm512_mask_storeu_ps(y + 16, mask1, _mm512_add_ps(fa[i][1], bias1));
    }
}

// SUB: 32-input steps per input scale (1 or 2).
template <int MR, int BITS, int SUB>
VNNI512_FN inline void tileWordsVnni512(const GemmInput &in, int m, const PackedPanel &panel, float *Y, int ldy,
                                        const float *bias, __mmask16 mask0, __mmask16 mask1)
{
    const int K = in.K, groups = K / in.groupSize;
    const BlockWalk walk(in, SUB);
    const int8_t *xq[MR];
    const float *xd[MR], *xs[MR];
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
        xq[i] = in.codes + size_t(m + i) * K;
        xd[i] = in.scales + size_t(m + i) * walk.blocks;
        xs[i] = in.sums + size_t(m + i) * groups;
    }
    __m512 fa[MR][2];
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i)
        fa[i][0] = fa[i][1] = _mm512_setzero_ps();
    const uint32_t *pc = panel.codes.data();
    const __m512i low = _mm512_set1_epi8(15);
    for (int blk = 0; blk < walk.blocks; ++blk) {
        __m512i ia[MR][2];
        _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i)
            ia[i][0] = ia[i][1] = _mm512_setzero_si512();
        if constexpr (BITS == 8) {
            // Constant trip counts, so the loops unroll whole (a loop from blk * 8
            // was kept rolled, its sums moved between registers every pass).
            _Pragma("GCC unroll 16") for (int u = 0; u < 8 * SUB; ++u) {
                const int k4 = blk * 8 * SUB + u;
                const __m512i w0 = _mm512_loadu_si512(pc + size_t(k4) * kGemmPanel);
                const __m512i w1 = _mm512_loadu_si512(pc + size_t(k4) * kGemmPanel + 16);
                _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                    int32_t word;
                    std::memcpy(&word, xq[i] + 4 * k4, 4);
                    const __m512i xb = _mm512_set1_epi32(word);
                    ia[i][0] = _mm512_dpbusd_epi32(ia[i][0], w0, xb);
                    ia[i][1] = _mm512_dpbusd_epi32(ia[i][1], w1, xb);
                }
            }
        } else {
            _Pragma("GCC unroll 8") for (int u = 0; u < 4 * SUB; ++u) {
                const int k8 = blk * 4 * SUB + u;
                const __m512i p0 = _mm512_loadu_si512(pc + size_t(k8) * kGemmPanel);
                const __m512i p1 = _mm512_loadu_si512(pc + size_t(k8) * kGemmPanel + 16);
                const __m512i lo0 = _mm512_and_si512(p0, low), lo1 = _mm512_and_si512(p1, low);
                const __m512i hi0 = _mm512_and_si512(_mm512_srli_epi32(p0, 4), low);
                const __m512i hi1 = _mm512_and_si512(_mm512_srli_epi32(p1, 4), low);
                _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                    int32_t wl, wh;
                    std::memcpy(&wl, xq[i] + 8 * k8, 4);
                    std::memcpy(&wh, xq[i] + 8 * k8 + 4, 4);
                    const __m512i xl = _mm512_set1_epi32(wl), xh = _mm512_set1_epi32(wh);
                    ia[i][0] = _mm512_dpbusd_epi32(ia[i][0], lo0, xl);
                    ia[i][1] = _mm512_dpbusd_epi32(ia[i][1], lo1, xl);
                    ia[i][0] = _mm512_dpbusd_epi32(ia[i][0], hi0, xh);
                    ia[i][1] = _mm512_dpbusd_epi32(ia[i][1], hi1, xh);
                }
            }
        }
        blockStep512<MR>(ia, xd, xs, panel, blk, walk, fa);
    }
    storeRows512<MR>(fa, Y, m, ldy, bias, mask0, mask1);
}

template <int BITS, int SUB>
VNNI512_FN void gemmWordPanelVnni512(const GemmInput &in, int m0, int m1, const PackedPanel &panel, int nb, float *Y,
                                     int ldy, const float *bias)
{
    const __mmask16 mask0 = nb >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << nb) - 1);
    const __mmask16 mask1 = nb >= 32 ? __mmask16(0xFFFF) : nb > 16 ? __mmask16((1u << (nb - 16)) - 1) : __mmask16(0);
    // Six rows: without a second set of sums per block (the input's scale
    // folded into the weights'), 24 sums and the unpacked weights fit the 32
    // registers, and each unpacked word feeds six rows where it fed four.
    constexpr int MR = 6;
    int m = m0;
    for (; m + MR <= m1; m += MR)
        tileWordsVnni512<MR, BITS, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1);
    switch (m1 - m) {
    case 5: tileWordsVnni512<5, BITS, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1); break;
    case 4: tileWordsVnni512<4, BITS, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1); break;
    case 3: tileWordsVnni512<3, BITS, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1); break;
    case 2: tileWordsVnni512<2, BITS, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1); break;
    case 1: tileWordsVnni512<1, BITS, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1); break;
    default: break;
    }
}

// The 4-bit word-panel tile without VNNI: per 32 inputs each of the 16
// columns' lanes sums its eight maddubs pairs in int16 (each at most
// 2 * 15 * 128, the eight at most 30720: no saturation) and one madd widens
// them; a block of two such steps adds their int32 sums. Those are the
// integer sums of tileWordsVnni512 exactly, and its float steps follow in the
// same order, so the products are that tile's bit for bit.
template <int MR, int SUB>
BW512_FN inline void tileWordsBw512(const GemmInput &in, int m, const PackedPanel &panel, float *Y, int ldy,
                                    const float *bias, __mmask16 mask0, __mmask16 mask1)
{
    const int K = in.K, groups = K / in.groupSize;
    const BlockWalk walk(in, SUB);
    const int8_t *xq[MR];
    const float *xd[MR], *xs[MR];
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
        xq[i] = in.codes + size_t(m + i) * K;
        xd[i] = in.scales + size_t(m + i) * walk.blocks;
        xs[i] = in.sums + size_t(m + i) * groups;
    }
    __m512 fa[MR][2];
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i)
        fa[i][0] = fa[i][1] = _mm512_setzero_ps();
    const uint32_t *pc = panel.codes.data();
    const __m512i low = _mm512_set1_epi8(15), ones = _mm512_set1_epi16(1);
    for (int blk = 0; blk < walk.blocks; ++blk) {
        __m512i ia[MR][2];
        _Pragma("GCC unroll 2") for (int sub = 0; sub < SUB; ++sub) {
            __m512i sa[MR][2];
            _Pragma("GCC unroll 4") for (int u = 0; u < 4; ++u) {
                const int k8 = (blk * SUB + sub) * 4 + u;
                const __m512i p0 = _mm512_loadu_si512(pc + size_t(k8) * kGemmPanel);
                const __m512i p1 = _mm512_loadu_si512(pc + size_t(k8) * kGemmPanel + 16);
                __m512i lo0 = _mm512_and_si512(p0, low), lo1 = _mm512_and_si512(p1, low);
                __m512i hi0 = _mm512_and_si512(_mm512_srli_epi32(p0, 4), low);
                __m512i hi1 = _mm512_and_si512(_mm512_srli_epi32(p1, 4), low);
                // Steps kept apart, as in the AVX2 tiles: free to, the compiler
                // starts all of a block's products at once and spills them.
                asm volatile("" : "+v"(lo0), "+v"(lo1), "+v"(hi0), "+v"(hi1));
                _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                    int32_t wl, wh;
                    std::memcpy(&wl, xq[i] + 8 * k8, 4);
                    std::memcpy(&wh, xq[i] + 8 * k8 + 4, 4);
                    const __m512i xl = _mm512_set1_epi32(wl), xh = _mm512_set1_epi32(wh);
                    const __m512i d0 = _mm512_add_epi16(_mm512_maddubs_epi16(lo0, xl), _mm512_maddubs_epi16(hi0, xh));
                    const __m512i d1 = _mm512_add_epi16(_mm512_maddubs_epi16(lo1, xl), _mm512_maddubs_epi16(hi1, xh));
                    sa[i][0] = u == 0 ? d0 : _mm512_add_epi16(sa[i][0], d0);
                    sa[i][1] = u == 0 ? d1 : _mm512_add_epi16(sa[i][1], d1);
                    asm volatile("" : "+v"(sa[i][0]), "+v"(sa[i][1]));
                }
            }
            _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                const __m512i w0 = _mm512_madd_epi16(sa[i][0], ones), w1 = _mm512_madd_epi16(sa[i][1], ones);
                ia[i][0] = sub == 0 ? w0 : _mm512_add_epi32(ia[i][0], w0);
                ia[i][1] = sub == 0 ? w1 : _mm512_add_epi32(ia[i][1], w1);
            }
        }
        blockStep512<MR>(ia, xd, xs, panel, blk, walk, fa);
    }
    storeRows512<MR>(fa, Y, m, ldy, bias, mask0, mask1);
}

template <int SUB>
BW512_FN void gemmWordPanelBw512(const GemmInput &in, int m0, int m1, const PackedPanel &panel, int nb, float *Y,
                                 int ldy, const float *bias)
{
    const __mmask16 mask0 = nb >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << nb) - 1);
    const __mmask16 mask1 = nb >= 32 ? __mmask16(0xFFFF) : nb > 16 ? __mmask16((1u << (nb - 16)) - 1) : __mmask16(0);
    int m = m0;
    for (; m + kGemmRowBlock <= m1; m += kGemmRowBlock)
        tileWordsBw512<kGemmRowBlock, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1);
    switch (m1 - m) {
    case 3: tileWordsBw512<3, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1); break;
    case 2: tileWordsBw512<2, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1); break;
    case 1: tileWordsBw512<1, SUB>(in, m, panel, Y, ldy, bias, mask0, mask1); break;
    default: break;
    }
}

// AVX-VNNI tiles of MR rows x 16 panel columns (16 vector registers only),
// the body a macro for the same reason as the matvec's.
#define QWEN3_TILE256_BODY(ACCUMULATE)                                                                                 \
    const int K = in.K, groups = K / in.groupSize;                                                                     \
    const BlockWalk walk(in, SUB);                                                                                     \
    const int8_t *xq[MR];                                                                                              \
    const float *xd[MR], *xs[MR];                                                                                      \
    _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i)                                                               \
    {                                                                                                                  \
        xq[i] = in.codes + size_t(m + i) * K;                                                                          \
        xd[i] = in.scales + size_t(m + i) * walk.blocks;                                                               \
        xs[i] = in.sums + size_t(m + i) * groups;                                                                      \
    }                                                                                                                  \
    __m256 fa[MR][2];                                                                                                  \
    _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) fa[i][0] = fa[i][1] = _mm256_setzero_ps();                    \
    const uint32_t *pc = panel.codes.data() + 16 * h;                                                                  \
    const float *ps = panel.scales.data() + 16 * h, *pb = panel.biases.data() + 16 * h;                                \
    for (int blk = 0; blk < walk.blocks; ++blk) {                                                                      \
        __m256i ia[MR][2];                                                                                             \
        _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) ia[i][0] = ia[i][1] = _mm256_setzero_si256();             \
        _Pragma("GCC unroll 16") for (int u = 0; u < 8 * SUB; ++u)                                                     \
        {                                                                                                              \
            const int k4 = blk * 8 * SUB + u;                                                                          \
            const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pc + size_t(k4) * kGemmPanel));    \
            const __m256i w1 =                                                                                         \
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pc + size_t(k4) * kGemmPanel + 8));               \
            _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i)                                                       \
            {                                                                                                          \
                int32_t word;                                                                                          \
                std::memcpy(&word, xq[i] + 4 * k4, 4);                                                                 \
                const __m256i xb = _mm256_set1_epi32(word);                                                            \
                ia[i][0] = ACCUMULATE(ia[i][0], w0, xb);                                                               \
                ia[i][1] = ACCUMULATE(ia[i][1], w1, xb);                                                               \
            }                                                                                                          \
        }                                                                                                              \
        const int g = blk >> walk.shift;                                                                               \
        const __m256 s0 = _mm256_loadu_ps(ps + size_t(g) * kGemmPanel), s1 = _mm256_loadu_ps(ps + size_t(g) * kGemmPanel + 8);\
        _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i)                                                           \
        {                                                                                                              \
            const __m256 d = _mm256_set1_ps(xd[i][blk]);                                                               \
            fa[i][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(ia[i][0]), _mm256_mul_ps(s0, d), fa[i][0]);                  \
            fa[i][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(ia[i][1]), _mm256_mul_ps(s1, d), fa[i][1]);                  \
        }                                                                                                              \
        if ((blk & walk.lastInGroup) == walk.lastInGroup) {                                                            \
            const __m256 b0 = _mm256_loadu_ps(pb + size_t(g) * kGemmPanel), b1 = _mm256_loadu_ps(pb + size_t(g) * kGemmPanel + 8);\
            _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i)                                                       \
            {                                                                                                          \
                const __m256 sum = _mm256_set1_ps(xs[i][g]);                                                           \
                fa[i][0] = _mm256_fmadd_ps(sum, b0, fa[i][0]);                                                         \
                fa[i][1] = _mm256_fmadd_ps(sum, b1, fa[i][1]);                                                         \
            }                                                                                                          \
        }                                                                                                              \
    }                                                                                                                  \
    _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i)                                                               \
    {                                                                                                                  \
        alignas(32) float row[16];                                                                                     \
        _mm256_store_ps(row, fa[i][0]);                                                                                \
        _mm256_store_ps(row + 8, fa[i][1]);                                                                            \
        float *y = Y + size_t(m + i) * ldy;                                                                            \
        for (int n = 0; n < nc; ++n)                                                                                   \
            y[n] = row[n] + (bias ? bias[n] : 0.f);                                                                    \
    }

#define QWEN3_DPBUSD_AVX(acc, w, x) _mm256_dpbusd_avx_epi32(acc, w, x)

template <int MR, int SUB>
AVXVNNI_FN void tileVnni256(const GemmInput &in, int m, const PackedPanel &panel, int h, int nc, float *Y, int ldy,
                            const float *bias)
{
    QWEN3_TILE256_BODY(QWEN3_DPBUSD_AVX)
}

#undef QWEN3_TILE256_BODY
#undef QWEN3_DPBUSD_AVX

// Four input codes in every 32-bit lane.
AVX2_FN inline __m256i fourCodes(const int8_t *p)
{
    int32_t word;
    std::memcpy(&word, p, 4);
    return _mm256_set1_epi32(word);
}

// maddubs tiles of MR rows x one 8-column slice of a sliced panel. Each
// maddubs lane is w0 * x0 + w1 * x1 with codes w <= 15 and |x| <= 128, at most
// 3840 in magnitude, so the eight of 32 inputs sum to at most 30720 in int16
// without saturating; one madd per 32 inputs then widens the sums to int32,
// and a block of 64 inputs adds its two halves' in int32. 8-bit codes (up to
// 255 would saturate) are taken as two 4-bit halves, w = lo + 16 hi, each half
// summed so and the high one's madd weighted by 16. The integer sums are the
// other forms' exactly and the float steps theirs (blockStep512's, eight
// columns a vector), so the products are bit for bit those of every other tile.
template <int MR, int BITS, int SUB>
AVX2_FN void tileMaddSlice(const GemmInput &in, int m, const PackedPanel &panel, int slice, int nc, float *Y, int ldy,
                           const float *bias)
{
    constexpr int H = BITS == 8 ? 2 : 1; // 16-bit sums per row
    const int K = in.K, groups = K / in.groupSize;
    const BlockWalk walk(in, SUB);
    const int8_t *xq[MR];
    const float *xd[MR], *xs[MR];
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
        xq[i] = in.codes + size_t(m + i) * K;
        xd[i] = in.scales + size_t(m + i) * walk.blocks;
        xs[i] = in.sums + size_t(m + i) * groups;
    }
    __m256 fa[MR];
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) fa[i] = _mm256_setzero_ps();
    const uint32_t *pc = panel.codes.data() + size_t(slice) * (K / 4) * 8;
    const float *ps = panel.scales.data() + 8 * slice, *pb = panel.biases.data() + 8 * slice;
    const __m256i ones = _mm256_set1_epi16(1), sixteens = _mm256_set1_epi16(16), low = _mm256_set1_epi8(15);
    (void)sixteens, (void)low;
    for (int blk = 0; blk < walk.blocks; ++blk) {
        __m256i acc[MR];
        _Pragma("GCC unroll 2") for (int sub = 0; sub < SUB; ++sub) {
            const int step = blk * SUB + sub; // 32 inputs
            const __m256i *pw = reinterpret_cast<const __m256i *>(pc + size_t(step) * 64);
            const int k0 = 32 * step;
            __m256i ia[MR][H];
            _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i)
                _Pragma("GCC unroll 2") for (int h = 0; h < H; ++h) ia[i][h] = _mm256_setzero_si256();
            // Unrolled with the steps kept apart, as in tileMaddPair.
            _Pragma("GCC unroll 8") for (int q = 0; q < 8; ++q) {
                __m256i raw = _mm256_loadu_si256(pw + q);
                asm volatile("" : "+x"(raw));
                __m256i w[H];
                if constexpr (BITS == 8) {
                    w[0] = _mm256_and_si256(raw, low);
                    w[H - 1] = _mm256_and_si256(_mm256_srli_epi16(raw, 4), low);
                } else {
                    w[0] = raw;
                }
                _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                    const __m256i x = fourCodes(xq[i] + k0 + 4 * q);
                    _Pragma("GCC unroll 2") for (int h = 0; h < H; ++h) {
                        ia[i][h] = _mm256_add_epi16(ia[i][h], _mm256_maddubs_epi16(w[h], x));
                        asm volatile("" : "+x"(ia[i][h]));
                    }
                }
            }
            _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                __m256i sum = _mm256_madd_epi16(ia[i][0], ones);
                if constexpr (BITS == 8)
                    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(ia[i][H - 1], sixteens));
                acc[i] = sub == 0 ? sum : _mm256_add_epi32(acc[i], sum);
            }
        }
        const int g = blk >> walk.shift;
        const __m256 sc = _mm256_loadu_ps(ps + size_t(g) * kGemmPanel);
        _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i)
            fa[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i]), _mm256_mul_ps(sc, _mm256_set1_ps(xd[i][blk])), fa[i]);
        if ((blk & walk.lastInGroup) == walk.lastInGroup) {
            const __m256 b = _mm256_loadu_ps(pb + size_t(g) * kGemmPanel);
            _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i)
                fa[i] = _mm256_fmadd_ps(_mm256_set1_ps(xs[i][g]), b, fa[i]);
        }
    }
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
        alignas(32) float row[8];
        _mm256_store_ps(row, fa[i]);
        float *y = Y + size_t(m + i) * ldy;
        for (int n = 0; n < nc; ++n)
            y[n] = row[n] + (bias ? bias[n] : 0.f);
    }
}

// 4-bit tiles of MR rows x two adjacent slices (16 columns): each broadcast
// input word feeds two maddubs, and the first products of 32 inputs start
// their sums in place of a zeroing and an add. Per column the float steps are
// tileMaddSlice's in the same order, so the products are bit for bit its own.
template <int MR, int SUB>
AVX2_FN void tileMaddPair(const GemmInput &in, int m, const PackedPanel &panel, int slice, int nc, float *Y, int ldy,
                          const float *bias)
{
    const int K = in.K, groups = K / in.groupSize;
    const BlockWalk walk(in, SUB);
    const int8_t *xq = in.codes + size_t(m) * K;
    const float *xd = in.scales + size_t(m) * walk.blocks, *xs = in.sums + size_t(m) * groups;
    __m256 fa[MR][2];
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) fa[i][0] = fa[i][1] = _mm256_setzero_ps();
    const uint32_t *pc0 = panel.codes.data() + size_t(slice) * (K / 4) * 8, *pc1 = pc0 + size_t(K / 4) * 8;
    const float *ps = panel.scales.data() + 8 * slice, *pb = panel.biases.data() + 8 * slice;
    const __m256i ones = _mm256_set1_epi16(1);
    for (int blk = 0; blk < walk.blocks; ++blk) {
        __m256i acc[MR][2];
        _Pragma("GCC unroll 2") for (int sub = 0; sub < SUB; ++sub) {
            const int step = blk * SUB + sub; // 32 inputs
            const __m256i *pw0 = reinterpret_cast<const __m256i *>(pc0 + size_t(step) * 64);
            const __m256i *pw1 = reinterpret_cast<const __m256i *>(pc1 + size_t(step) * 64);
            const int8_t *xb = xq + 32 * step;
            __m256i ia[MR][2];
            {
                const __m256i w0 = _mm256_loadu_si256(pw0), w1 = _mm256_loadu_si256(pw1);
                _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                    const __m256i x = fourCodes(xb + size_t(i) * K);
                    ia[i][0] = _mm256_maddubs_epi16(w0, x);
                    ia[i][1] = _mm256_maddubs_epi16(w1, x);
                }
            }
            _Pragma("GCC unroll 8") for (int q = 1; q < 8; ++q) {
                __m256i w0 = _mm256_loadu_si256(pw0 + q), w1 = _mm256_loadu_si256(pw1 + q);
                // Steps kept apart: free to, the compiler starts every product of
                // the block at once and spills them, or copies each sum from
                // register to register once per step.
                asm volatile("" : "+x"(w0), "+x"(w1));
                _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                    const __m256i x = fourCodes(xb + size_t(i) * K + 4 * q);
                    ia[i][0] = _mm256_add_epi16(ia[i][0], _mm256_maddubs_epi16(w0, x));
                    ia[i][1] = _mm256_add_epi16(ia[i][1], _mm256_maddubs_epi16(w1, x));
                    asm volatile("" : "+x"(ia[i][0]), "+x"(ia[i][1]));
                }
            }
            _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                const __m256i s0 = _mm256_madd_epi16(ia[i][0], ones), s1 = _mm256_madd_epi16(ia[i][1], ones);
                acc[i][0] = sub == 0 ? s0 : _mm256_add_epi32(acc[i][0], s0);
                acc[i][1] = sub == 0 ? s1 : _mm256_add_epi32(acc[i][1], s1);
            }
        }
        const int g = blk >> walk.shift;
        const __m256 s0 = _mm256_loadu_ps(ps + size_t(g) * kGemmPanel), s1 = _mm256_loadu_ps(ps + size_t(g) * kGemmPanel + 8);
        _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
            const __m256 d = _mm256_set1_ps(xd[size_t(i) * walk.blocks + blk]);
            fa[i][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][0]), _mm256_mul_ps(s0, d), fa[i][0]);
            fa[i][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][1]), _mm256_mul_ps(s1, d), fa[i][1]);
        }
        if ((blk & walk.lastInGroup) == walk.lastInGroup) {
            const __m256 b0 = _mm256_loadu_ps(pb + size_t(g) * kGemmPanel), b1 = _mm256_loadu_ps(pb + size_t(g) * kGemmPanel + 8);
            _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
                const __m256 sum = _mm256_set1_ps(xs[size_t(i) * groups + g]);
                fa[i][0] = _mm256_fmadd_ps(sum, b0, fa[i][0]);
                fa[i][1] = _mm256_fmadd_ps(sum, b1, fa[i][1]);
            }
        }
    }
    const bool full = nc == 16; // whole vectors out, the same adds as the ragged edge's one by one
    const __m256 b0 = full && bias ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
    const __m256 b1 = full && bias ? _mm256_loadu_ps(bias + 8) : _mm256_setzero_ps();
    _Pragma("GCC unroll 8") for (int i = 0; i < MR; ++i) {
        float *y = Y + size_t(m + i) * ldy;
        if (full) {
            _mm256_storeu_ps(y, _mm256_add_ps(fa[i][0], b0));
            _mm256_storeu_ps(y + 8, _mm256_add_ps(fa[i][1], b1));
            continue;
        }
        alignas(32) float row[16];
        _mm256_store_ps(row, fa[i][0]);
        _mm256_store_ps(row + 8, fa[i][1]);
        for (int n = 0; n < nc; ++n)
            y[n] = row[n] + (bias ? bias[n] : 0.f);
    }
}

// Slice by slice (4-bit codes two slices at a time), so a slice's codes stay
// in the level-1 cache while every row tile passes over them. Tiles of six
// rows, three for 8-bit codes (their two sums per row), so the sums stay in
// registers.
template <int BITS, int SUB>
void gemmSlicedPanelMadd(const GemmInput &in, int m0, int m1, const PackedPanel &panel, int nb, float *Y, int ldy,
                         const float *bias)
{
    constexpr int MR = BITS == 8 ? 3 : 6;
    int sl = 0;
    if constexpr (BITS == 4) {
        constexpr int PR = 6; // 12 sums, 2 weight vectors and the input word: 15 registers
        for (; sl * 8 + 8 < nb; sl += 2) {
            const int nc = std::min(16, nb - 8 * sl);
            float *y = Y + 8 * sl;
            const float *b = bias ? bias + 8 * sl : nullptr;
            int m = m0;
            for (; m + PR <= m1; m += PR)
                tileMaddPair<PR, SUB>(in, m, panel, sl, nc, y, ldy, b);
            switch (m1 - m) {
            case 5: if constexpr (PR > 5) tileMaddPair<5, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
            case 4: if constexpr (PR > 4) tileMaddPair<4, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
            case 3: tileMaddPair<3, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
            case 2: tileMaddPair<2, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
            case 1: tileMaddPair<1, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
            default: break;
            }
        }
    }
    for (; sl * 8 < nb; ++sl) {
        const int nc = std::min(8, nb - 8 * sl);
        float *y = Y + 8 * sl;
        const float *b = bias ? bias + 8 * sl : nullptr;
        int m = m0;
        for (; m + MR <= m1; m += MR)
            tileMaddSlice<MR, BITS, SUB>(in, m, panel, sl, nc, y, ldy, b);
        switch (m1 - m) {
        case 5: tileMaddSlice<5, BITS, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
        case 4: tileMaddSlice<4, BITS, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
        case 3: tileMaddSlice<3, BITS, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
        case 2: tileMaddSlice<2, BITS, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
        case 1: tileMaddSlice<1, BITS, SUB>(in, m, panel, sl, nc, y, ldy, b); break;
        default: break;
        }
    }
}

template <void (*Tile2)(const GemmInput &, int, const PackedPanel &, int, int, float *, int, const float *),
          void (*Tile1)(const GemmInput &, int, const PackedPanel &, int, int, float *, int, const float *)>
void gemmPanel256(const GemmInput &in, int m0, int m1, const PackedPanel &panel, int nb, float *Y, int ldy,
                  const float *bias)
{
    for (int h = 0; h * 16 < nb; ++h) {
        const int nc = std::min(16, nb - 16 * h);
        float *y = Y + 16 * h;
        const float *b = bias ? bias + 16 * h : nullptr;
        int m = m0;
        for (; m + 2 <= m1; m += 2)
            Tile2(in, m, panel, h, nc, y, ldy, b);
        if (m < m1)
            Tile1(in, m, panel, h, nc, y, ldy, b);
    }
}

#endif // COMPUTE_X86

std::atomic<int> g_override{-1};
// The instruction-set selection setIntDot chose under: a new selection drops the form.
std::atomic<unsigned> g_overrideGeneration{0};

bool allowed(IntDot d, Isa isa)
{
#ifdef COMPUTE_X86
    switch (d) {
    case IntDot::Off: return true;
    case IntDot::Avx2: return isa != Isa::Scalar && cpuAvx2();
    case IntDot::AvxVnni: return isa != Isa::Scalar && cpuAvxVnni();
    case IntDot::Avx512Vnni: return isa == Isa::Avx512 && cpuVnni512();
    case IntDot::Avx512Bw: return isa == Isa::Avx512;
    }
    return false;
#else
    (void)isa;
    return d == IntDot::Off;
#endif
}

IntDot bestFor(Isa isa)
{
    for (IntDot d : {IntDot::Avx512Vnni, IntDot::AvxVnni, IntDot::Avx512Bw, IntDot::Avx2})
        if (allowed(d, isa))
            return d;
    return IntDot::Off;
}

} // namespace

bool intDotSupported(IntDot d) { return allowed(d, activeIsa()); }

bool setIntDot(IntDot d)
{
    if (!intDotSupported(d))
        return false;
    g_overrideGeneration.store(selectionGeneration());
    g_override.store(int(d));
    return true;
}

void resetIntDot() { g_override.store(-1); }

IntDot activeIntDot()
{
    const Isa isa = activeIsa();
    const int o = g_override.load(std::memory_order_relaxed);
    if (o >= 0 && g_overrideGeneration.load(std::memory_order_relaxed) == selectionGeneration() && allowed(IntDot(o), isa))
        return IntDot(o);
    return bestFor(isa);
}

const char *intDotName(IntDot d)
{
    switch (d) {
    case IntDot::Off: return "fp32";
    case IntDot::Avx2: return "int8-avx2";
    case IntDot::AvxVnni: return "int8-avxvnni";
    case IntDot::Avx512Vnni: return "int8-avx512vnni";
    case IntDot::Avx512Bw: return "int8-avx512bw";
    }
    return "?";
}

bool intDotHandles(int cols, int groupSize, int bits)
{
    if (bits != 4 && bits != 8)
        return false;
    // Groups of 32 inputs or a power-of-two multiple of 64 (the kernels shift, not divide).
    if (groupSize < 32 || (groupSize & (groupSize - 1)) != 0 || cols <= 0 || cols % groupSize != 0)
        return false;
    return activeIntDot() != IntDot::Off;
}

void prepareInt8Input(const float *x, int cols, int groupSize, int bits, float *prepared, float *xsum)
{
#ifdef COMPUTE_X86
    prepareAvx2(x, cols, groupSize, bits, prepared, xsum, 0, cols);
#else
    (void)x, (void)cols, (void)groupSize, (void)bits, (void)prepared, (void)xsum;
#endif
}

bool preparesInPieces(int cols, int groupSize, int bits, int piece)
{
    return intDotHandles(cols, groupSize, bits) && piece > 0 && piece % 64 == 0 && piece % groupSize == 0;
}

void prepareInt8InputPiece(const float *x, int cols, int groupSize, int bits, float *prepared, float *xsum, int begin,
                           int end)
{
#ifdef COMPUTE_X86
    prepareAvx2(x, cols, groupSize, bits, prepared, xsum, begin, end);
#else
    (void)x, (void)cols, (void)groupSize, (void)bits, (void)prepared, (void)xsum, (void)begin, (void)end;
#endif
}

void matvecRowsInt8(const WeightMatrix &w, const float *prepared, const float *xsum, int r0, int r1, float *y)
{
#ifdef COMPUTE_X86
    const PreparedView xv = view(prepared, w.cols);
    const bool b4 = w.bits == 4;
    switch (activeIntDot()) {
    case IntDot::Avx512Vnni:
        if (w.groupSize == 64) {
            if (b4)
                matvecVnni512G64<4>(w, xv, xsum, r0, r1, y);
            else
                matvecVnni512G64<8>(w, xv, xsum, r0, r1, y);
        } else if (b4)
            matvecWith(matvecVnni512Rows<4, 1>, w, xv, xsum, r0, r1, y);
        else
            matvecWith(matvecVnni512Rows<8, 1>, w, xv, xsum, r0, r1, y);
        return;
    case IntDot::Avx512Bw:
        if (b4 && w.groupSize == 64) {
            matvecBw512G64(w, xv, xsum, r0, r1, y);
            return;
        }
        [[fallthrough]]; // the other layouts as on AVX2
    case IntDot::Avx2:
        if (b4 && w.groupSize == 64)
            matvecMadd4G64(w, xv, xsum, r0, r1, y);
        else if (b4)
            matvecAhead(matvecMaddRows<4, 1>, w, xv, xsum, r0, r1, y);
        else
            matvecAhead(matvecMaddRows<8, 1>, w, xv, xsum, r0, r1, y);
        return;
    case IntDot::AvxVnni:
        if (b4)
            matvecAhead(matvecVnni256Rows<4, 1>, w, xv, xsum, r0, r1, y);
        else
            matvecAhead(matvecVnni256Rows<8, 1>, w, xv, xsum, r0, r1, y);
        return;
    case IntDot::Off: break;
    }
#endif
    (void)w, (void)prepared, (void)xsum, (void)r0, (void)r1, (void)y;
}

void packScaleBias(WeightMatrix &w)
{
    w.scaleBias.clear();
    if (w.format != WeightMatrix::Format::Affine || w.scales.size() != w.biases.size())
        return;
    std::vector<uint32_t> packed(w.scales.size());
    for (size_t i = 0; i < packed.size(); ++i) {
        uint32_t s, b;
        std::memcpy(&s, &w.scales[i], 4);
        std::memcpy(&b, &w.biases[i], 4);
        if ((s & 0xFFFFu) || (b & 0xFFFFu))
            return; // not bf16 values: keep reading the fp32 copies
        packed[i] = (s >> 16) | (b & 0xFFFF0000u);
    }
    w.scaleBias = std::move(packed);
}

bool affineGemmInt8(compute::ThreadPool &pool, const WeightMatrix &w, const float *X, int M, float *Y, const float *bias)
{
    const AffineProduct one{&w, Y, bias};
    return affineGemmInt8(pool, X, M, &one, 1);
}

#ifdef COMPUTE_X86
namespace {

using PanelFn = void (*)(const GemmInput &, int, int, const PackedPanel &, int, float *, int, const float *);
using PackFn = void (*)(const WeightMatrix &, int, int, PackedPanel *);

// The tile, the panel layout and the row codes' order for products of w's layout.
struct GemmPlan {
    PanelFn run = nullptr;
    PackFn pack = packPanel;
    bool nibbleOrder = false;
};

GemmPlan planFor(const WeightMatrix &w0)
{
    GemmPlan plan;
    if (w0.format != WeightMatrix::Format::Affine || !intDotHandles(w0.cols, w0.groupSize, w0.bits))
        return plan;
    const bool wide = inputBlockOf(w0.groupSize) == 64; // two 32-input steps per input scale
    switch (activeIntDot()) {
    case IntDot::Avx512Vnni:
        if (w0.bits == 4)
            plan.run = wide ? gemmWordPanelVnni512<4, 2> : gemmWordPanelVnni512<4, 1>;
        else
            plan.run = wide ? gemmWordPanelVnni512<8, 2> : gemmWordPanelVnni512<8, 1>;
        plan.pack = packWordPanel;
        plan.nibbleOrder = w0.bits == 4;
        break;
    case IntDot::AvxVnni:
        plan.run = wide ? gemmPanel256<tileVnni256<2, 2>, tileVnni256<1, 2>>
                        : gemmPanel256<tileVnni256<2, 1>, tileVnni256<1, 1>>;
        break;
    case IntDot::Avx512Bw:
        if (w0.bits == 4) {
            plan.run = wide ? gemmWordPanelBw512<2> : gemmWordPanelBw512<1>;
            plan.pack = packWordPanel;
            plan.nibbleOrder = true;
            break;
        }
        [[fallthrough]]; // 8-bit codes as on AVX2
    case IntDot::Avx2:
        if (w0.bits == 4)
            plan.run = wide ? gemmSlicedPanelMadd<4, 2> : gemmSlicedPanelMadd<4, 1>;
        else
            plan.run = wide ? gemmSlicedPanelMadd<8, 2> : gemmSlicedPanelMadd<8, 1>;
        plan.pack = packSlicedPanel;
        break;
    case IntDot::Off: break;
    }
    return plan;
}

// Whether every product has w0's layout (one coded input serves them all).
bool sameLayout(const AffineProduct *products, int count)
{
    const WeightMatrix &w0 = *products[0].w;
    for (int i = 0; i < count; ++i) {
        const WeightMatrix &w = *products[i].w;
        if (w.format != WeightMatrix::Format::Affine || w.cols != w0.cols || w.groupSize != w0.groupSize
            || w.bits != w0.bits)
            return false;
    }
    return true;
}

constexpr int kMaxProducts = 4;

// A split of the rows ends on a whole tile of every form (3, 4 or 6 rows).
constexpr int kTileRows = 12;

void runPanels(compute::ThreadPool &pool, const GemmPlan &plan, const GemmInput &in, const AffineProduct *products, int count)
{
    const int M = in.M;
    // Panels of every product in one loop, so the workers share out all of them.
    int firstPanel[kMaxProducts + 1] = {0};
    for (int i = 0; i < count; ++i)
        firstPanel[i + 1] = firstPanel[i] + (products[i].w->rows + kGemmPanel - 1) / kGemmPanel;
    const int panels = firstPanel[count];
    auto panelOf = [&](int p, const AffineProduct **prod, int *n0, int *nb) {
        int i = 0;
        while (firstPanel[i + 1] <= p)
            ++i;
        *prod = &products[i];
        *n0 = (p - firstPanel[i]) * kGemmPanel;
        *nb = std::min(kGemmPanel, products[i].w->rows - *n0);
    };
    // Few panels for the threads (a product of 1,024 outputs is 32 panels, four
    // a thread on eight): the last ones to end hold every thread up for about
    // a panel's time. Splitting the rows gives finer tasks; a panel is then
    // widened once and shared, its first rows' task packing it and the tasks
    // of its other rows, handed out after every first one, reading it.
    const int tiles = (M + kTileRows - 1) / kTileRows;
    const int wanted = (pool.size() * 8 + panels - 1) / panels;
    const int splits = pool.size() > 1 ? std::max(1, std::min({wanted, tiles / 4, 4})) : 1;
    if (splits == 1) {
        pool.parallelFor(panels, [&](int64_t task) {
            const AffineProduct *prod;
            int n0, nb;
            panelOf(int(task), &prod, &n0, &nb);
            thread_local PackedPanel panel;
            plan.pack(*prod->w, n0, nb, &panel);
            plan.run(in, 0, M, panel, nb, prod->Y + n0, prod->w->rows, prod->bias ? prod->bias + n0 : nullptr);
        });
        return;
    }
    const int rowsPerSplit = (tiles + splits - 1) / splits * kTileRows;
    // The caller's: its loops take turns with other threads' loops on the pool.
    thread_local std::vector<PackedPanel> shared;
    thread_local std::unique_ptr<std::atomic<int>[]> packed;
    thread_local int packedSize = 0;
    if (int(shared.size()) < panels)
        shared.resize(size_t(panels));
    if (packedSize < panels) {
        packed = std::make_unique<std::atomic<int>[]>(size_t(panels));
        packedSize = panels;
    }
    for (int p = 0; p < panels; ++p)
        packed[size_t(p)].store(0, std::memory_order_relaxed);
    PackedPanel *const panelAt = shared.data();
    std::atomic<int> *const ready = packed.get();
    pool.parallelFor(int64_t(panels) * splits, [&](int64_t task) {
        const int p = int(task % panels), sp = int(task / panels);
        const int m0 = sp * rowsPerSplit, m1 = std::min(M, m0 + rowsPerSplit);
        const AffineProduct *prod;
        int n0, nb;
        panelOf(p, &prod, &n0, &nb);
        if (sp == 0) {
            plan.pack(*prod->w, n0, nb, &panelAt[p]);
            ready[p].store(1, std::memory_order_release);
        } else {
            // Its packing task was handed out before this one and waits for nothing.
            for (int spins = 0; ready[p].load(std::memory_order_acquire) == 0; ++spins)
                compute::ThreadPool::relax(spins);
        }
        if (m0 < m1)
            plan.run(in, m0, m1, panelAt[p], nb, prod->Y + n0, prod->w->rows, prod->bias ? prod->bias + n0 : nullptr);
    });
}

} // namespace
#endif // COMPUTE_X86

bool affineGemmInt8(compute::ThreadPool &pool, const float *X, int M, const AffineProduct *products, int count)
{
#ifdef COMPUTE_X86
    if (M <= 0 || count <= 0 || count > kMaxProducts || !sameLayout(products, count))
        return false;
    const WeightMatrix &w0 = *products[0].w;
    const GemmPlan plan = planFor(w0);
    if (!plan.run)
        return false;
    const GemmInput in = quantizeRows(pool, X, M, w0.cols, w0.groupSize, plan.nibbleOrder);
    runPanels(pool, plan, in, products, count);
    return true;
#else
    (void)pool, (void)X, (void)M, (void)products, (void)count;
    return false;
#endif
}

size_t codedRowsBytes(int rows, int cols)
{
    // Codes, then scales (at least one per 32 inputs) and exact sums (at most one per 32).
    const size_t codes = (size_t(rows) * cols + 63) / 64 * 64;
    const size_t floats = size_t(rows) * (cols / 32);
    return codes + 2 * ((floats * sizeof(float) + 63) / 64 * 64);
}

CodedRows codedRowsFor(const WeightMatrix &w, int rows, void *memory)
{
    CodedRows c;
#ifdef COMPUTE_X86
    const GemmPlan plan = planFor(w);
    if (!plan.run || rows <= 0 || !memory)
        return c;
    c.rows = rows;
    c.K = w.cols;
    c.groupSize = w.groupSize;
    c.block = inputBlockOf(w.groupSize);
    c.nibbleOrder = plan.nibbleOrder;
    auto *at = static_cast<uint8_t *>(memory);
    c.codes = reinterpret_cast<int8_t *>(at);
    at += (size_t(rows) * w.cols + 63) / 64 * 64;
    const size_t floats = (size_t(rows) * (w.cols / 32) * sizeof(float) + 63) / 64 * 64;
    c.scales = reinterpret_cast<float *>(at);
    c.sums = reinterpret_cast<float *>(at + floats);
#else
    (void)w, (void)rows, (void)memory;
#endif
    return c;
}

void codeRow(const CodedRows &coded, int row, const float *x)
{
#ifdef COMPUTE_X86
    const int K = coded.K;
    int8_t *codes = coded.codes + size_t(row) * K;
    quantizeRowInOrder(x, K, coded.groupSize, codes, coded.scales + size_t(row) * (K / coded.block),
                       coded.sums + size_t(row) * (K / coded.groupSize));
    if (coded.nibbleOrder)
        interleaveNibbleOrder(codes, K);
#else
    (void)coded, (void)row, (void)x;
#endif
}

bool affineGemmInt8(compute::ThreadPool &pool, const CodedRows &coded, int firstRow, int M, const AffineProduct *products,
                    int count)
{
#ifdef COMPUTE_X86
    if (!coded.active() || M <= 0 || firstRow < 0 || firstRow + M > coded.rows || count <= 0 || count > kMaxProducts
        || !sameLayout(products, count))
        return false;
    const WeightMatrix &w0 = *products[0].w;
    const GemmPlan plan = planFor(w0);
    if (!plan.run || w0.cols != coded.K || w0.groupSize != coded.groupSize || plan.nibbleOrder != coded.nibbleOrder)
        return false;
    const int K = coded.K;
    const GemmInput in{M,
                       K,
                       coded.groupSize,
                       coded.block,
                       coded.codes + size_t(firstRow) * K,
                       coded.scales + size_t(firstRow) * (K / coded.block),
                       coded.sums + size_t(firstRow) * (K / coded.groupSize)};
    runPanels(pool, plan, in, products, count);
    return true;
#else
    (void)pool, (void)coded, (void)firstRow, (void)M, (void)products, (void)count;
    return false;
#endif
}

} // namespace brintovale::qwen3::kernels
