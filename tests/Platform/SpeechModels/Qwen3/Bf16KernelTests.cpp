// The bf16 products of the audio encoder (every packed form this CPU runs)
// against plain double-precision sums.
#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Bf16Panels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

float roundTrip(float f)
{
    uint16_t h;
    kernels::toBf16(&f, &h, 1);
    float g;
    kernels::fromBf16(&h, &g, 1);
    return g;
}

struct PackedForm {
    compute::Isa isa;
    kernels::FloatDot form;
};

// The packed forms this CPU runs, each selected in turn by the caller.
std::vector<PackedForm> packedForms()
{
    std::vector<PackedForm> out;
    for (PackedForm f : {PackedForm{compute::Isa::Avx512, kernels::FloatDot::Avx512Bf16},
                         PackedForm{compute::Isa::Avx512, kernels::FloatDot::Avx512Widened},
                         PackedForm{compute::Isa::Avx2, kernels::FloatDot::Avx2Bf16}})
        if (compute::setIsa(f.isa) && kernels::setFloatDot(f.form))
            out.push_back(f);
    return out;
}

bool select(const PackedForm &f) { return compute::setIsa(f.isa) && kernels::setFloatDot(f.form); }

// The 16-bit integer forms this CPU runs (their panels are coded when packed
// under them); not exact, so apart from the bf16 forms' exact checks.
std::vector<PackedForm> integerForms()
{
    std::vector<PackedForm> out;
    for (PackedForm f : {PackedForm{compute::Isa::Avx512, kernels::FloatDot::Avx512VnniInt16},
                         PackedForm{compute::Isa::Avx512, kernels::FloatDot::Avx512Int16},
                         PackedForm{compute::Isa::Avx2, kernels::FloatDot::AvxVnniInt16},
                         PackedForm{compute::Isa::Avx2, kernels::FloatDot::Avx2Int16}})
        if (select(f))
            out.push_back(f);
    return out;
}

// Back to the fastest form after a test.
void restore()
{
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
    kernels::setFloatDot(kernels::FloatDot::Avx512Bf16) || kernels::setFloatDot(kernels::FloatDot::Avx2Bf16);
}

#define FOR_EACH_PACKED_FORM(f)                                                                                      \
    const auto forms_ = packedForms();                                                                               \
    if (forms_.empty())                                                                                              \
        GTEST_SKIP() << "this CPU has no packed float form";                                                         \
    for (const PackedForm &f : forms_)                                                                               \
        if (select(f))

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
    ThreadPool pool(3);
    FOR_EACH_PACKED_FORM(f) {
    SCOPED_TRACE(kernels::floatDotName(f.form));
    struct Case {
        int M, N, K, segment;
        bool rowMap; // rows and segments read through offset tables
    } cases[] = {
        {1, 1, 2, 0, false},     {5, 17, 30, 0, false},  {7, 64, 96, 0, false},  {13, 70, 96, 32, true},
        {6, 130, 4610, 0, false}, // more pairs than one pass over a panel holds
        {25, 48, 4800, 480, true}, // taps of a convolution, blocked across a tap
        {203, 40, 64, 0, false},   // many row groups, a short last column block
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
    restore();
}

// A streamed clip relies on it: a row's products do not depend on how many rows
// run with it or where it falls in a tile (inexact values, compared bit for bit).
void rowBitsCheck(ThreadPool &pool, int M)
{
    const int N = 72, K = 4640;
    std::mt19937 rng(9);
    std::normal_distribution<float> d(0.f, 1.f);
    std::vector<float> wf(size_t(N) * K), af(size_t(M) * K);
    for (auto &v : wf)
        v = d(rng);
    for (auto &v : af)
        v = d(rng);
    WeightMatrix w;
    w.format = WeightMatrix::Format::F32;
    w.rows = N;
    w.cols = K;
    w.data = reinterpret_cast<const uint8_t *>(wf.data());
    auto forms = packedForms();
    for (const PackedForm &f : integerForms())
        forms.push_back(f);
    if (forms.empty())
        GTEST_SKIP() << "this CPU has no packed float form";
    for (const PackedForm &f : forms) {
        ASSERT_TRUE(select(f));
        SCOPED_TRACE(kernels::floatDotName(f.form));
        auto packed = kernels::packBf16(w);
        ASSERT_TRUE(packed);
        std::vector<uint16_t> ab(af.size());
        kernels::toBf16(af.data(), ab.data(), int64_t(ab.size()));
        auto run = [&](int m0, int rows) {
            kernels::Bf16Rows r;
            r.base = ab.data() + size_t(m0) * K;
            r.lda = K;
            std::vector<float> y(size_t(rows) * N);
            kernels::Bf16Out o;
            o.y = y.data();
            o.ldy = N;
            kernels::gemmBf16(pool, *packed, r, rows, o);
            return y;
        };
        const auto all = run(0, M);
        for (auto [m0, rows] :
             {std::pair{3, 34}, std::pair{11, 1}, std::pair{30, 7}, std::pair{1, 2}, std::pair{M - 9, 9}}) {
            const auto part = run(m0, rows);
            for (int m = 0; m < rows; ++m)
                for (int n = 0; n < N; ++n)
                    ASSERT_EQ(part[size_t(m) * N + n], all[size_t(m0 + m) * N + n]) << m0 << "+" << m << "," << n;
        }
    }
    restore();
}

TEST(Bf16Gemm, ARowGetsTheSameBitsWhateverRowsRunWithIt)
{
    ThreadPool pool(3);
    // Two blocks over the panels. The integer forms code the rows of a short
    // product once for all its tasks, those of a tall one (600 rows here) in
    // each task: the same codes either way.
    for (const int M : {37, 600}) {
        SCOPED_TRACE(M);
        rowBitsCheck(pool, M);
    }
}

TEST(Bf16Gemm, GeluFollowsTheErfForm)
{
    // A zero input leaves bias then GELU: the epilogue's own accuracy.
    ThreadPool pool(2);
    FOR_EACH_PACKED_FORM(f) {
    SCOPED_TRACE(kernels::floatDotName(f.form));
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
    restore();
}

TEST(Bf16Gemm, RoundingIsToNearestEven)
{
    struct Case {
        uint32_t in, out;
    } cases[] = {{0x3F808000u, 0x3F80u}, {0x3F818000u, 0x3F82u}, {0x3F808001u, 0x3F81u}, {0x7F7FFFFFu, 0x7F80u},
                 {0xBF818000u, 0xBF82u}, {0x00008000u, 0x0000u}};
    // Each case at every place of a run of 16, 8 and a tail, so that the vector
    // loops and the scalar tail all see it.
    auto check = [&](const char *what) {
        for (auto c : cases) {
            std::vector<float> in(29);
            for (size_t at = 0; at < in.size(); ++at) {
                for (size_t i = 0; i < in.size(); ++i) {
                    const uint32_t bits = i == at ? c.in : 0x3F800000u;
                    std::memcpy(&in[i], &bits, 4);
                }
                std::vector<uint16_t> h(in.size());
                kernels::toBf16(in.data(), h.data(), int64_t(in.size()));
                ASSERT_EQ(h[at], c.out) << std::hex << c.in << " at " << std::dec << at << " " << what;
                ASSERT_EQ(h[at == 0 ? 1 : 0], 0x3F80u) << what;
            }
        }
        // A NaN stays a NaN (quiet), whatever its payload.
        const uint32_t nanBits = 0x7F800001u;
        float nan;
        std::memcpy(&nan, &nanBits, 4);
        std::vector<float> in(16, nan);
        std::vector<uint16_t> h(16);
        kernels::toBf16(in.data(), h.data(), 16);
        EXPECT_EQ(h[5], 0x7FC0u) << what;
    };
    for (const PackedForm &f : packedForms())
        if (select(f))
            check(kernels::floatDotName(f.form));
    kernels::setFloatDot(kernels::FloatDot::Fp32);
    check("scalar");
    EXPECT_EQ(roundTrip(1.0f), 1.0f);
    restore();
}

#define FOR_EACH_INTEGER_FORM(f)                                                                                     \
    const auto iforms_ = integerForms();                                                                             \
    if (iforms_.empty())                                                                                             \
        GTEST_SKIP() << "this CPU has no 16-bit integer form";                                                       \
    for (const PackedForm &f : iforms_)                                                                              \
        if (select(f))

// A product of bf16 weights (N x K, as the checkpoint holds them) and bf16
// rows, conv-like when segment is set: rows and taps read through offsets.
struct Product {
    int M, N, K, segment;
    std::vector<uint16_t> w, a;
    std::vector<int64_t> rowOff, segOff;

    Product(int m, int n, int k, int seg) : M(m), N(n), K(k), segment(seg)
    {
        w.resize(size_t(N) * K);
        const int nseg = segment ? K / segment : 1;
        a.resize(size_t(M) * K + 2 * size_t(M));
        for (int m2 = 0; m2 < M; ++m2)
            rowOff.push_back(int64_t((m2 * 5 + 3) % M) * K + 2 * m2);
        for (int t = 0; t < nseg; ++t)
            segOff.push_back(int64_t(nseg - 1 - t) * (segment ? segment : K));
    }
    size_t at(int m, int k) const
    {
        return segment ? size_t(rowOff[size_t(m)] + segOff[size_t(k / segment)] + k % segment) : size_t(m) * K + k;
    }
    void setW(int n, int k, float v) { kernels::toBf16(&v, &w[size_t(n) * K + k], 1); }
    void setA(int m, int k, float v) { kernels::toBf16(&v, &a[at(m, k)], 1); }
    double want(int m, int n) const
    {
        double sum = 0;
        for (int k = 0; k < K; ++k) {
            float x, y;
            kernels::fromBf16(&a[at(m, k)], &x, 1);
            kernels::fromBf16(&w[size_t(n) * K + k], &y, 1);
            sum += double(x) * y;
        }
        return sum;
    }
    std::vector<float> run(ThreadPool &pool, const float *bias = nullptr, float start = 0.f) const
    {
        WeightMatrix wm;
        wm.format = WeightMatrix::Format::BF16;
        wm.rows = N;
        wm.cols = K;
        wm.data = reinterpret_cast<const uint8_t *>(w.data());
        auto packed = kernels::packBf16(wm);
        EXPECT_TRUE(packed);
        std::vector<float> y(size_t(M) * N, start);
        if (!packed)
            return y;
        kernels::Bf16Rows rows;
        rows.base = a.data();
        if (segment) {
            rows.rowOffsets = rowOff.data();
            rows.segment = segment;
            rows.segmentOffsets = segOff.data();
        } else {
            rows.lda = K;
        }
        kernels::Bf16Out out;
        out.y = y.data();
        out.ldy = N;
        out.bias = bias;
        out.accumulate = start != 0.f;
        kernels::gemmBf16(pool, *packed, rows, M, out);
        return y;
    }
};

// Every input and weight at its run's or output's largest magnitude, with
// signs that make some outputs the sum of K equal positive products: the
// longest int32 sums there are, which must not wrap (the codes are exact
// here, so only the fp32 steps round). A NaN input makes its row's outputs
// NaN and leaves the other rows as they were.
TEST(Int16Gemm, TheLargestCodesSumWithoutOverflow)
{
    ThreadPool pool(3);
    FOR_EACH_INTEGER_FORM(f) {
        SCOPED_TRACE(kernels::floatDotName(f.form));
        for (auto [M, N, K, seg] : {std::tuple{7, 40, 4800, 480}, std::tuple{13, 70, 2304, 0}, std::tuple{1, 3, 130, 0}}) {
            SCOPED_TRACE(testing::Message() << M << "x" << N << "x" << K << " seg " << seg);
            Product p(M, N, K, seg);
            auto sign = [](int i, int k) { return ((i * 7 + k * 13) / 5) % 3 == 0 ? -1.f : 1.f; };
            for (int m = 0; m < M; ++m)
                for (int k = 0; k < K; ++k)
                    p.setA(m, k, 3.f * sign(m, k));
            // Even outputs share their row's signs: every product +1.5.
            for (int n = 0; n < N; ++n)
                for (int k = 0; k < K; ++k)
                    p.setW(n, k, n % 2 ? -0.5f * sign(n + 11, k) : 0.5f * sign(n / 2 % M, k));
            std::vector<float> bias(static_cast<size_t>(N));
            for (int n = 0; n < N; ++n)
                bias[size_t(n)] = float(n % 5) - 2.f;
            const auto y = p.run(pool, bias.data(), 0.25f);
            for (int m = 0; m < M; ++m)
                for (int n = 0; n < N; ++n) {
                    const double want = p.want(m, n) + bias[size_t(n)] + 0.25;
                    ASSERT_NEAR(y[size_t(m) * N + n], want, 1e-6 * 1.5 * K) << m << "," << n;
                }
            if (M > 2) {
                p.setA(2, K / 2 + 1, std::nanf(""));
                const auto z = p.run(pool);
                for (int m = 0; m < M; ++m)
                    for (int n = 0; n < N; ++n) {
                        const size_t i = size_t(m) * N + n;
                        if (m == 2)
                            ASSERT_TRUE(std::isnan(z[i])) << n;
                        else
                            ASSERT_NEAR(z[i], y[i] - bias[size_t(n)] - 0.25, 1e-6 * 1.5 * K) << m << "," << n;
                    }
            }
        }
    }
    restore();
}

// Outliers, zeros, runs of equal values and a long tail of small ones (the
// bf16 forms' exact cases): each output within 1e-3 of the product's largest.
TEST(Int16Gemm, StaysCloseToTheExactSumsOnAwkwardShapes)
{
    ThreadPool pool(3);
    FOR_EACH_INTEGER_FORM(f) {
        SCOPED_TRACE(kernels::floatDotName(f.form));
        for (auto [M, N, K, seg] : {std::tuple{5, 17, 30, 0}, std::tuple{13, 70, 96, 32}, std::tuple{6, 130, 4610, 0},
                                    std::tuple{25, 48, 4800, 480}, std::tuple{203, 40, 64, 0}}) {
            SCOPED_TRACE(testing::Message() << M << "x" << N << "x" << K << " seg " << seg);
            Product p(M, N, K, seg);
            const auto wf = awkward(size_t(N) * K, 1, 60.f);
            const auto af = awkward(size_t(M) * K, 2, 200.f);
            for (int n = 0; n < N; ++n)
                for (int k = 0; k < K; ++k)
                    p.setW(n, k, wf[size_t(n) * K + k]);
            for (int m = 0; m < M; ++m)
                for (int k = 0; k < K; ++k)
                    p.setA(m, k, af[size_t(m) * K + k]);
            const auto y = p.run(pool);
            std::vector<double> want(y.size());
            double largest = 0;
            for (int m = 0; m < M; ++m)
                for (int n = 0; n < N; ++n) {
                    want[size_t(m) * N + n] = p.want(m, n);
                    largest = std::max(largest, std::abs(want[size_t(m) * N + n]));
                }
            for (size_t i = 0; i < y.size(); ++i)
                ASSERT_NEAR(y[i], want[i], 1e-3 * largest) << i;
        }
    }
    restore();
}

// A product's outputs do not depend on how its rows and columns are shared
// out: one worker and many (column ranges of uneven widths, rows coded once
// for all of a group's tasks) give the same bits, on a short last tile and a
// narrow product alike.
TEST(Int16Gemm, SameBitsOnAnyNumberOfThreads)
{
    ThreadPool one(1), three(3), eight(8);
    FOR_EACH_INTEGER_FORM(f) {
        SCOPED_TRACE(kernels::floatDotName(f.form));
        for (auto [M, N, K] : {std::tuple{52, 900, 200}, std::tuple{7, 70, 1700}, std::tuple{145, 130, 96}}) {
            SCOPED_TRACE(testing::Message() << M << "x" << N << "x" << K);
            Product p(M, N, K, 0);
            std::mt19937 rng(9);
            std::normal_distribution<float> d(0.f, 1.f);
            for (int n = 0; n < N; ++n)
                for (int k = 0; k < K; ++k)
                    p.setW(n, k, d(rng));
            for (int m = 0; m < M; ++m)
                for (int k = 0; k < K; ++k)
                    p.setA(m, k, d(rng) * (k % 53 == 0 ? 40.f : 1.f));
            const auto want = p.run(one);
            for (ThreadPool *pool : {&three, &eight}) {
                const auto got = p.run(*pool);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(got[i], want[i]) << pool->size() << " threads, output " << i;
            }
        }
    }
    restore();
}

// Every integer form sums the same int32 runs and takes them to fp32 in the
// same order, so the VNNI and plain forms, 256- and 512-bit, give the same
// bits (a model's tokens do not depend on which of them a CPU has).
TEST(Int16Gemm, EveryFormGivesTheSameBits)
{
    using kernels::FloatDot;
    if (!kernels::floatDotSupported(FloatDot::Avx2Int16))
        GTEST_SKIP() << "this CPU lacks AVX2, which the 16-bit integer forms need";
    ThreadPool pool(3);
    // 100 outputs end in a block of 36 of the panel-wide AVX-512 tile, 90 in
    // one of 26, which takes the half-width tile.
    for (const int N : {100, 90}) {
        SCOPED_TRACE(N);
        Product p(29, N, 2 * 900, 0);
        std::mt19937 rng(4);
        std::normal_distribution<float> d(0.f, 1.f);
        for (int n = 0; n < p.N; ++n)
            for (int k = 0; k < p.K; ++k)
                p.setW(n, k, d(rng) * (k % 97 == 0 ? 30.f : 1.f));
        for (int m = 0; m < p.M; ++m)
            for (int k = 0; k < p.K; ++k)
                p.setA(m, k, d(rng) * (k % 131 == 0 ? 50.f : 1.f));
        ASSERT_TRUE(select({compute::Isa::Avx2, FloatDot::Avx2Int16}));
        const auto want = p.run(pool);
        for (PackedForm f : {PackedForm{compute::Isa::Avx2, FloatDot::AvxVnniInt16},
                             PackedForm{compute::Isa::Avx512, FloatDot::Avx512Int16},
                             PackedForm{compute::Isa::Avx512, FloatDot::Avx512VnniInt16}}) {
            SCOPED_TRACE(kernels::floatDotName(f.form));
            if (!select(f)) {
                // Built all the same (its instructions are checked in the object
                // code); only this CPU cannot run it.
                std::printf("[  SKIPPED ] %s: this CPU (or the tier in force) lacks its instructions (%s)\n",
                            kernels::floatDotName(f.form),
                            f.form == FloatDot::AvxVnniInt16 ? "AVX-VNNI" : f.form == FloatDot::Avx512Int16 ? "AVX-512 BW"
                                                                                                            : "AVX-512 VNNI");
                continue;
            }
            const auto got = p.run(pool);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], want[i]) << i;
        }
    }
    restore();
}

} // namespace
