// The tier every speech network runs on is the widest the CPU reports: a
// selection that misses the CPU's extensions falls back to the portable loops
// and runs several times slower while every result still matches.
#include "Platform/SpeechModels/Compute/Dispatch.h"
#include "Platform/SpeechModels/Compute/Gemm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace brintovale;

namespace {

// The flags of the first processor in /proc/cpuinfo: the kernel's word, not cpuid's.
std::set<std::string> cpuFlags()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            for (std::string w; words >> w;)
                flags.insert(w);
            return flags;
        }
    return {};
}

TEST(KernelTiers, TheWidestTierTheCpuReportsIsInForce)
{
    const std::set<std::string> flags = cpuFlags();
    if (flags.empty())
        GTEST_SKIP() << "/proc/cpuinfo lists no CPU flags here";
    compute::resetTier();
    const bool avx2 = flags.count("avx2") && flags.count("fma") && flags.count("f16c");
    const bool avx512 = avx2 && flags.count("avx512f") && flags.count("avx512bw") && flags.count("avx512vl")
        && flags.count("avx512dq");
    EXPECT_EQ(compute::tierSupported(compute::Tier::Avx2), avx2);
    EXPECT_EQ(compute::tierSupported(compute::Tier::Avx512), avx512);
    const compute::Isa widest = avx512 ? compute::Isa::Avx512 : avx2 ? compute::Isa::Avx2 : compute::Isa::Scalar;
    EXPECT_EQ(compute::activeIsa(), widest) << compute::isaName(compute::activeIsa());

    // Capping the tier narrows the instruction set for every network at once, and lifting it restores it.
    if (avx512) {
        ASSERT_TRUE(compute::setTier(compute::Tier::Avx2));
        EXPECT_EQ(compute::activeIsa(), compute::Isa::Avx2);
        EXPECT_FALSE(compute::cpuHas(compute::Feature::Avx512Bf16));
        compute::resetTier();
        EXPECT_EQ(compute::activeIsa(), compute::Isa::Avx512);
    }
}

// The panel product gives the same result on every instruction set the CPU has.
TEST(KernelTiers, PanelProductsAgreeAcrossInstructionSets)
{
    const int M = 7, N = 13, K = 37;
    std::vector<float> X(size_t(M) * K), P(size_t(N) * K);
    for (size_t i = 0; i < X.size(); ++i)
        X[i] = float(int(i * 37 % 19) - 9) / 8;
    for (size_t i = 0; i < P.size(); ++i)
        P[i] = float(int(i * 53 % 23) - 11) / 16;
    std::vector<float> want(size_t(M) * N);
    for (int m = 0; m < M; ++m)
        for (int n = 0; n < N; ++n) {
            double acc = 0;
            for (int k = 0; k < K; ++k)
                acc += double(X[size_t(m) * K + k]) * P[size_t(n) * K + k];
            want[size_t(m) * N + n] = float(acc);
        }
    for (compute::Isa isa : {compute::Isa::Scalar, compute::Isa::Avx2, compute::Isa::Avx512}) {
        if (!compute::setIsa(isa))
            continue;
        std::vector<float> got(size_t(M) * N, -1.f);
        compute::gemmPanel(X.data(), M, K, P.data(), N, K, got.data(), N);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 1e-4) << compute::isaName(isa) << " at " << i;
    }
    compute::resetTier();
}

} // namespace
