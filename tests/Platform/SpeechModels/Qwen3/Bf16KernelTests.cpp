// The bf16 product of the audio encoder against plain double-precision sums.
#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Bf16Panels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <random>

using namespace brintovale::qwen3;

namespace {

float roundTrip(float f)
{
    uint16_t h;
    kernels::toBf16(&f, &h, 1);
    float g;
    kernels::fromBf16(&h, &g, 1);
    return g;
}

bool bf16Available()
{
    return kernels::setIsa(kernels::Isa::Avx512) && kernels::setFloatDot(kernels::FloatDot::Avx512Bf16);
}

// Values with the shapes that break kernels (outliers, zeros, runs of equal
// values), all small multiples of 1/4: their products and sums are exact in
// fp32, so any difference from the double sum is a fault, not rounding.
std::vector<float> awkward(size_t n, uint32_t seed, float outlier)
{
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const int kind = int(rng() % 16);
        const float small = float(int(rng() % 33) - 16) / 4;
        v[i] = kind == 0 ? 0.f : kind == 1 ? (rng() % 2 ? outlier : -outlier) : kind < 4 ? 0.75f : small;
    }
    return v;
}

TEST(Bf16Gemm, MatchesTheSumOfRoundedProductsOnAwkwardShapes)
{
    if (!bf16Available())
        GTEST_SKIP() << "this CPU has no AVX-512 BF16 dot products";
    ThreadPool pool(3);
    struct Case {
        int M, N, K, segment;
        bool rowMap; // rows and segments read through offset tables
    } cases[] = {
        {1, 1, 2, 0, false},     {5, 17, 30, 0, false},  {7, 64, 96, 0, false},  {13, 70, 96, 32, true},
        {6, 130, 4610, 0, false}, // more pairs than one pass over a panel holds
        {25, 48, 4800, 480, true}, // taps of a convolution, blocked across a tap
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.M << "x" << c.N << "x" << c.K << " seg " << c.segment);
        // Weights as the checkpoint holds them: BF16 rows.
        const auto wf = awkward(size_t(c.N) * c.K, 1, 60.f);
        std::vector<uint16_t> wb(wf.size());
        kernels::toBf16(wf.data(), wb.data(), int64_t(wb.size()));
        WeightMatrix w;
        w.format = WeightMatrix::Format::BF16;
        w.rows = c.N;
        w.cols = c.K;
        w.data = reinterpret_cast<const uint8_t *>(wb.data());
        auto packed = kernels::packBf16(w);
        ASSERT_TRUE(packed);

        // Activations: either plain rows, or rows and segments scattered through
        // a larger buffer in a shuffled order.
        const int seg = c.segment ? c.segment : c.K;
        const int nseg = c.K / seg;
        std::vector<int64_t> rowOff(static_cast<size_t>(c.M)), segOff(static_cast<size_t>(nseg));
        for (int s = 0; s < nseg; ++s)
            segOff[size_t(s)] = int64_t(nseg - 1 - s) * seg; // segments in reverse
        for (int m = 0; m < c.M; ++m)
            rowOff[size_t(m)] = int64_t((m * 5 + 3) % c.M) * c.K + 2 * m;
        std::vector<uint16_t> ab(size_t(c.M) * c.K + 2 * size_t(c.M) + 2);
        const auto af = awkward(ab.size(), 2, 200.f);
        kernels::toBf16(af.data(), ab.data(), int64_t(ab.size()));
        auto input = [&](int m, int k) {
            const int64_t at = c.rowMap ? rowOff[size_t(m)] + segOff[size_t(k / seg)] + k % seg : int64_t(m) * c.K + k;
            float f;
            kernels::fromBf16(&ab[size_t(at)], &f, 1);
            return f;
        };
        kernels::Bf16Rows rows;
        rows.base = ab.data();
        rows.lda = c.K;
        if (c.rowMap) {
            rows.rowOffsets = rowOff.data();
            rows.segment = seg;
            rows.segmentOffsets = segOff.data();
        }
        std::vector<float> bias = awkward(size_t(c.N), 3, 5.f);
        std::vector<double> want(size_t(c.M) * c.N);
        for (int m = 0; m < c.M; ++m)
            for (int n = 0; n < c.N; ++n) {
                double s = 0;
                for (int k = 0; k < c.K; ++k) {
                    float wv;
                    kernels::fromBf16(&wb[size_t(n) * c.K + k], &wv, 1);
                    s += double(input(m, k)) * wv;
                }
                want[size_t(m) * c.N + n] = s;
            }

        std::vector<float> y(size_t(c.M) * c.N, 0.f);
        kernels::Bf16Out out;
        out.y = y.data();
        out.ldy = c.N;
        kernels::gemmBf16(pool, *packed, rows, c.M, out);
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_EQ(y[i], want[i]) << i;

        // Bias, accumulation into what is there, and a bf16 destination with GELU.
        std::vector<float> acc(y.size(), 1.5f);
        out.y = acc.data();
        out.bias = bias.data();
        out.accumulate = true;
        kernels::gemmBf16(pool, *packed, rows, c.M, out);
        std::vector<uint16_t> yb(y.size());
        kernels::Bf16Out outB;
        outB.ybf = yb.data();
        outB.ldy = c.N;
        outB.bias = bias.data();
        outB.gelu = true;
        kernels::gemmBf16(pool, *packed, rows, c.M, outB);
        for (int m = 0; m < c.M; ++m)
            for (int n = 0; n < c.N; ++n) {
                const size_t i = size_t(m) * c.N + n;
                const double t = want[i] + bias[size_t(n)];
                ASSERT_EQ(acc[i], 1.5 + t) << i;
                const double g = 0.5 * t * (1 + std::erf(t / std::sqrt(2.0)));
                float got;
                kernels::fromBf16(&yb[i], &got, 1);
                ASSERT_NEAR(got, g, 1e-6 + std::abs(g) / 256) << i; // one bf16 rounding
            }
    }
}

TEST(Bf16Gemm, GeluFollowsTheErfForm)
{
    if (!bf16Available())
        GTEST_SKIP() << "this CPU has no AVX-512 BF16 dot products";
    // A zero input leaves bias then GELU: the epilogue's own accuracy.
    ThreadPool pool(2);
    std::vector<float> xs;
    for (float v = -12.f; v <= 12.f; v += 0.01f)
        xs.push_back(v);
    for (float v : {0.f, -0.f, 1e-30f, -1e-30f, 40.f, -40.f, 1e6f, -1e6f})
        xs.push_back(v);
    std::vector<float> wf(xs.size() * 2, 0.f);
    WeightMatrix w;
    w.format = WeightMatrix::Format::F32;
    w.rows = int(xs.size());
    w.cols = 2;
    w.data = reinterpret_cast<const uint8_t *>(wf.data());
    auto packed = kernels::packBf16(w);
    ASSERT_TRUE(packed);
    const uint16_t zeros[2] = {0, 0};
    kernels::Bf16Rows rows;
    rows.base = zeros;
    rows.lda = 2;
    std::vector<float> y(xs.size());
    kernels::Bf16Out out;
    out.y = y.data();
    out.ldy = int64_t(xs.size());
    out.bias = xs.data();
    out.gelu = true;
    kernels::gemmBf16(pool, *packed, rows, 1, out);
    for (size_t i = 0; i < xs.size(); ++i) {
        const double x = xs[i];
        const double want = 0.5 * x * std::erfc(-x / std::sqrt(2.0));
        ASSERT_NEAR(y[i], want, 2e-7 * std::max(1.0, std::abs(x))) << x;
    }
}

TEST(Bf16Gemm, RoundingIsToNearestEven)
{
    if (!bf16Available())
        GTEST_SKIP() << "this CPU has no AVX-512 BF16 dot products";
    struct Case {
        uint32_t in, out;
    } cases[] = {{0x3F808000u, 0x3F80u}, {0x3F818000u, 0x3F82u}, {0x3F808001u, 0x3F81u}, {0x7F7FFFFFu, 0x7F80u}};
    for (bool vector : {true, false}) {
        if (!vector)
            kernels::setFloatDot(kernels::FloatDot::Fp32);
        for (auto c : cases) {
            float f;
            std::memcpy(&f, &c.in, 4);
            uint16_t h;
            kernels::toBf16(&f, &h, 1);
            EXPECT_EQ(h, c.out) << std::hex << c.in << (vector ? " vector" : " scalar");
        }
    }
    EXPECT_EQ(roundTrip(1.0f), 1.0f);
    kernels::setFloatDot(kernels::FloatDot::Avx512Bf16);
}

} // namespace
