// Compiled with -O3; the AVX2 and AVX-512 functions carry target attributes so
// that only they use those instructions, and they run only when cpuid says so.
#include "Platform/SpeechModels/Qwen3/Kernels.h"

#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/HalfFloat.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <cmath>
#include <cstring>

#include "Platform/SpeechModels/Compute/Avx2Helpers.h"

namespace brintovale::qwen3::kernels {

namespace {

// Copies through memcpy because p need not be aligned to 4 bytes. The word comes out in host byte
// order; on a little-endian machine taking codes from its low bits upward matches the byte-by-byte
// order that the matvec loops read.
inline uint32_t loadWord(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// ---------------------------------------------------------------- scalar

void dequantRowScalar(const WeightMatrix &w, int r, float *out)
{
    const uint8_t *p = w.row(r);
    switch (w.format) {
    case WeightMatrix::Format::F32:
        // F32 rows are already floats, so the four bytes per column are copied as they are.
        std::memcpy(out, p, size_t(w.cols) * 4);
        return;
    case WeightMatrix::Format::BF16:
        for (int i = 0; i < w.cols; ++i) {
            uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            out[i] = bf16ToFloat(v);
        }
        return;
    case WeightMatrix::Format::F16:
        for (int i = 0; i < w.cols; ++i) {
            uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            out[i] = halfToFloat(v);
        }
        return;
    case WeightMatrix::Format::Affine: {
        // A word holds 8 codes of 4 bits or 4 codes of 8 bits, the first in the lowest bits. With
        // 4-bit codes, column 13 lies in word 1 (byte offset 4) at shift 5 * 4 = 20. The output is
        // in plain column order, unlike the prepared input.
        const int perWord = 32 / w.bits;
        const uint32_t mask = (1u << w.bits) - 1;
        // Scales and biases are stored row after row with groups() entries each. The size_t cast
        // widens the product so that a large matrix doesn't overflow int.
        const float *s = w.scales.data() + size_t(r) * w.groups();
        const float *b = w.biases.data() + size_t(r) * w.groups();
        for (int i = 0; i < w.cols; ++i) {
            const uint32_t word = loadWord(p + 4 * (i / perWord));
            const uint32_t q = (word >> ((i % perWord) * w.bits)) & mask;
            const int g = i / w.groupSize;
            out[i] = s[g] * float(q) + b[g];
        }
        return;
    }
    }
}

// Lays the input out for the fp32 products. For 4-bit codes each unit of 32 values becomes its 16
// even-indexed values and then its 16 odd ones, so that the low nibbles of 16 weight bytes meet
// one contiguous run and the high nibbles the next. This covers whole units only, so cols has to
// be a multiple of 32 there. For other widths the order is unchanged.
void prepareScalar(const float *x, int cols, int groupSize, int bits, float *xperm, float *xsum)
{
    if (bits != 4)
        std::memcpy(xperm, x, size_t(cols) * 4);
    else
        for (int u = 0; u + 32 <= cols; u += 32)
        for (int j = 0; j < 16; ++j) {
            // With j = 3 in the first unit, x[6] goes to xperm[3] and x[7] to xperm[19].
            xperm[u + j] = x[u + 2 * j];
            xperm[u + 16 + j] = x[u + 2 * j + 1];
        }
    // The sums let the bias be applied once per group: the sum of (s * q + b) * x equals s * sum(q
    // * x) + b * sum(x). They are taken from x in its original order, and each group reads
    // groupSize full values, so cols must be a multiple of groupSize.
    for (int g = 0; g * groupSize < cols; ++g) {
        float s = 0;
        for (int i = 0; i < groupSize; ++i)
            s += x[g * groupSize + i];
        xsum[g] = s;
    }
}

// Reference form of the product, which the vector versions fall back on for layouts they don't
// take. y is indexed from r0, so it needs r1 - r0 entries. Affine weights expect xp and xsum as
// prepareScalar makes them; the float formats read xp in plain column order and never touch xsum.
void matvecScalar(const WeightMatrix &w, const float *xp, const float *xsum, int r0, int r1, float *y)
{
    if (w.format != WeightMatrix::Format::Affine) {
        float tmp[4096];
        for (int r = r0; r < r1; ++r) {
            float acc = 0;
            for (int c0 = 0; c0 < w.cols; c0 += 4096) {
                // A row of 10000 columns passes through tmp as 4096, 4096 and 1808 values, with
                // acc carried across the pieces.
                const int n = std::min(4096, w.cols - c0);
                // Widen in pieces so a long row needs no large buffer.
                const uint8_t *p = w.row(r);
                for (int i = 0; i < n; ++i) {
                    const int c = c0 + i;
                    uint16_t v;
                    switch (w.format) {
                    case WeightMatrix::Format::F32: std::memcpy(&tmp[i], p + 4 * c, 4); break;
                    case WeightMatrix::Format::BF16: std::memcpy(&v, p + 2 * c, 2); tmp[i] = bf16ToFloat(v); break;
                    case WeightMatrix::Format::F16: std::memcpy(&v, p + 2 * c, 2); tmp[i] = halfToFloat(v); break;
                    // Affine was excluded before the loop, so this branch only completes the
                    // switch.
                    default: break;
                    }
                }
                for (int i = 0; i < n; ++i)
                    acc += tmp[i] * xp[c0 + i];
            }
            y[r - r0] = acc;
        }
        return;
    }
    const int G = w.groupSize;
    const int groups = w.groups();
    for (int r = r0; r < r1; ++r) {
        const uint8_t *p = w.row(r);
        const float *s = w.scales.data() + size_t(r) * groups;
        const float *b = w.biases.data() + size_t(r) * groups;
        float acc = 0;
        for (int g = 0; g < groups; ++g) {
            float d = 0;
            if (w.bits == 8) {
                for (int i = 0; i < G; ++i)
                    d += float(p[g * G + i]) * xp[g * G + i];
            } else {
                // Units of 32 values = 16 bytes; xp holds evens then odds per unit.
                for (int u = g * G; u < (g + 1) * G; u += 32) {
                    // 32 codes of 4 bits take 16 bytes, so the unit at value 64 starts at byte 32.
                    // A group must be a multiple of 32 values, or a unit would run into the next
                    // group and get the wrong scale.
                    const uint8_t *q = p + u / 2;
                    for (int j = 0; j < 16; ++j) {
                        // The low nibble is the even-indexed code and the high nibble the odd one
                        // after it, matching the two halves of the unit in xp.
                        d += float(q[j] & 15) * xp[u + j];
                        d += float(q[j] >> 4) * xp[u + 16 + j];
                    }
                }
            }
            // The scale is applied after the group's codes are summed, so it costs one
            // multiplication per group rather than one per value.
            acc += s[g] * d + b[g] * xsum[g];
        }
        y[r - r0] = acc;
    }
}

#ifdef COMPUTE_X86
// ---------------------------------------------------------------- AVX2 + FMA

COMPUTE_AVX2_FN inline __m256 load8u8(const uint8_t *p)
{
    // Reads exactly 8 bytes, so it can't run past a row whose length is a multiple of 8. The bytes
    // are widened as unsigned, giving 0 to 255.
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

COMPUTE_AVX2_FN void dequantRowAvx2(const WeightMatrix &w, int r, float *out)
{
    const uint8_t *p = w.row(r);
    // A bf16 value is the upper half of an fp32, so shifting it left by 16 bits converts it
    // exactly: 0x3F80 becomes 0x3F800000, which is 1.0. Each step handles 8 columns; other widths
    // drop to the scalar version at the end.
    if (w.format == WeightMatrix::Format::BF16 && w.cols % 8 == 0) {
        for (int i = 0; i < w.cols; i += 8) {
            __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
            _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)));
        }
        return;
    }
    if (w.format == WeightMatrix::Format::F16 && w.cols % 8 == 0) {
        for (int i = 0; i < w.cols; i += 8)
            _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i))));
        return;
    }
    if (w.format == WeightMatrix::Format::Affine && w.cols % 32 == 0) {
        const float *s = w.scales.data() + size_t(r) * w.groups();
        const float *b = w.biases.data() + size_t(r) * w.groups();
        const __m128i m4 = _mm_set1_epi8(15);
        for (int i = 0; i < w.cols; i += 32) {
            // One scale and bias serve the whole block of 32, which holds only when groupSize is a
            // multiple of 32.
            const int g = i / w.groupSize;
            const __m256 vs = _mm256_set1_ps(s[g]), vb = _mm256_set1_ps(b[g]);
            if (w.bits == 8) {
                for (int j = 0; j < 32; j += 8)
                    _mm256_storeu_ps(out + i + j, _mm256_fmadd_ps(load8u8(p + i + j), vs, vb));
            } else {
                __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i / 2));
                // SSE has no per-byte shift, so the 16-bit one moves bits of the upper byte into
                // the lower, and the mask removes them. Bytes AB and CD (hex) form CDAB, shifted
                // 0CDA, masked 0A and 0C.
                __m128i lo = _mm_and_si128(raw, m4), hi = _mm_and_si128(_mm_srli_epi16(raw, 4), m4);
                // Interleaving low and high nibbles restores column order: a holds codes 0 to 15
                // and c codes 16 to 31. The byte shifts below bring each upper half down, since
                // the widening reads only the low 8 bytes.
                __m128i a = _mm_unpacklo_epi8(lo, hi), c = _mm_unpackhi_epi8(lo, hi);
                __m128i parts[4] = {a, _mm_srli_si128(a, 8), c, _mm_srli_si128(c, 8)};
                for (int j = 0; j < 4; ++j)
                    _mm256_storeu_ps(out + i + 8 * j,
                                     _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(parts[j])), vs, vb));
            }
        }
        return;
    }
    // F32 rows and widths that are no multiple of the vector step end up here.
    dequantRowScalar(w, r, out);
}

COMPUTE_AVX2_FN void matvecAvx2(const WeightMatrix &w, const float *xp, const float *xsum, int r0, int r1, float *y)
{
    if (w.format != WeightMatrix::Format::Affine || w.cols % 32 != 0) {
        if (w.format == WeightMatrix::Format::Affine) {
            matvecScalar(w, xp, xsum, r0, r1, y);
            return;
        }
        alignas(32) float tmp[8192];
        for (int r = r0; r < r1; ++r) {
            // The row must fit in tmp and fill whole vectors. Otherwise the scalar version does
            // this single row; y is advanced because it writes its first row at index 0.
            if (w.cols <= 8192 && w.cols % 8 == 0) {
                dequantRowAvx2(w, r, tmp);
                __m256 acc = _mm256_setzero_ps();
                for (int i = 0; i < w.cols; i += 8)
                    acc = _mm256_fmadd_ps(_mm256_load_ps(tmp + i), _mm256_loadu_ps(xp + i), acc);
                y[r - r0] = hsum256(acc);
            } else {
                matvecScalar(w, xp, xsum, r, r + 1, y + (r - r0));
            }
        }
        return;
    }
    const int G = w.groupSize;
    const int groups = w.groups();
    const __m128i m4 = _mm_set1_epi8(15);
    for (int r = r0; r < r1; ++r) {
        const uint8_t *p = w.row(r);
        const float *s = w.scales.data() + size_t(r) * groups;
        const float *b = w.biases.data() + size_t(r) * groups;
        __m256 acc = _mm256_setzero_ps();
        float bsum = 0;
        for (int g = 0; g < groups; ++g) {
            // Two accumulators split the chain of dependent additions, so the CPU can overlap the
            // multiply-adds. An 8-bit group has to be a multiple of 16 values for this step.
            __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
            const int base = g * G;
            if (w.bits == 8) {
                for (int i = 0; i < G; i += 16) {
                    d0 = _mm256_fmadd_ps(load8u8(p + base + i), _mm256_loadu_ps(xp + base + i), d0);
                    d1 = _mm256_fmadd_ps(load8u8(p + base + i + 8), _mm256_loadu_ps(xp + base + i + 8), d1);
                }
            } else {
                for (int u = base; u < base + G; u += 32) {
                    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + u / 2));
                    __m128i lo = _mm_and_si128(raw, m4), hi = _mm_and_si128(_mm_srli_epi16(raw, 4), m4);
                    // Low nibbles use the even half of the unit at xp + u, high nibbles the odd
                    // half at xp + u + 16. This must stay in step with the order prepareScalar
                    // writes.
                    d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo)), _mm256_loadu_ps(xp + u), d0);
                    d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8))),
                                         _mm256_loadu_ps(xp + u + 8), d1);
                    d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi)), _mm256_loadu_ps(xp + u + 16), d0);
                    d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8))),
                                         _mm256_loadu_ps(xp + u + 24), d1);
                }
            }
            // The eight lanes stay separate across groups and are added together once per row. The
            // bias part is one scalar per group and is kept apart until then.
            acc = _mm256_fmadd_ps(_mm256_set1_ps(s[g]), _mm256_add_ps(d0, d1), acc);
            bsum += b[g] * xsum[g];
        }
        y[r - r0] = hsum256(acc) + bsum;
    }
}

// ---------------------------------------------------------------- AVX-512

COMPUTE_AVX512_FN void matvecAvx512(const WeightMatrix &w, const float *xp, const float *xsum, int r0, int r1, float *y)
{
    if (w.format != WeightMatrix::Format::Affine || w.cols % 32 != 0) {
        matvecAvx2(w, xp, xsum, r0, r1, y);
        return;
    }
    const int G = w.groupSize;
    const int groups = w.groups();
    const __m128i m4 = _mm_set1_epi8(15);
    int r = r0;
    // Two rows at a time share the input loads.
    for (; r + 2 <= r1; r += 2) {
        const uint8_t *p0 = w.row(r), *p1 = w.row(r + 1);
        // Scales and biases of consecutive rows adjoin, so the second row's start one group count
        // further on.
        const float *s0 = w.scales.data() + size_t(r) * groups, *s1 = s0 + groups;
        const float *b0 = w.biases.data() + size_t(r) * groups, *b1 = b0 + groups;
        __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
        float bs0 = 0, bs1 = 0;
        for (int g = 0; g < groups; ++g) {
            __m512 d0 = _mm512_setzero_ps(), d1 = _mm512_setzero_ps();
            const int base = g * G;
            if (w.bits == 8) {
                for (int i = base; i < base + G; i += 16) {
                    const __m512 x = _mm512_loadu_ps(xp + i);
                    d0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(
                                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(p0 + i)))), x, d0);
                    d1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(
                                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1 + i)))), x, d1);
                }
            } else {
                for (int u = base; u < base + G; u += 32) {
                    // The 16 even and 16 odd inputs of a unit fill one register each, and both
                    // rows use them.
                    const __m512 xe = _mm512_loadu_ps(xp + u), xo = _mm512_loadu_ps(xp + u + 16);
                    __m128i raw0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p0 + u / 2));
                    __m128i raw1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1 + u / 2));
                    d0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(raw0, m4))), xe, d0);
                    d0 = _mm512_fmadd_ps(
                        _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(raw0, 4), m4))), xo, d0);
                    d1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(raw1, m4))), xe, d1);
                    d1 = _mm512_fmadd_ps(
                        _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(raw1, 4), m4))), xo, d1);
                }
            }
            acc0 = _mm512_fmadd_ps(_mm512_set1_ps(s0[g]), d0, acc0);
            acc1 = _mm512_fmadd_ps(_mm512_set1_ps(s1[g]), d1, acc1);
            bs0 += b0[g] * xsum[g];
            bs1 += b1[g] * xsum[g];
        }
        y[r - r0] = _mm512_reduce_add_ps(acc0) + bs0;
        y[r + 1 - r0] = _mm512_reduce_add_ps(acc1) + bs1;
    }
    // An odd count leaves one row: for rows 3 to 7 the pairs are 3-4 and 5-6, and row 7 goes to y
    // + 4. The AVX2 form adds in a different order, so a row's last bits can depend on whether it
    // was paired.
    if (r < r1)
        matvecAvx2(w, xp, xsum, r, r1, y + (r - r0));
}
#endif // COMPUTE_X86

void dequantRowAny(const WeightMatrix &w, int r, float *out)
{
#ifdef COMPUTE_X86
    // AVX-512 takes the AVX2 expansion as well; only the scalar instruction set bypasses it.
    if (activeIsa() != Isa::Scalar) {
        dequantRowAvx2(w, r, out);
        return;
    }
#endif
    dequantRowScalar(w, r, out);
}

void matvecAny(const WeightMatrix &w, const float *xp, const float *xsum, int r0, int r1, float *y)
{
    // All these forms read the same prepared layout, so the input needs no knowledge of which one
    // will run.
    switch (activeIsa()) {
#ifdef COMPUTE_X86
    case Isa::Avx512: matvecAvx512(w, xp, xsum, r0, r1, y); return;
    case Isa::Avx2: matvecAvx2(w, xp, xsum, r0, r1, y); return;
#endif
    default: matvecScalar(w, xp, xsum, r0, r1, y); return;
    }
}

} // namespace

std::string phaseKernels()
{
    // The prompt's and the step's products take the integer form (fp32 where it is
    // off); the encoder's the float form, which on the scalar path is fp32 too.
    const IntDot dot = activeIntDot();
    // The names are read from the active settings at each call, so the text changes when the
    // integer form or the instruction set is switched.
    const std::string ints = dot == IntDot::Off ? std::string("fp32-") + isaName(activeIsa()) : intDotName(dot);
    const FloatDot floats = activeFloatDot();
    const std::string enc = floats == FloatDot::Fp32 ? std::string("fp32-") + isaName(activeIsa()) : floatDotName(floats);
    return std::string("tier ") + tierName(activeTier()) + ": encode " + enc + ", prefill " + ints + ", decode " + ints;
}

void dequantRow(const WeightMatrix &w, int r, float *out) { dequantRowAny(w, r, out); }

void prepareAffineInput(const float *x, int cols, int groupSize, int bits, float *xperm, float *xsum)
{
    // matvecRows repeats this test to decide how to read the buffer. The integer form stores
    // quantised data in xperm rather than floats, so the integer form or instruction set must not
    // change between preparing an input and multiplying by it.
    if (intDotHandles(cols, groupSize, bits)) {
        prepareInt8Input(x, cols, groupSize, bits, xperm, xsum);
        return;
    }
    prepareScalar(x, cols, groupSize, bits, xperm, xsum);
}

void matvecRows(const WeightMatrix &w, const float *xperm, const float *xsum, int r0, int r1, float *y)
{
    // Float-format weights skip the integer path and use xperm as the plain, unpermuted input.
    if (w.format == WeightMatrix::Format::Affine && intDotHandles(w.cols, w.groupSize, w.bits)) {
        matvecRowsInt8(w, xperm, xsum, r0, r1, y);
        return;
    }
    matvecAny(w, xperm, xsum, r0, r1, y);
}

// Prepares the fp32 layout even while the integer form is active. Its output belongs with
// matvecRowsExact; matvecRows could take the floats for quantised data.
void prepareAffineInputExact(const float *x, int cols, int groupSize, int bits, float *xperm, float *xsum)
{
    prepareScalar(x, cols, groupSize, bits, xperm, xsum);
}

// Bypasses the integer form but still runs on the active instruction set, so rounding in the last
// bits can vary between sets.
void matvecRowsExact(const WeightMatrix &w, const float *xperm, const float *xsum, int r0, int r1, float *y)
{
    matvecAny(w, xperm, xsum, r0, r1, y);
}

} // namespace brintovale::qwen3::kernels
