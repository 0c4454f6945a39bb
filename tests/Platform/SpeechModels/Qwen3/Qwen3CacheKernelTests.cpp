// The key/value cache's half-float storage and the attention products over it,
// on every instruction set this CPU has, against plain loops.
#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/CacheKernels.h"
#include "Platform/SpeechModels/Qwen3/CausalAttention.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

const compute::Isa kIsas[] = {compute::Isa::Scalar, compute::Isa::Avx2, compute::Isa::Avx512};

TEST(HalfCache, StoresRoundToNearestEvenAndSaturate)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        uint16_t half;
    } cases[] = {
        {0.f, 0x0000},          {-0.f, 0x8000},         {1.f, 0x3C00},
        {-2.f, 0xC000},         {65504.f, 0x7BFF},      {1e6f, 0x7BFF}, // beyond the range: the largest finite
        {-inf, 0xFBFF},         {inf, 0x7BFF},          {5.9604645e-8f, 0x0001}, // smallest subnormal
        {6.1035156e-5f, 0x0400}, // smallest normal
        {1.f + 1.f / 2048, 0x3C00}, // halfway: to even (down)
        {1.f + 3.f / 2048, 0x3C02}, // halfway: to even (up)
        {1.f + 1.f / 2048 + 1.f / 65536, 0x3C01}, // just above halfway
        {3.0e-8f, 0x0001},      {2.9e-8f, 0x0000},      // around half the smallest subnormal
    };
    for (auto isa : kIsas) {
        if (!compute::setIsa(isa))
            continue;
        SCOPED_TRACE(compute::isaName(isa));
        // Sixteen copies so the vector paths see every case, plus a ragged tail.
        std::vector<float> in;
        for (int rep = 0; rep < 16; ++rep)
            for (const Case &c : cases)
                in.push_back(c.in);
        in.push_back(std::numeric_limits<float>::quiet_NaN());
        std::vector<uint16_t> out(in.size());
        kernels::storeHalf(in.data(), out.data(), int(in.size()));
        for (size_t i = 0; i + 1 < in.size(); ++i)
            ASSERT_EQ(out[i], cases[i % std::size(cases)].half) << "input " << in[i];
        EXPECT_EQ(out.back() & 0x7C00, 0x7C00);
        EXPECT_NE(out.back() & 0x03FF, 0); // NaN stays NaN
        std::vector<float> back(out.size());
        kernels::loadHalf(out.data(), back.data(), int(out.size()));
        EXPECT_EQ(back[2], 1.f);
        EXPECT_EQ(back[8], 5.9604645e-8f);
        EXPECT_EQ(back[5], 65504.f);
        EXPECT_TRUE(std::isnan(back.back()));
    }
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

// Groups of query heads sharing the rows (two: the paired 128-wide form; three:
// a pair and one on its own), over the same stored rows.
TEST(HalfCache, ScoresAndWeightedSumsMatchPlainLoopsOverTheStoredRows)
{
    std::mt19937 rng(4);
    std::normal_distribution<float> d(0.f, 2.f);
    for (int hd : {128, 16, 24, 7}) {
        // 2 and 128: rows in pairs to the end, 128 whole cached blocks; 129: rows
        // past a cached block, an odd one last.
        for (int n : {0, 1, 2, 37, 128, 129}) {
            for (int group : {1, 2, 3}) {
                const size_t rows = size_t(n), width = size_t(hd), heads = size_t(group);
                std::vector<float> q(heads * width), kf(rows * width), vf(rows * width), p(heads * rows);
                for (auto *v : {&q, &kf, &vf, &p})
                    for (auto &x : *v)
                        x = d(rng);
                if (n > 1)
                    kf[3] = 3000.f; // an outlier row
                std::vector<uint16_t> k(kf.size()), v(vf.size());
                compute::setIsa(compute::Isa::Scalar);
                kernels::storeHalf(kf.data(), k.data(), int(k.size()));
                kernels::storeHalf(vf.data(), v.data(), int(v.size()));
                std::vector<float> kr(kf.size()), vr(vf.size());
                kernels::loadHalf(k.data(), kr.data(), int(k.size()));
                kernels::loadHalf(v.data(), vr.data(), int(v.size()));
                // Outputs at a stride wider than a head, as the split attention keeps them.
                const size_t ldo = width + 5;
                std::vector<double> wantS(heads * rows), wantO(heads * ldo, 1.0);
                for (size_t g = 0; g < heads; ++g)
                    for (int j = 0; j < n; ++j) {
                        double &sj = wantS[g * rows + size_t(j)];
                        for (int e = 0; e < hd; ++e) {
                            sj += double(q[g * width + size_t(e)]) * kr[size_t(j) * hd + e];
                            wantO[g * ldo + size_t(e)] += double(p[g * rows + size_t(j)]) * vr[size_t(j) * hd + e];
                        }
                        sj *= 0.25;
                    }
                for (auto isa : kIsas) {
                    if (!compute::setIsa(isa))
                        continue;
                    SCOPED_TRACE(std::string(compute::isaName(isa)) + " hd " + std::to_string(hd) + " n "
                                 + std::to_string(n) + " group " + std::to_string(group));
                    std::vector<float> s(heads * rows, -1.f), o(heads * ldo, 1.f); // sums add to what o holds
                    kernels::halfScores(q.data(), group, k.data(), n, hd, 0.25f, s.data());
                    kernels::halfWeightedSum(p.data(), group, v.data(), n, hd, o.data(), ldo);
                    for (size_t i = 0; i < s.size(); ++i)
                        EXPECT_NEAR(s[i], wantS[i], 1e-4 * (1 + std::abs(wantS[i]))) << i;
                    // Rows scored several at a time give what each gives alone.
                    for (int j = 0; j < n; ++j) {
                        std::vector<float> one(heads);
                        kernels::halfScores(q.data(), group, k.data() + size_t(j) * width, 1, hd, 0.25f, one.data());
                        for (size_t g = 0; g < heads; ++g)
                            EXPECT_EQ(std::memcmp(&one[g], &s[g * rows + size_t(j)], 4), 0) << g << " " << j;
                    }
                    for (size_t g = 0; g < heads; ++g)
                        for (size_t e = 0; e < ldo; ++e) // the gap between heads stays as it was
                            EXPECT_NEAR(o[g * ldo + e], wantO[g * ldo + e], 1e-4 * (1 + std::abs(wantO[g * ldo + e])))
                                << g << " " << e;
                    // Query heads that share their rows give each head's own bits.
                    for (size_t g = 0; group > 1 && g < heads; ++g) {
                        std::vector<float> alone(rows, -1.f), oAlone(width, 1.f);
                        kernels::halfScores(q.data() + g * width, 1, k.data(), n, hd, 0.25f, alone.data());
                        kernels::halfWeightedSum(p.data() + g * rows, 1, v.data(), n, hd, oAlone.data(), width);
                        EXPECT_EQ(std::memcmp(alone.data(), s.data() + g * rows, rows * 4), 0) << g;
                        EXPECT_EQ(std::memcmp(oAlone.data(), o.data() + g * ldo, width * 4), 0) << g;
                    }
                }
            }
        }
    }
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

// The prompt's attention forms: fp32 (the integer products off), bf16
// products, int8 products beside the VNNI integer forms, and 16-bit integer
// products beside the integer forms without VNNI (AVX2 and AVX-512).
struct AttentionForm {
    kernels::FloatDot floats;
    kernels::IntDot ints;
};
constexpr AttentionForm kAttentionForms[] = {{kernels::FloatDot::Fp32, kernels::IntDot::Off},
                                             {kernels::FloatDot::Avx512Bf16, kernels::IntDot::Avx512Vnni},
                                             {kernels::FloatDot::Fp32, kernels::IntDot::Avx512Vnni},
                                             {kernels::FloatDot::Fp32, kernels::IntDot::Avx512Bw},
                                             {kernels::FloatDot::Fp32, kernels::IntDot::Avx2}};

bool selectAttentionForm(compute::Isa isa, const AttentionForm &form)
{
    return compute::setIsa(isa) && kernels::setFloatDot(form.floats) && kernels::setIntDot(form.ints);
}

void restoreAttentionForm()
{
    kernels::resetIntDot();
    kernels::setFloatDot(kernels::FloatDot::Avx512Bf16) || kernels::setFloatDot(kernels::FloatDot::Avx2Bf16);
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

// Prefill attention over a cache already holding earlier positions, against
// the softmax in double precision over the stored rows: query rows beyond one
// pass's lane block, keys beyond one chunk and not a multiple of it, a score
// far above the rest (the running max is overtaken mid-row), and groups of
// query heads from 1 to 16 per key/value head. Where the CPU has bf16 products
// the AVX-512 form runs with them as well: queries, keys, values and weights
// rounded to bf16 (2^-9 relative each) give errors near 1e-2 at most here.
// With VNNI the int8 form too: codes of 2^-8 of their group's largest give
// errors near 1e-2, and up to 7e-2 in the rows the far key dominates (beside
// it the other weights of its chunk round to zero). Without VNNI the 16-bit
// form: 14-bit codes give errors near 1e-3, the far key's rows included.
TEST(HalfCache, PrefillAttentionMatchesTheSoftmaxOverTheStoredRows)
{
    std::mt19937 rng(9);
    std::normal_distribution<float> d(0.f, 1.f);
    ThreadPool pool(3);
    struct Case {
        int T, past, heads, kvHeads, hd;
    };
    for (const Case c : {Case{45, 70, 4, 2, 16}, Case{3, 0, 2, 2, 8}, Case{70, 33, 16, 8, 128}, Case{20, 100, 16, 1, 12},
                         Case{33, 5, 3, 3, 20}, Case{9, 40, 4, 2, 10}, Case{40, 50, 8, 2, 32},
                         Case{21, 90, 16, 1, 32}, Case{12, 40, 3, 3, 64},
                         // three query heads a key/value head: a row's lanes straddle two vectors
                         Case{19, 37, 6, 2, 32},
                         // keys in several segments, a block's rows on both sides of a segment's start
                         Case{45, 1000, 4, 2, 32}}) {
        const int total = c.past + c.T, capacity = total + 3, group = c.heads / c.kvHeads, qDim = c.heads * c.hd;
        std::vector<float> q(size_t(c.T) * qDim), kf(size_t(c.kvHeads) * capacity * c.hd), vf(kf.size());
        for (auto *v : {&q, &kf, &vf})
            for (auto &x : *v)
                x = d(rng);
        kf[size_t(total / 2) * c.hd] = 40.f; // one key far above the others for the rows that see it
        q[0] = 0.5f;
        std::vector<uint16_t> k(kf.size()), v(vf.size());
        compute::setIsa(compute::Isa::Scalar);
        kernels::storeHalf(kf.data(), k.data(), int(k.size()));
        kernels::storeHalf(vf.data(), v.data(), int(v.size()));
        kernels::loadHalf(k.data(), kf.data(), int(k.size()));
        kernels::loadHalf(v.data(), vf.data(), int(v.size()));
        const float scale = 1.f / std::sqrt(float(c.hd));
        std::vector<double> want(q.size());
        for (int i = 0; i < c.T; ++i)
            for (int h = 0; h < c.heads; ++h) {
                const float *kh = kf.data() + size_t(h / group) * capacity * c.hd;
                const float *vh = vf.data() + size_t(h / group) * capacity * c.hd;
                const float *qi = q.data() + size_t(i) * qDim + size_t(h) * c.hd;
                const int seen = c.past + i + 1;
                std::vector<double> sc(static_cast<size_t>(seen), 0.0);
                double mx = -1e300, sum = 0;
                for (int j = 0; j < seen; ++j) {
                    for (int e = 0; e < c.hd; ++e)
                        sc[size_t(j)] += double(qi[e]) * kh[size_t(j) * c.hd + e];
                    sc[size_t(j)] *= scale;
                    mx = std::max(mx, sc[size_t(j)]);
                }
                for (auto &x : sc)
                    sum += (x = std::exp(x - mx));
                for (int j = 0; j < seen; ++j)
                    for (int e = 0; e < c.hd; ++e)
                        want[size_t(i) * qDim + size_t(h) * c.hd + size_t(e)] += sc[size_t(j)] / sum * vh[size_t(j) * c.hd + e];
            }
        for (auto isa : kIsas)
            for (const AttentionForm &form : kAttentionForms) {
                if (!selectAttentionForm(isa, form))
                    continue;
                SCOPED_TRACE(std::string(compute::isaName(isa)) + "/" + kernels::floatDotName(form.floats) + "/"
                             + kernels::intDotName(form.ints) + " T " + std::to_string(c.T) + " past "
                             + std::to_string(c.past) + " heads " + std::to_string(c.heads) + "/"
                             + std::to_string(c.kvHeads) + " hd " + std::to_string(c.hd));
                std::vector<float> att(q.size(), NAN);
                ops::causalAttention(pool, {c.T, c.past, c.heads, c.kvHeads, c.hd, capacity, scale}, q.data(), k.data(),
                                     v.data(), att.data());
                double worst = 0;
                for (size_t i = 0; i < att.size(); ++i)
                    worst = std::max(worst, std::abs(att[i] - want[i]) / (1 + std::abs(want[i])));
                const bool bf16 = form.floats == kernels::FloatDot::Avx512Bf16 && c.hd % 32 == 0;
                const bool int8 = !bf16 && isa == compute::Isa::Avx512 && form.ints == kernels::IntDot::Avx512Vnni
                    && c.hd % 32 == 0;
                const bool int16 = !bf16 && c.hd % 32 == 0
                    && ((isa == compute::Isa::Avx512 && form.ints == kernels::IntDot::Avx512Bw)
                        || (isa == compute::Isa::Avx2 && form.ints == kernels::IntDot::Avx2));
                EXPECT_LT(worst, bf16 ? 2e-2 : int8 ? 8e-2 : int16 ? 2e-3 : 2e-5);
                if (bf16 || int8 || int16) {
                    EXPECT_GT(worst, 1e-4); // the rounded form did run
                }
            }
    }
    restoreAttentionForm();
}

// A prompt's rows attend the same whether it is run through the attention in
// one call or in pieces after the rows before them (the stream prefills a
// recording block by block, the whole clip at once): bit for bit on every form,
// over a cache long enough for its keys to be taken in several segments, with
// pieces that start and end on either side of a segment's start. Nor does a
// row's result follow the pool's size, which sets how the rows are shared out.
TEST(HalfCache, PrefillAttentionRowsDoNotDependOnHowThePromptIsSplit)
{
    std::mt19937 rng(12);
    std::normal_distribution<float> d(0.f, 1.f);
    ThreadPool pool(3), one(1), five(5), eight(8);
    const int total = 1250, heads = 4, kvHeads = 2, hd = 32, qDim = heads * hd;
    std::vector<float> q(size_t(total) * qDim), kf(size_t(kvHeads) * total * hd), vf(kf.size());
    for (auto *v : {&q, &kf, &vf})
        for (auto &x : *v)
            x = d(rng);
    std::vector<uint16_t> k(kf.size()), v(vf.size());
    kernels::storeHalf(kf.data(), k.data(), int(k.size()));
    kernels::storeHalf(vf.data(), v.data(), int(v.size()));
    const float scale = 1.f / std::sqrt(float(hd));
    const std::vector<int> cuts{0, 3, 40, 500, 530, 1000, 1030, 1040, 1200, total};
    for (auto isa : kIsas)
        for (const AttentionForm &form : kAttentionForms) {
            if (!selectAttentionForm(isa, form))
                continue;
            SCOPED_TRACE(std::string(compute::isaName(isa)) + "/" + kernels::floatDotName(form.floats) + "/"
                         + kernels::intDotName(form.ints));
            std::vector<float> once(q.size(), NAN), pieces(q.size(), NAN);
            ops::causalAttention(pool, {total, 0, heads, kvHeads, hd, total, scale}, q.data(), k.data(), v.data(),
                                 once.data());
            for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                const int at = cuts[i], n = cuts[i + 1] - at;
                ops::causalAttention(pool, {n, at, heads, kvHeads, hd, total, scale}, q.data() + size_t(at) * qDim,
                                     k.data(), v.data(), pieces.data() + size_t(at) * qDim);
            }
            EXPECT_EQ(std::memcmp(once.data(), pieces.data(), once.size() * sizeof(float)), 0);
            for (ThreadPool *other : {&one, &five, &eight}) {
                std::vector<float> elsewhere(q.size(), NAN);
                ops::causalAttention(*other, {total, 0, heads, kvHeads, hd, total, scale}, q.data(), k.data(),
                                     v.data(), elsewhere.data());
                EXPECT_EQ(std::memcmp(once.data(), elsewhere.data(), once.size() * sizeof(float)), 0)
                    << other->size() << " threads";
            }
        }
    restoreAttentionForm();
}

// The attention's weights and the gated products: each exponential is
// std::exp's bit for bit (a sweep over the floats from -110 to 0, with the
// underflow to subnormals and zero), and the sum, taken in lanes, stays within
// the bound of a sum of n positive terms in order (n double roundings), about
// 1e-13 for the lengths a cache holds.
TEST(HalfCache, ShiftedExponentialsAreTheLibrarysAndSumAsInOrder)
{
    std::vector<float> sweep{0.f}; // the max, so each value is shifted by zero
    for (uint32_t bits = 0x80000000u; bits <= 0xC2DC0000u; bits += 211) {
        float f;
        std::memcpy(&f, &bits, 4);
        sweep.push_back(f);
    }
    std::mt19937 rng(8);
    std::normal_distribution<float> d(0.f, 30.f);
    std::vector<std::vector<float>> inputs{sweep};
    for (int n : {1, 15, 16, 17, 63, 1801}) { // ragged tails; scores spread past the cut at 88
        std::vector<float> x(static_cast<size_t>(n));
        for (auto &v : x)
            v = d(rng);
        inputs.push_back(x);
    }
    inputs.push_back(std::vector<float>(40, -3.5f)); // all equal: every weight exactly 1
    for (auto isa : kIsas) {
        if (!compute::setIsa(isa))
            continue;
        SCOPED_TRACE(compute::isaName(isa));
        for (const auto &in : inputs) {
            auto want = in, got = in;
            float wantMax = 0, gotMax = 0;
            const double wantSum = ops::expShifted(want.data(), int(want.size()), &wantMax);
            const double gotSum = kernels::expShifted(got.data(), int(got.size()), &gotMax);
            EXPECT_EQ(gotMax, wantMax);
            EXPECT_NEAR(gotSum, wantSum, double(in.size()) * 0x1p-52 * wantSum);
            size_t differ = 0;
            for (size_t i = 0; i < in.size(); ++i)
                differ += std::memcmp(&got[i], &want[i], 4) != 0;
            EXPECT_EQ(differ, 0u) << "of " << in.size();
        }
        // The gated products reuse the exponentials: the plain loop's values
        // exactly, gates past ±88 included.
        const std::vector<float> &gate = inputs[6], &up = inputs[5];
        const int n = int(up.size());
        std::vector<float> want(up.size()), got(up.size());
        ops::swiglu(gate.data(), up.data(), want.data(), n);
        kernels::swiglu(gate.data(), up.data(), got.data(), n);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), up.size() * 4), 0);
    }
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

// The greedy token: the first of equal maxima, as a scan from the start finds
// it, wherever the vector path's lanes and tail put it.
TEST(HalfCache, FirstMaxIndexIsTheFirstOfEqualMaxima)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto scan = [](const std::vector<float> &y) {
        int b = 0;
        for (int i = 1; i < int(y.size()); ++i)
            if (y[size_t(i)] > y[size_t(b)])
                b = i;
        return b;
    };
    std::vector<std::vector<float>> cases;
    for (int n : {1, 16, 37, 100}) {
        std::vector<float> y(static_cast<size_t>(n), -1.f);
        cases.push_back(y); // all equal: 0
        y.back() = 2.f;     // in the tail
        cases.push_back(y);
        y[size_t(n) / 3] = 2.f; // a tie before it
        cases.push_back(y);
        y[size_t(n) / 2] = nan; // NaNs never win
        cases.push_back(y);
        y[0] = nan; // but one at the start stays
        cases.push_back(y);
    }
    cases.push_back({-inf, -inf, -inf});
    cases.push_back({-0.f, 0.f, -0.f, 0.f}); // signed zeros are equal: the first
    for (auto isa : kIsas) {
        if (!compute::setIsa(isa))
            continue;
        SCOPED_TRACE(compute::isaName(isa));
        for (size_t c = 0; c < cases.size(); ++c)
            EXPECT_EQ(kernels::firstMaxIndex(cases[c].data(), int(cases[c].size())), scan(cases[c])) << "case " << c;
    }
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

} // namespace
