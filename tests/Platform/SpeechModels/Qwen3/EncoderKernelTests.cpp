// The encoder's vector pieces besides its products (window attention, layer
// norm, first convolution) on each vector instruction set this CPU runs,
// against double-precision sums, on shapes with short tails and odd strides.
#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/EncoderKernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

// A fixed seed makes the data repeatable, so a failure can be rerun with the same numbers. Calls
// that need independent arrays pass different seeds. Scale is the standard deviation, and the mean
// is zero.
std::vector<float> normals(size_t n, uint32_t seed, float scale = 1.f)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.f, scale);
    std::vector<float> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}

// Converts a single bf16 value through the library's own fromBf16, so bf16 results can be compared
// with double sums.
float widen(uint16_t h)
{
    float f;
    kernels::fromBf16(&h, &f, 1);
    return f;
}

// The exact GELU, x times the normal distribution function at x. Using erfc rather than 1 + erf
// keeps precision for large negative x, where that sum would cancel to almost nothing.
double gelu(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

// The vector instruction sets this CPU runs, with the packed float form of each
// where there is one (firstConvRow and bf16 results need it).
struct VectorPath {
    compute::Isa isa;
    bool packed;
};

// Probes by switching: setIsa reports whether the set could be selected, and refused sets are left
// out. The probing changes the active selection and leaves it at the last set that was accepted,
// so a test must call selectPath before it runs a kernel.
std::vector<VectorPath> vectorPaths()
{
    std::vector<VectorPath> out;
    for (auto isa : {compute::Isa::Avx512, compute::Isa::Avx2})
        if (compute::setIsa(isa)) {
            // Short-circuits: the AVX2 form is tried when the AVX-512 one is refused. Both may be
            // refused, which is why the result is read back from activeFloatDot below instead of
            // from this expression.
            kernels::setFloatDot(kernels::FloatDot::Avx512Bf16) || kernels::setFloatDot(kernels::FloatDot::Avx2Bf16);
            out.push_back({isa, kernels::activeFloatDot() != kernels::FloatDot::Fp32});
        }
    return out;
}

bool selectPath(const VectorPath &p)
{
    if (!compute::setIsa(p.isa))
        return false;
    kernels::setFloatDot(kernels::FloatDot::Avx512Bf16) || kernels::setFloatDot(kernels::FloatDot::Avx2Bf16);
    return true;
}

// The selection is shared by the whole process, so the tests put back the widest available one
// when they finish. AVX2 is taken when AVX-512 is refused.
void restorePath()
{
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
    kernels::setFloatDot(kernels::FloatDot::Avx512Bf16) || kernels::setFloatDot(kernels::FloatDot::Avx2Bf16);
}

TEST(EncoderKernels, WindowAttentionMatchesTheSoftmaxOfDoubleSums)
{
    const auto paths = vectorPaths();
    if (paths.empty())
        GTEST_SKIP() << "no vector instruction set";
    struct Case {
        // Rows, head width, and the half-open range of query rows to compute. The cases cover the
        // full range, a range inside the rows, a single row, and ranges ending at the last row.
        // Widths 20 and 66 leave a tail beyond whole vectors of 8 or 16 floats.
        int rows, hd, i0, i1;
    } cases[] = {{13, 20, 0, 13}, {104, 64, 5, 61}, {1, 8, 0, 1}, {37, 66, 30, 37}, {17, 64, 16, 17}};
    for (const VectorPath &p : paths) {
        ASSERT_TRUE(selectPath(p));
        SCOPED_TRACE(compute::isaName(p.isa));
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.rows << " rows, head " << c.hd << ", queries " << c.i0 << "-" << c.i1);
            // Each input row holds q, k and v side by side plus five spare floats, and each output
            // row has three spare ones. For a head of 20 the strides are 65 and 23, so a kernel
            // that confuses width with stride reads or writes the wrong place.
            const int ld = 3 * c.hd + 5, ldo = c.hd + 3;
            const auto qkv = normals(size_t(c.rows) * ld, 4, 2.f);
            const float *q = qkv.data(), *k = qkv.data() + c.hd, *v = qkv.data() + 2 * c.hd;
            const float scale = 1.f / std::sqrt(float(c.hd));
            const float sentinel = 1234.5f;
            // Both outputs start filled with a marker value, so a write outside the requested rows
            // and columns shows up.
            std::vector<float> out(size_t(c.rows) * ldo, sentinel);
            std::vector<uint16_t> outB(out.size(), 0xBEEF);
            encoder::windowAttention(q, k, v, ld, c.rows, c.hd, scale, out.data(), ldo, c.i0, c.i1);
            const bool bf16Out = p.isa == compute::Isa::Avx2; // AVX-512 takes its bf16 form elsewhere
            // The bf16 form is a separate call with a null float output. On AVX-512 outB is not
            // passed to a kernel, so it keeps its marker throughout.
            if (bf16Out)
                encoder::windowAttention(q, k, v, ld, c.rows, c.hd, scale, nullptr, ldo, c.i0, c.i1, outB.data());
            for (int i = 0; i < c.rows; ++i) {
                std::vector<double> s(size_t(c.rows));
                // The starting maximum lies far below any score these inputs can give, so the
                // first score replaces it.
                double mx = -1e300, sum = 0;
                for (int j = 0; j < c.rows; ++j) {
                    double d = 0;
                    for (int e = 0; e < c.hd; ++e)
                        d += double(q[i * ld + e]) * k[j * ld + e];
                    s[size_t(j)] = d * scale;
                    mx = std::max(mx, s[size_t(j)]);
                }
                // Subtracting the largest score first makes the largest exponential exactly 1, so
                // nothing overflows and the sum is at least 1. Each score is replaced by its
                // unnormalised weight while the sum is built.
                for (auto &x : s)
                    sum += x = std::exp(x - mx);
                for (int e = 0; e < ldo; ++e) {
                    const size_t at = size_t(i) * ldo + e;
                    // Rows outside i0 to i1 and the spare columns must still hold the marker.
                    // Attention still runs over all the rows as keys, so i0 and i1 limit the
                    // queries but not the sums.
                    if (i < c.i0 || i >= c.i1 || e >= c.hd) {
                        ASSERT_EQ(out[at], sentinel) << "row " << i << " col " << e << " is not the kernel's";
                        ASSERT_EQ(outB[at], 0xBEEF) << "row " << i << " col " << e << " is not the kernel's";
                        continue;
                    }
                    double want = 0;
                    for (int j = 0; j < c.rows; ++j)
                        want += s[size_t(j)] / sum * v[j * ld + e];
                    ASSERT_NEAR(out[at], want, 2e-5 * (1 + std::abs(want))) << i << "," << e;
                    if (bf16Out) {
                        // bf16 keeps 8 significant bits, so rounding to nearest is off by at most
                        // 1/256 of the value. The small constant covers the float arithmetic
                        // before rounding and results near zero.
                        ASSERT_NEAR(widen(outB[at]), want, 2e-5 + std::abs(want) / 256) << i << "," << e;
                    }
                }
            }
        }
    }
    restorePath();
}

TEST(EncoderKernels, LayerNormAndFirstConvolutionMatchDoubleSums)
{
    const auto paths = vectorPaths();
    if (paths.empty())
        GTEST_SKIP() << "no vector instruction set";
    for (const VectorPath &p : paths) {
        ASSERT_TRUE(selectPath(p));
        SCOPED_TRACE(compute::isaName(p.isa));
        // 896 is a whole number of 16-float vectors, 20 leaves a tail of 4 after vectors of 8 or
        // 16, and 7 is shorter than one 8-float vector.
        for (int cols : {896, 20, 7}) {
            SCOPED_TRACE(testing::Message() << cols << " columns");
            const int rows = 3;
            auto x = normals(size_t(rows) * cols, 5, 3.f);
            for (auto &v : x)
                v += 10.f; // a large mean: the variance must not cancel
            // One gain and one bias per column, shared by all the rows. Mean and variance belong
            // to each row alone.
            const auto g = normals(size_t(cols), 6), b = normals(size_t(cols), 7);
            std::vector<float> outF(x.size());
            std::vector<uint16_t> outB(x.size());
            encoder::layerNorm(x.data(), rows, cols, g.data(), b.data(), 1e-5f, outF.data(), nullptr);
            if (p.packed)
                encoder::layerNorm(x.data(), rows, cols, g.data(), b.data(), 1e-5f, nullptr, outB.data());
            for (int r = 0; r < rows; ++r) {
                double mean = 0, var = 0;
                for (int i = 0; i < cols; ++i)
                    mean += x[size_t(r) * cols + i];
                mean /= cols;
                // A second pass sums squared distances from the finished mean. Taking the mean of
                // squares minus the squared mean would here subtract about 100 from about 109 and
                // lose digits.
                for (int i = 0; i < cols; ++i)
                    var += std::pow(x[size_t(r) * cols + i] - mean, 2);
                // The variance is divided by the column count, not by one less, and epsilon is
                // added inside the root.
                const double inv = 1 / std::sqrt(var / cols + 1e-5);
                for (int i = 0; i < cols; ++i) {
                    const size_t at = size_t(r) * cols + i;
                    const double want = (x[at] - mean) * inv * g[size_t(i)] + b[size_t(i)];
                    ASSERT_NEAR(outF[at], want, 1e-4 * (1 + std::abs(want))) << r << "," << i;
                    if (p.packed) {
                        ASSERT_NEAR(widen(outB[at]), want, 1e-4 + std::abs(want) / 256) << r << "," << i;
                    }
                }
            }
        }
        // firstConvRow writes bf16 here, so it is skipped on a path without a packed float form.
        if (!p.packed)
            continue;
        // The first convolution: a 3x3, stride 2 window over one plane whose
        // valid part ends before its width, zero outside.
        for (int C : {480, 20}) {
            SCOPED_TRACE(testing::Message() << C << " channels");
            // The plane is 9 by 11 with rows 13 floats apart, giving 6 output columns. Columns 8
            // to 10 hold random numbers that must count as zero: at output column 5 the window
            // covers input columns 9 to 11, so what remains is the bias passed through GELU.
            const int H = 9, W = 11, validW = 8, ldin = 13, Wo = (W + 1) / 2;
            const auto in = normals(size_t(H) * ldin, 8);
            const auto taps = normals(size_t(9) * C, 9), bias = normals(size_t(C), 10);
            // Output row 0 has its window over input rows -1 to 1 and row 4 over rows 7 to 9, so
            // both pad one row. Row 2 covers rows 3 to 5, all inside.
            for (int ho : {0, 2, 4}) {
                const int64_t outStride = C + 6;
                std::vector<uint16_t> out(size_t(Wo) * outStride, 0xBEEF);
                encoder::firstConvRow(in.data(), ldin, H, W, validW, ho, taps.data(), bias.data(), C, out.data(),
                                      outStride);
                for (int wo = 0; wo < Wo; ++wo)
                    for (int c = 0; c < outStride; ++c) {
                        const size_t at = size_t(wo) * outStride + c;
                        if (c >= C) {
                            ASSERT_EQ(out[at], 0xBEEF) << "past the channels";
                            continue;
                        }
                        double s = bias[size_t(c)];
                        for (int kh = 0; kh < 3; ++kh)
                            for (int kw = 0; kw < 3; ++kw) {
                                // Stride 2 with one cell of padding: output index n reads inputs
                                // 2n - 1 to 2n + 1.
                                const int hi = 2 * ho - 1 + kh, wi = 2 * wo - 1 + kw;
                                // Taps are stored by window position first, with the channels of
                                // one position next to each other, so a position's channels can be
                                // loaded as vectors.
                                if (hi >= 0 && hi < H && wi >= 0 && wi < validW)
                                    s += double(in[size_t(hi) * ldin + wi]) * taps[size_t(kh * 3 + kw) * C + c];
                            }
                        const double want = gelu(s);
                        ASSERT_NEAR(widen(out[at]), want, 1e-5 + std::abs(want) / 256) << ho << "," << wo << "," << c;
                    }
            }
        }
    }
    restorePath();
}

} // namespace
