#pragma once
// What the speech networks' AVX2 and AVX-512 kernels have in common: the target
// attributes of their functions and the horizontal sum of a 256-bit register.
// Include from sources whose wider-ISA functions run only behind a cpuid check.
#include "Platform/SpeechModels/Compute/X86Intrinsics.h"

#ifdef COMPUTE_X86
#define COMPUTE_AVX2_FN __attribute__((target("avx2,fma,f16c")))
#define COMPUTE_AVX512_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

namespace brintovale::compute {

// The eight lanes summed as (0 + 4) + (1 + 5), then (2 + 6) + (3 + 7): every
// product kernel sums in this order, so their results agree to the bit.
COMPUTE_AVX2_FN inline float hsum256(__m256 v)
{
    __m128 lo = _mm256_castps256_ps128(v);
    const __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    __m128 sh = _mm_movehdup_ps(lo);
    lo = _mm_add_ps(lo, sh);
    sh = _mm_movehl_ps(sh, lo);
    lo = _mm_add_ss(lo, sh);
    return _mm_cvtss_f32(lo);
}

} // namespace brintovale::compute
#endif
