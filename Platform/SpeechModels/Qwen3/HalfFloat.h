#pragma once
#include <cstdint>
#include <cstring>

namespace brintovale::qwen3 {

// Scalar widening of the 16-bit float formats the checkpoints and the cache use.
inline float bf16ToFloat(uint16_t v)
{
    const uint32_t u = uint32_t(v) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// IEEE half to float, exact for every half including subnormals, infinities and NaN.
inline float halfToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    uint32_t u;
    if (exp == 0) {
        // Zero or subnormal: mant * 2^-24 is exact in fp32.
        const float f = float(mant) * 5.9604644775390625e-8f;
        std::memcpy(&u, &f, 4);
        u |= sign;
    } else if (exp == 31) {
        u = sign | 0x7F800000 | (mant << 13);
    } else {
        u = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

} // namespace brintovale::qwen3
