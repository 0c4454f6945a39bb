#pragma once
// Vector math and bf16 conversions for AVX2 code; include only from sources
// that use it behind a cpuid check (the functions carry their own target
// attributes). The polynomials are those of Avx512Math.h, so both forms agree
// to the last bits on normal values.
#include <immintrin.h>

#include <cstdint>

#define QWEN3_AVX2_MATH __attribute__((target("avx2,fma")))

namespace brintovale::qwen3::avx2 {

QWEN3_AVX2_MATH inline float hsum(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

QWEN3_AVX2_MATH inline float hmax(__m256 v)
{
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// exp for x <= 0 (underflows to 0 below about -87), relative error ~2e-7.
QWEN3_AVX2_MATH inline __m256 expNegative(__m256 x)
{
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145751953125f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.428606765330187045e-06f), r);
    __m256 p = _mm256_set1_ps(1.0f / 720);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    // n >= -126 after the clamp, so 2^n is a normal float built from its exponent.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// GELU with the exact (erf) form: x * Phi(x), Phi from erfc of |x|/sqrt(2) by
// Abramowitz-Stegun 7.1.26 (absolute error 1.5e-7).
QWEN3_AVX2_MATH inline __m256 gelu(__m256 x)
{
    const __m256 absx = _mm256_andnot_ps(_mm256_set1_ps(-0.f), x);
    const __m256 z = _mm256_mul_ps(absx, _mm256_set1_ps(0.70710678118654752f));
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.f), _mm256_fmadd_ps(z, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 erfcz = _mm256_mul_ps(p, expNegative(_mm256_mul_ps(_mm256_sub_ps(_mm256_setzero_ps(), z), z)));
    // Phi(x) = erfc(z)/2 for x < 0, 1 - erfc(z)/2 otherwise.
    const __m256 half = _mm256_mul_ps(erfcz, _mm256_set1_ps(0.5f));
    const __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 phi = _mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(1.f), half), half, neg);
    return _mm256_mul_ps(x, phi);
}

// Eight floats rounded to bf16 (nearest even; a NaN stays a quiet NaN), in the
// low 16 bits of each 32-bit lane.
QWEN3_AVX2_MATH inline __m256i bf16Lanes(__m256 v)
{
    const __m256i u = _mm256_castps_si256(v);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7FFF)), odd), 16);
    const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7FFFFFFF)), _mm256_set1_epi32(0x7F800000));
    const __m256i quiet = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x40));
    return _mm256_blendv_epi8(rounded, quiet, nan);
}

// 16 floats to 16 bf16 values in order.
QWEN3_AVX2_MATH inline __m256i toBf16x16(__m256 lo, __m256 hi)
{
    // packus interleaves the 128-bit halves: a0-3 b0-3 a4-7 b4-7.
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(bf16Lanes(lo), bf16Lanes(hi)), _MM_SHUFFLE(3, 1, 2, 0));
}

// 8 floats to 8 bf16 values in order.
QWEN3_AVX2_MATH inline __m128i toBf16x8(__m256 v)
{
    const __m256i l = bf16Lanes(v);
    return _mm_packus_epi32(_mm256_castsi256_si128(l), _mm256_extracti128_si256(l, 1));
}

// A mask of the lanes below n, for maskload and maskstore.
QWEN3_AVX2_MATH inline __m256i tailMask(int n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

} // namespace brintovale::qwen3::avx2
