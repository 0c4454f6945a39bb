#pragma once
#include <cstdint>

namespace brintovale::qwen3 {

// Pieces of the audio encoder besides its products: the first convolution,
// layer norms and windowed attention, on AVX-512 or AVX2 as compute::activeIsa()
// says (plain loops on the scalar path). firstConvRow and a bf16 layer norm
// need a packed float form (kernels::activeFloatDot() != Fp32).
namespace encoder {

// One output row ho of the first 3x3, stride 2, padding 1 convolution over a
// single-channel plane in[h * ldin + w] (h < H, w < W; zero outside and past
// validW), plus bias, GELU, rounded to bf16: output column wo goes to
// out + wo * outStride as C channels. taps is [9][C] (kh * 3 + kw).
void firstConvRow(const float *in, int64_t ldin, int H, int W, int validW, int ho, const float *taps,
                  const float *bias, int C, uint16_t *out, int64_t outStride);

// Layer norm of rows x cols to fp32 (outF) or bf16 (outB); outF may be x.
void layerNorm(const float *x, int rows, int cols, const float *gamma, const float *beta, float eps, float *outF,
               uint16_t *outB);

// Bidirectional attention of one head over one window of `rows` rows, for the
// queries [i0, i1): q, k and v hold the head's hd values at row stride ld, out
// at row stride ldo, or to outB as bf16 at the same places (not on AVX-512,
// whose bf16 form is kernels::windowAttentionBf16).
void windowAttention(const float *q, const float *k, const float *v, int ld, int rows, int hd, float scale,
                     float *out, int ldo, int i0, int i1, uint16_t *outB = nullptr);

// y[i] += a[i] for n values.
void add(float *y, const float *a, int64_t n);

} // namespace encoder
} // namespace brintovale::qwen3
