#pragma once
// Mutations that know where a weights file keeps its sizes, strides, offsets and
// nesting: random bytes almost never make a tensor whose stride wraps or a pickle
// two million deep, so the harnesses rewrite those fields on purpose.
#include <cstddef>
#include <cstdint>
#include <random>

namespace brintovale::fuzz {

// Values at the edges of what the readers' arithmetic must survive.
inline uint64_t edgeValue(std::mt19937_64 &rng)
{
    static const uint64_t values[] = {0, 1, 2, 3, 7, 60, 128, 251, 255, 256, 512, 1024, 65535, 65536,
                                      0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0x100000000ull,
                                      uint64_t(1) << 40, uint64_t(1) << 62, uint64_t(1) << 63,
                                      ~uint64_t(0), ~uint64_t(0) - 7, ~uint64_t(0) - 55};
    const uint64_t v = values[rng() % (sizeof values / sizeof values[0])];
    switch (rng() % 4) {
    case 0: return v + 1;
    case 1: return v - 1;
    default: return v;
    }
}

} // namespace brintovale::fuzz

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);
