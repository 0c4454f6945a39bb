#pragma once
#include <cstdint>
#include <vector>

namespace brintovale::compute {

// A weight matrix [rows, cols] in 13-bit integers (one scale per row, set at
// load) for products whose inputs are quantised the same way per input row as
// they come: the int16 pairs of vpmaddwd, summed exactly in int32. The sums of
// a row are exact and independent of their order, so every tier gives the same
// bits; only the rounding of the operands to 4095 steps of their row's largest
// magnitude differs from the fp32 product (a relative 1.2e-4 at most each).
class QuantizedMatrix {
public:
    // The largest magnitude an operand is scaled to, and the inputs summed in
    // int32 before they are added to the fp32 result: 128 products of at most
    // 4095² stay below 2³¹.
    static constexpr int kLevels = 4095;
    static constexpr int kChunk = 128;

    QuantizedMatrix() = default;
    // w is [rows, cols] row-major; bias (rows values) may be empty.
    QuantizedMatrix(const float *w, int rows, int cols, std::vector<float> bias = {});

    int rows() const { return m_rows; }
    int cols() const { return m_cols; }
    bool empty() const { return m_rows == 0; }

    // Y[m * ldy + n] = X[m * ldx ...] · W[n] (+ bias[n]) for m < M, on the
    // calling thread. A row of X that is not finite gives NaN.
    void multiply(const float *X, int M, int ldx, float *Y, int ldy) const;

private:
    int m_rows = 0;
    int m_cols = 0;
    int m_pairs = 0; // cols rounded up to even, halved
    // Per panel of 16 rows, per pair of columns: the 16 rows' two values side
    // by side (what vpmaddwd multiplies a broadcast input pair with).
    std::vector<int16_t> m_panels;
    std::vector<float> m_scale; // per row, padded to whole panels with zeros
    std::vector<float> m_bias;
};

} // namespace brintovale::compute
