#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brintovale::qwen3 {

// A float weight matrix [rows, cols] rounded to bf16 and laid out for bf16 dot
// products: panels of `width` rows, and within a panel, for every pair of inputs
// (2p, 2p+1), one 32-bit word per row holding both (low half first), so that a
// pair loads as one vector per 16 rows. Rows past `rows` and an odd last input
// are zero. Packed once when the model is loaded: 64 rows for the AVX-512 tile,
// 16 for the AVX2 one (one panel's pairs are then one contiguous stream).
struct Bf16Panels {
    static constexpr int kWidth = 64;
    int width = kWidth;
    int rows = 0;
    int cols = 0;
    int pairs = 0; // (cols + 1) / 2
    uint32_t *words = nullptr;
    // What the halves of a word hold: bf16 values, or 16-bit integer codes of
    // which row n's value is scales[n] times (scales is padded with zeros to
    // whole panels, so a tile's columns past `rows` read a scale too).
    enum class Codes { Bf16, Int16 };
    Codes codes = Codes::Bf16;
    std::vector<float> scales;

    // Bytes of the packed form of rows x cols.
    static size_t bytesFor(int rows, int cols, int width = kWidth);
    // Storage for rows x cols, owned, or the caller's (64-byte aligned,
    // bytesFor(rows, cols, width) long, outliving this); contents unspecified.
    void allocate(int rows, int cols, int width = kWidth);
    void attach(int rows, int cols, uint32_t *storage, int width = kWidth);

    int panels() const { return (rows + width - 1) / width; }
    const uint32_t *panel(int p) const { return words + size_t(p) * size_t(pairs) * width; }
    uint32_t *panel(int p) { return words + size_t(p) * size_t(pairs) * width; }
    size_t bytes() const { return bytesFor(rows, cols, width); }

private:
    struct Free {
        void operator()(uint32_t *p) const;
    };
    std::unique_ptr<uint32_t, Free> m_storage;
};

} // namespace brintovale::qwen3
