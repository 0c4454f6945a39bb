// The integer products against a double-precision product of the same
// matrices: within the rounding of both operands to 4095 steps of their rows'
// largest magnitudes, whatever the shapes (odd columns, sums longer than one
// int32 chunk, a last panel and a last row block cut short).
#include "Platform/SpeechModels/Compute/QuantizedMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using brintovale::compute::QuantizedMatrix;

namespace {

TEST(QuantizedMatrix, ProductsStayWithinTheOperandsRoundingForEveryShape)
{
    struct Shape {
        int M, N, K;
    } shapes[] = {{1, 1, 1}, {5, 16, 32}, {70, 37, 129}, {3, 256, 1152}, {130, 20, 257}};
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    for (const Shape &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.M << " x " << s.N << " x " << s.K);
        std::vector<float> w(size_t(s.N) * s.K), x(size_t(s.M) * (s.K + 3)), bias(size_t(s.N));
        for (float &v : w)
            v = normal(rng);
        for (float &v : x)
            v = normal(rng) * 40.f; // the scale of a layer's activations does not matter
        for (float &v : bias)
            v = normal(rng);
        const QuantizedMatrix q(w.data(), s.N, s.K, bias);
        const int ldx = s.K + 3, ldy = s.N + 1;
        std::vector<float> y(size_t(s.M) * ldy, -7.f);
        q.multiply(x.data(), s.M, ldx, y.data(), ldy);
        for (int m = 0; m < s.M; ++m)
            for (int n = 0; n < s.N; ++n) {
                double exact = bias[size_t(n)], bound = 0, xmax = 0, wmax = 0;
                for (int k = 0; k < s.K; ++k) {
                    exact += double(x[size_t(m) * ldx + k]) * w[size_t(n) * s.K + k];
                    xmax = std::max(xmax, double(std::fabs(x[size_t(m) * ldx + k])));
                    wmax = std::max(wmax, double(std::fabs(w[size_t(n) * s.K + k])));
                }
                // Each operand off by at most half a step of its row's range.
                for (int k = 0; k < s.K; ++k)
                    bound += std::fabs(x[size_t(m) * ldx + k]) * wmax / (2 * QuantizedMatrix::kLevels) +
                             std::fabs(w[size_t(n) * s.K + k]) * xmax / (2 * QuantizedMatrix::kLevels) +
                             xmax * wmax / (4.0 * QuantizedMatrix::kLevels * QuantizedMatrix::kLevels);
                ASSERT_NEAR(y[size_t(m) * ldy + n], exact, bound * 1.01 + 1e-5 * std::fabs(exact)) << m << ", " << n;
            }
        // The column past the output's rows is left as it was.
        EXPECT_EQ(y[size_t(s.N)], -7.f);
    }
}

TEST(QuantizedMatrix, LongSumsOfTheLargestOperandsDoNotOverflow)
{
    // Every operand at its row's largest magnitude: 4095² a product, the most
    // an int32 chunk can hold before the sum moves to fp32.
    const int K = 1152;
    const std::vector<float> w(size_t(2) * K, -0.5f), x(size_t(K), 3.f);
    const QuantizedMatrix q(w.data(), 2, K);
    float y[2];
    q.multiply(x.data(), 1, K, y, 2);
    EXPECT_FLOAT_EQ(y[0], -1.5f * K);
    EXPECT_FLOAT_EQ(y[1], -1.5f * K);
}

TEST(QuantizedMatrix, AZeroRowGivesTheBiasAndARowThatIsNotFiniteGivesNaN)
{
    const std::vector<float> w = {1, -2, 3, 0.5f, 0, 0, 0, 0}; // the second row all zero
    const QuantizedMatrix q(w.data(), 2, 4, {0.25f, -1});
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> x = {0, 0, 0, 0, 1, std::nanf(""), 2, 3, 1, inf, 2, 3};
    std::vector<float> y(6);
    q.multiply(x.data(), 3, 4, y.data(), 2);
    EXPECT_EQ(y[0], 0.25f);
    EXPECT_EQ(y[1], -1.f);
    EXPECT_TRUE(std::isnan(y[2]) && std::isnan(y[3]));
    EXPECT_TRUE(std::isnan(y[4]) && std::isnan(y[5]));
}

} // namespace
