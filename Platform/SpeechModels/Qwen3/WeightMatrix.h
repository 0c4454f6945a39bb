#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brintovale::qwen3 {

// A weight matrix [rows, cols] (input axis last), either plain floating point
// or MLX affine-quantised (uint32 words holding `bits`-wide codes, lowest bits
// first, one fp32 scale and bias per `groupSize` inputs). The data stays in the
// mapped file; only scales and biases are widened to fp32.
struct WeightMatrix {
    enum class Format { F32, F16, BF16, Affine };
    Format format = Format::F32;
    int rows = 0;
    int cols = 0;
    const uint8_t *data = nullptr;
    int bits = 0;
    int groupSize = 0;
    std::vector<float> scales; // rows * cols / groupSize
    std::vector<float> biases;
    // Optional: scale and bias per group as bf16 halves of one word (scale in
    // the low half), read by the integer matvec; see kernels::packScaleBias.
    std::vector<uint32_t> scaleBias;

    size_t rowBytes() const
    {
        switch (format) {
        case Format::F32: return size_t(cols) * 4;
        case Format::F16: case Format::BF16: return size_t(cols) * 2;
        case Format::Affine: return size_t(cols) * size_t(bits) / 8;
        }
        return 0;
    }
    const uint8_t *row(int r) const { return data + size_t(r) * rowBytes(); }
    int groups() const { return groupSize ? cols / groupSize : 0; }
};

} // namespace brintovale::qwen3
