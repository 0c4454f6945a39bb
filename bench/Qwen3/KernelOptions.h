#pragma once
// `--isa scalar|avx2|avx2-vnni|avx512|avx512-vnni|avx512-bf16` and `--int-dot
// fp32|int8-avx2|...` for the engine benchmarks: a CPU with the wider sets
// measures each narrower tier's road as a CPU of that tier takes it (`avx512`
// is AVX-512 without VNNI and BF16, as on Skylake-SP), and the encoder's
// `--float-dot fp32|bf16|...` after them.
#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace brintovale::bench {

// Takes argv[i] (and its value) when it is one of these options: returns 1
// when taken, 0 when not this option, -1 when the value is missing or unknown or
// the CPU lacks it, with the reason (naming the tiers) printed and in *why.
// The instruction set comes first, since switching it picks the integer form
// again.
inline int takeKernelOption(int argc, char **argv, int &i, std::string *why = nullptr)
{
    namespace k = qwen3::kernels;
    auto refuse = [&](const std::string &message) {
        std::fprintf(stderr, "%s\n", message.c_str());
        if (why)
            *why = message;
        return -1;
    };
    if (!std::strcmp(argv[i], "--isa")) {
        if (i + 1 >= argc)
            return refuse("--isa needs a tier: " + k::tierNames());
        const char *name = argv[++i];
        k::Tier tier;
        if (!k::tierFromName(name, &tier))
            return refuse(std::string("unknown --isa ") + name + "; the tiers: " + k::tierNames());
        if (!k::setTier(tier))
            return refuse(std::string("--isa ") + name + ": this CPU lacks the tier's instructions (its widest: "
                          + k::tierName(k::activeTier()) + ")");
        return 1;
    }
    if (!std::strcmp(argv[i], "--int-dot") && i + 1 < argc) {
        const char *name = argv[++i];
        for (auto d : {k::IntDot::Off, k::IntDot::Avx2, k::IntDot::AvxVnni, k::IntDot::Avx512Vnni, k::IntDot::Avx512Bw})
            if (!std::strcmp(name, k::intDotName(d)) && k::setIntDot(d))
                return 1;
        std::fprintf(stderr, "unknown or unsupported --int-dot %s\n", name);
        return -1;
    }
    if (!std::strcmp(argv[i], "--float-dot") && i + 1 < argc) { // the encoder's: fp32 with --int-dot fp32 is the reference
        const char *name = argv[++i];
        for (auto d : {k::FloatDot::Fp32, k::FloatDot::Avx512Bf16, k::FloatDot::Avx2Bf16, k::FloatDot::Avx512Widened,
                       k::FloatDot::Avx2Int16, k::FloatDot::AvxVnniInt16, k::FloatDot::Avx512Int16,
                       k::FloatDot::Avx512VnniInt16})
            if (!std::strcmp(name, k::floatDotName(d)) && k::setFloatDot(d))
                return 1;
        std::fprintf(stderr, "unknown or unsupported --float-dot %s\n", name);
        return -1;
    }
    return 0;
}

// What none of a bench's options took: `--help` prints them and ends the run
// (exit 0); anything else is refused (exit 2) rather than running a long
// measurement on defaults the caller did not ask for.
inline int refuseArgument(const char *program, const char *arg, const char *options)
{
    if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
        std::printf("usage: %s %s\n", program, options);
        return 0;
    }
    std::fprintf(stderr, "unknown or incomplete argument %s\nusage: %s %s\n", arg, program, options);
    return 2;
}

} // namespace brintovale::bench
