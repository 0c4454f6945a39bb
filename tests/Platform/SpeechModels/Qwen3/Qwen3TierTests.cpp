// Each CPU tier's dispatch: the forms every phase takes when the kernels are
// capped at the tier, so a machine with the wider sets runs the narrower
// tiers' roads (a tier whose instructions this CPU lacks is skipped, naming them).
#include "bench/Qwen3/KernelOptions.h"
#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;
using kernels::FloatDot;
using kernels::IntDot;
using compute::Isa;
using compute::Tier;

namespace {

struct TierForms {
    Tier tier;
    const char *needs; // what a CPU must have for it
    Isa isa;
    IntDot dot;        // the prompt's and the step's products
    FloatDot floats;   // the encoder's
};

const TierForms kTiers[] = {
    {Tier::Scalar, "nothing", Isa::Scalar, IntDot::Off, FloatDot::Fp32},
    {Tier::Avx2, "AVX2, FMA and F16C", Isa::Avx2, IntDot::Avx2, FloatDot::Avx2Int16},
    {Tier::Avx2Vnni, "AVX-VNNI", Isa::Avx2, IntDot::AvxVnni, FloatDot::AvxVnniInt16},
    // Skylake-SP: the 512-bit maddubs products and the 16-bit integer encoder, no fp32 products.
    {Tier::Avx512, "AVX-512 F/BW/DQ/VL", Isa::Avx512, IntDot::Avx512Bw, FloatDot::Avx512Int16},
    {Tier::Avx512Vnni, "AVX-512 VNNI", Isa::Avx512, IntDot::Avx512Vnni, FloatDot::Avx512VnniInt16},
    {Tier::Avx512Bf16, "AVX-512 VNNI and BF16", Isa::Avx512, IntDot::Avx512Vnni, FloatDot::Avx512Bf16},
};

class CpuTier : public ::testing::TestWithParam<TierForms> {
protected:
    void TearDown() override { compute::resetTier(); }
};

TEST_P(CpuTier, EachPhaseTakesTheTiersFastestFormAndNothingWider)
{
    const TierForms &t = GetParam();
    if (!compute::tierSupported(t.tier))
        GTEST_SKIP() << "this CPU lacks " << t.needs << ", which the " << compute::tierName(t.tier) << " tier needs";
    ASSERT_TRUE(compute::setTier(t.tier));
    EXPECT_EQ(compute::activeTier(), t.tier);
    EXPECT_EQ(compute::activeIsa(), t.isa);
    EXPECT_EQ(kernels::activeIntDot(), t.dot);
    EXPECT_EQ(kernels::activeFloatDot(), t.floats);
    // A capped tier hides the wider extensions as a CPU without them would.
    const bool vnni512 = t.tier == Tier::Avx512Vnni || t.tier == Tier::Avx512Bf16;
    EXPECT_EQ(kernels::intDotSupported(IntDot::Avx512Vnni), vnni512);
    EXPECT_EQ(kernels::floatDotSupported(FloatDot::Avx512Bf16), t.tier == Tier::Avx512Bf16);
    EXPECT_FALSE(compute::isaSupported(Isa::Avx512) && t.isa != Isa::Avx512);
    EXPECT_FALSE(kernels::setFloatDot(FloatDot::Avx512Bf16) && t.tier != Tier::Avx512Bf16);
    // Every tier with AVX2 packs the encoder's weights.
    EXPECT_EQ(kernels::packedFloatDotByDefault(), t.tier != Tier::Scalar);
    // The startup line names the tier and each phase's family.
    const std::string line = kernels::phaseKernels();
    EXPECT_NE(line.find(std::string("tier ") + compute::tierName(t.tier) + ":"), std::string::npos) << line;
    if (t.dot != IntDot::Off) {
        EXPECT_NE(line.find(std::string("decode ") + kernels::intDotName(t.dot)), std::string::npos) << line;
    }
    if (t.floats != FloatDot::Fp32) {
        EXPECT_NE(line.find(std::string("encode ") + kernels::floatDotName(t.floats)), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, CpuTier, ::testing::ValuesIn(kTiers),
                         [](const ::testing::TestParamInfo<TierForms> &info) {
                             std::string name = compute::tierName(info.param.tier);
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

TEST(CpuTiers, TheirNamesAreTheOnesTheEnvironmentAndTheBenchesTake)
{
    for (const TierForms &t : kTiers) {
        Tier parsed = Tier::Scalar;
        ASSERT_TRUE(compute::tierFromName(compute::tierName(t.tier), &parsed));
        EXPECT_EQ(parsed, t.tier);
    }
    Tier untouched = Tier::Avx2;
    for (const char *bad : {"", "avx512bw", "AVX2", "avx2 "})
        EXPECT_FALSE(compute::tierFromName(bad, &untouched)) << bad;
    EXPECT_EQ(untouched, Tier::Avx2);
}

// Run by the next tests in a child process, under its environment.
TEST(CpuTiers, DISABLED_PrintTheKernelsInForce)
{
    std::printf("[kernels] %s\n[warning] %s\n", kernels::phaseKernels().c_str(),
                compute::tierEnvironmentWarning().c_str());
}

// The older name, or the neutral one every speech network reads (which wins when both are set).
std::string kernelsUnder(const char *tier, const char *variable = "BRINTOVALE_QWEN3_ISA", const char *other = nullptr)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("BRINTOVALE_QWEN3_ISA"));
    env.remove(QStringLiteral("BRINTOVALE_KERNELS_ISA"));
    env.insert(QString::fromLatin1(variable), QString::fromLatin1(tier));
    if (other)
        env.insert(QStringLiteral("BRINTOVALE_QWEN3_ISA"), QString::fromLatin1(other));
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_also_run_disabled_tests"),
                                                   QStringLiteral("--gtest_filter=CpuTiers.DISABLED_PrintTheKernelsInForce")});
    if (!child.waitForFinished(120000))
        return "(the child did not finish)";
    return child.readAllStandardOutput().toStdString();
}

// The variable caps a process's kernels from its start: a CPU with AVX-512 run
// as Skylake-SP takes the maddubs products and the 16-bit integer encoder.
TEST(CpuTiers, TheEnvironmentCapsTheKernelsOfTheProcess)
{
    if (!compute::tierSupported(Tier::Avx512))
        GTEST_SKIP() << "this CPU lacks AVX-512 F/BW/DQ/VL, which the avx512 tier needs";
    for (const char *tier : {"avx512", "avx2", "scalar"}) {
        const std::string out = kernelsUnder(tier);
        EXPECT_NE(out.find(std::string("[kernels] tier ") + tier + ":"), std::string::npos) << out;
        EXPECT_NE(out.find("[warning] \n"), std::string::npos) << "a tier this CPU runs is no trouble: " << out;
        if (std::string(tier) == "avx512") {
            EXPECT_NE(out.find("encode int16-avx512bw, prefill int8-avx512bw, decode int8-avx512bw"), std::string::npos)
                << out;
        }
    }
    const std::string neutral = kernelsUnder("avx2", "BRINTOVALE_KERNELS_ISA", "avx512");
    EXPECT_NE(neutral.find("[kernels] tier avx2:"), std::string::npos) << neutral;
    EXPECT_NE(kernelsUnder("avx9", "BRINTOVALE_KERNELS_ISA").find("BRINTOVALE_KERNELS_ISA=avx9 is not a kernel tier"),
              std::string::npos);
}

// A value that is no tier, or a tier this CPU lacks, does not stop the
// engine: its own tier (or the widest below) runs, and the warning the load
// logs says what was wrong, naming the tiers.
TEST(CpuTiers, AnUnknownEnvironmentTierIsNamedAndTheCpusOwnRuns)
{
    compute::resetTier();
    const std::string own = compute::tierName(compute::activeTier());
    const std::string out = kernelsUnder("avx9");
    EXPECT_NE(out.find("[kernels] tier " + own + ":"), std::string::npos) << out;
    EXPECT_NE(out.find("BRINTOVALE_QWEN3_ISA=avx9 is not a kernel tier"), std::string::npos) << out;
    EXPECT_NE(out.find(compute::tierNames()), std::string::npos) << out;
    EXPECT_NE(out.find("using this CPU's own, " + own), std::string::npos) << out;
    EXPECT_EQ(compute::tierNames(), "scalar, avx2, avx2-vnni, avx512, avx512-vnni, avx512-bf16");
    for (const TierForms &t : kTiers) {
        if (compute::tierSupported(t.tier))
            continue;
        const std::string lacking = kernelsUnder(compute::tierName(t.tier));
        EXPECT_NE(lacking.find("this CPU lacks the tier's instructions"), std::string::npos) << lacking;
        break;
    }
}

// The benches take the same names and refuse any other, or none, naming the
// tiers, rather than measuring the CPU's own tier under another's name.
TEST(CpuTiers, TheBenchesRefuseAnUnknownOrMissingTier)
{
    auto take = [](std::vector<std::string> args, std::string *why) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        int i = 1;
        return brintovale::bench::takeKernelOption(int(argv.size()), argv.data(), i, why);
    };
    std::string why;
    EXPECT_EQ(take({"bench", "--isa", "avx9"}, &why), -1);
    EXPECT_NE(why.find("unknown --isa avx9"), std::string::npos) << why;
    EXPECT_NE(why.find(compute::tierNames()), std::string::npos) << why;
    why.clear();
    EXPECT_EQ(take({"bench", "--isa"}, &why), -1);
    EXPECT_NE(why.find(compute::tierNames()), std::string::npos) << why;
    EXPECT_EQ(take({"bench", "--repeat", "3"}, nullptr), 0) << "not a kernel option";
    if (compute::tierSupported(Tier::Avx2)) {
        EXPECT_EQ(take({"bench", "--isa", "avx2"}, nullptr), 1);
        EXPECT_EQ(compute::activeTier(), Tier::Avx2);
    }
    compute::resetTier();
}

} // namespace
