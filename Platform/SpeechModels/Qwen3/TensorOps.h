#pragma once
#include <cstdint>
#include <vector>

namespace brintovale::qwen3 {

class ThreadPool;
struct WeightMatrix;

// Row-wise building blocks of the encoder and decoder, all on fp32 activations
// stored row-major [rows, cols].
namespace ops {

// Y[M, W.rows] = X[M, W.cols] · Wᵀ (+ bias). Quantised weights are widened a
// panel of rows at a time and never as a whole matrix.
void linear(ThreadPool &pool, const WeightMatrix &w, const float *X, int M, float *Y, const float *bias = nullptr);

void layerNorm(float *x, int rows, int cols, const float *gamma, const float *beta, float eps);
void rmsNorm(const float *x, float *out, int rows, int cols, const float *gamma, float eps);
void geluErf(float *x, int64_t n);
void addBiasGelu(float *x, int rows, int cols, const float *bias);
void softmax(float *x, int n);
// x = silu(gate) * up, elementwise
void swiglu(const float *gate, const float *up, float *out, int64_t n);

} // namespace ops
} // namespace brintovale::qwen3
