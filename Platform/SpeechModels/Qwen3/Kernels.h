#pragma once
#include <cstdint>

namespace brintovale::qwen3 {

struct WeightMatrix;

// Low-level numeric kernels with a portable path and AVX2/FMA and AVX-512 paths
// chosen at run time from what the CPU reports.
namespace kernels {

enum class Isa { Scalar, Avx2, Avx512 };

Isa activeIsa();
bool isaSupported(Isa isa);
// Switches the kernels in use (tests compare the paths); false when the CPU lacks it.
bool setIsa(Isa isa);
const char *isaName(Isa isa);

// out[0..cols) = row r of W as fp32.
void dequantRow(const WeightMatrix &w, int r, float *out);

// Prepares x for matvecRows on affine W into xperm (cols floats, laid out for
// the kernels in use: see Int8Kernels.h; in the fp32 form, for 4 bits, x
// reordered within each 32-value unit, even positions then odd, matching the
// nibble order of 16 packed bytes); xsum holds the sum of x over each
// quantisation group. Prepare and multiply under the same kernel selection.
void prepareAffineInput(const float *x, int cols, int groupSize, int bits, float *xperm, float *xsum);

// y[r - r0] = dot(row r of W, x) for r in [r0, r1). For affine W, x must be
// prepared (xperm/xsum from prepareAffineInput); for float W, pass x as xperm.
void matvecRows(const WeightMatrix &w, const float *xperm, const float *xsum, int r0, int r1, float *y);

// The same pair with the input kept in fp32 whatever integer form is active:
// for the output head, whose argmax is the decoded token.
void prepareAffineInputExact(const float *x, int cols, int groupSize, int bits, float *xperm, float *xsum);
void matvecRowsExact(const WeightMatrix &w, const float *xperm, const float *xsum, int r0, int r1, float *y);

// Y[m * ldy + n] = dot(X[m * ldx ...], P[n * K ...]) for m < M, n < N: a panel of
// N weight rows already widened to fp32.
void gemmPanel(const float *X, int M, int ldx, const float *P, int N, int K, float *Y, int ldy);

// The same product with the panel transposed: Pt[k * kPanelWidth + n], N <= kPanelWidth,
// columns past N zero. Faster where prefersTransposedPanel() says so (AVX-512).
constexpr int kPanelWidth = 16;
bool prefersTransposedPanel();
void gemmPanelT(const float *X, int M, int ldx, const float *Pt, int N, int K, float *Y, int ldy);
// rows[N][K] (N <= kPanelWidth) as such a panel: Pt[k * kPanelWidth + n], columns past N zero.
void transposePanel(const float *rows, int N, int K, float *Pt);

float dot(const float *a, const float *b, int n);
// y += a * x
void axpy(float a, const float *x, float *y, int n);

} // namespace kernels
} // namespace brintovale::qwen3
