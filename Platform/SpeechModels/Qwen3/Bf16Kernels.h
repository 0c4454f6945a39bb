#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace brintovale::compute {
class ThreadPool;
}

namespace brintovale::qwen3 {
struct Bf16Panels;
struct WeightMatrix;

// bf16 dot products for the float (BF16 in the checkpoints) weights of the
// audio encoder: activations are rounded to bf16, products accumulate in fp32.
// The weights are bf16 already, so the only rounding added is the
// activations' (a relative 2^-9 per value).
//
// Fp32 keeps the exact products (the scalar path always runs it); AVX-512 runs
// Avx512Bf16 where the CPU has it. Both widened forms take the same bf16
// operands to fp32 by a shift or a mask and sum them with FMA, every product
// exact, so they differ from Avx512Bf16 only in the order of the fp32 sums.
//
// Without BF16 products the default is the 16-bit integer forms, where
// vpmaddwd (or vpdpwssd) does twice an FMA's products: the weights are coded
// once at load as 14-bit integers under their output's largest magnitude, a
// row's inputs as 12-bit integers under the largest of each run of 128, and
// the int32 sums of each run (which cannot overflow at those widths) go to
// fp32 under the run's scale. Avx2Int16 and Avx512Int16 take vpmaddwd and
// vpaddd; AvxVnniInt16 the VEX vpdpwssd, Avx512VnniInt16 the 512-bit one.
namespace kernels {

enum class FloatDot { Fp32, Avx512Bf16, Avx2Bf16, Avx512Widened, Avx2Int16, AvxVnniInt16, Avx512Int16, Avx512VnniInt16 };

// The form codes its panels as 16-bit integers.
bool isInt16FloatDot(FloatDot d);

bool floatDotSupported(FloatDot d); // the CPU has it
// Some packed form can run on this CPU, and the panel width the packer uses.
bool packedFloatDotSupported();
int packedPanelWidth();
// The best instruction set of this CPU runs a packed form by default, so the
// model packs its weights at load (every CPU with AVX2).
bool packedFloatDotByDefault();
// Switches the form in use (tests compare them; Avx512Widened runs on any
// AVX-512 CPU); false when the CPU or the active instruction set cannot run
// it. Switching the instruction set picks its packed form again.
bool setFloatDot(FloatDot d);
void resetFloatDot();
FloatDot activeFloatDot();
const char *floatDotName(FloatDot d);

// Rounds to bf16, nearest even.
void toBf16(const float *x, uint16_t *y, int64_t n);
void fromBf16(const uint16_t *x, float *y, int64_t n);

// Packs W (any float format) for gemmBf16, as bf16 or, under an integer form,
// as 16-bit codes (the same bytes); packed input k is W's column
// kOrder[k] when kOrder is given. gemmBf16 runs the panels as packed: integer
// panels on the integer products of the instruction set in force, whatever
// form is set later. The panels live in storage when given
// (Bf16Panels::bytesFor(W.rows, W.cols, packedPanelWidth()), 64-byte aligned).
// Null when this CPU has no packed form or W is quantised.
std::unique_ptr<Bf16Panels> packBf16(const WeightMatrix &w, const std::vector<int> *kOrder = nullptr,
                                     void *storage = nullptr);
// The rows of several matrices of one width stacked into one packed matrix, so
// that products of the same input run as one.
std::unique_ptr<Bf16Panels> packBf16Stacked(const std::vector<const WeightMatrix *> &parts, void *storage = nullptr);

// The activation rows of a product, bf16: input k of row m is at
//   base[rowOffset(m) + segmentOffset(k / segment) + k % segment]
// where rowOffset(m) = rowOffsets ? rowOffsets[m] : m * lda and segmentOffset(s)
// = segmentOffsets ? segmentOffsets[s] : s * segment. One segment is a plain
// matrix; a convolution passes one segment per kernel tap (no im2col copy).
// segment must be even and divide the packed width.
struct Bf16Rows {
    const uint16_t *base = nullptr;
    int64_t lda = 0;
    const int64_t *rowOffsets = nullptr;
    int segment = 0; // 0: the whole row
    const int64_t *segmentOffsets = nullptr;
};

// Where results go: y (fp32) or ybf (bf16) at rowOffset(m) + n, with
// rowOffset(m) = rowOffsets ? rowOffsets[m] : m * ldy; bias added, then GELU,
// then stored or (fp32 only) added to what is there.
struct Bf16Out {
    float *y = nullptr;
    uint16_t *ybf = nullptr;
    int64_t ldy = 0;
    const int64_t *rowOffsets = nullptr;
    const float *bias = nullptr;
    bool gelu = false;
    bool accumulate = false;
};

// out[m, n] = sum_k A[m, k] * W[n, k] for m < M, n < W.rows, in parallel.
// Needs activeFloatDot() != Fp32.
void gemmBf16(compute::ThreadPool &pool, const Bf16Panels &w, const Bf16Rows &a, int M, const Bf16Out &out);

// Bidirectional attention of one head over one window as two bf16 products
// (scores, then probabilities times values), softmax in fp32: q, k and v hold
// the head's hd values at row stride ld, the result goes to out (fp32) or
// outB (bf16, for the next product) at ldo; queries [i0, i1) of the window's
// `rows`. hd must be even; needs activeFloatDot() != Fp32 (the widened forms keep q, k,
// v and the probabilities in fp32).
void windowAttentionBf16(const float *q, const float *k, const float *v, int ld, int rows, int hd, float scale,
                         float *out, uint16_t *outB, int ldo, int i0, int i1);

} // namespace kernels
} // namespace brintovale::qwen3
