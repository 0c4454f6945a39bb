#pragma once
#include <vector>

namespace brintovale::compute {

// fp32 products on the instruction set in force (Dispatch.h).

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
// Y[m * ldy + n] += bias[n] for m < M, n < bias.size() (nothing for an empty bias).
void addBias(const std::vector<float> &bias, int M, float *Y, int ldy);
// y += a * x
void axpy(float a, const float *x, float *y, int n);

} // namespace brintovale::compute
