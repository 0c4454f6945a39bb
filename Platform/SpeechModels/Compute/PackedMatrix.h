#pragma once
#include <vector>

namespace brintovale::compute {

// A fp32 weight matrix [rows, cols] packed once at load into the panels the
// engine's GEMM kernels read, so a product never repacks it.
class PackedMatrix {
public:
    PackedMatrix() = default;
    // w is [rows, cols] row-major; bias (rows values) may be empty.
    PackedMatrix(const float *w, int rows, int cols, std::vector<float> bias = {});

    int rows() const { return m_rows; }
    int cols() const { return m_cols; }
    const std::vector<float> &bias() const { return m_bias; }

    // Y[m * ldy + n] = X[m * ldx ...] · W[n] (+ bias[n]) for m < M, on the calling thread.
    void multiply(const float *X, int M, int ldx, float *Y, int ldy) const;

private:
    int m_rows = 0;
    int m_cols = 0;
    // Rows and Transposed: the engine's 16-wide panels; Wide: 32-wide k-major
    // panels for a tile of twice the columns (AVX-512); Wide16: 16-wide k-major
    // panels for the AVX2 tile of two vectors.
    enum class Form { Rows, Transposed, Wide, Wide16 };
    Form m_form = Form::Rows;
    std::vector<float> m_panels; // per panel, in the form its kernel reads
    std::vector<float> m_bias;
};

} // namespace brintovale::compute
