#pragma once
#include <cstdint>
#include <vector>

namespace brintovale::compute {

// A weight matrix [rows, cols] in 13-bit integers (one scale per row, set at
// load) for products whose inputs are quantised the same way per input row as
// they come, summed exactly in int32 and scaled back to fp32: each operand
// rounded to 4095 steps of its row's largest magnitude (a relative 1.2e-4 of
// that magnitude at most). Portable loops only: they run the portable tier's
// products about 1.5x as fast as its fp32 loops, while on AVX2 (Zen 3) an
// int16 tile of vpmaddwd and vpaddd measured slower than the FMA tile (two
// vector operations for 16 products either way), so the vector tiers keep
// their fp32 products.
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
