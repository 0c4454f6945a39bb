#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace brintovale::compute {
class ThreadPool;
}

namespace brintovale::qwen3 {
struct WeightMatrix;

// Row-wise building blocks of the encoder and decoder, all on fp32 activations
// stored row-major [rows, cols].
namespace ops {

// Y[M, W.rows] = X[M, W.cols] · Wᵀ (+ bias). Quantised weights are widened a
// panel of rows at a time and never as a whole matrix.
void linear(compute::ThreadPool &pool, const WeightMatrix &w, const float *X, int M, float *Y, const float *bias = nullptr);

// y = x · Wᵀ (+ bias) for one input row and several matrices of the same input
// width, in a single parallel loop: decoding runs hundreds of short products per
// token, and every loop waits for its slowest worker.
struct RowProduct {
    const WeightMatrix *w;
    float *y;
    const float *bias = nullptr;
};
void linearRow(compute::ThreadPool &pool, const float *x, std::initializer_list<RowProduct> products);
// Y = X · Wᵀ (+ bias) for M rows and several matrices of the same input width;
// affine ones share one quantised X and one parallel loop where they can.
void linearMany(compute::ThreadPool &pool, const float *X, int M, std::initializer_list<RowProduct> products);

void layerNorm(float *x, int rows, int cols, const float *gamma, const float *beta, float eps);
void rmsNorm(const float *x, float *out, int rows, int cols, const float *gamma, float eps);
void geluErf(float *x, int64_t n);
void addBiasGelu(float *x, int rows, int cols, const float *bias);
void softmax(float *x, int n);
// x = exp(x - max x), unnormalised; returns the sum and stores the max in *max
// (for softmaxes taken in parts and merged).
double expShifted(float *x, int n, float *max);
// x = silu(gate) * up, elementwise
void swiglu(const float *gate, const float *up, float *out, int64_t n);

} // namespace ops
} // namespace brintovale::qwen3
