/*
 * Decides which kernels may run by intersecting two bit masks: what the CPU reports and a cap from
 * setTier() or the environment. cpuHas(), activeTier() and isaSupported() read that intersection,
 * while tierSupported() looks at the CPU alone. setTier() and resetTier() replace the cap, then
 * pick the instruction set again through setIsa(), which also moves the generation count. The
 * CPU's mask and the environment's cap are computed once per process, so changing a variable later
 * does not move the cap.
 */
#include "Platform/SpeechModels/Compute/Dispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Platform/SpeechModels/Compute/X86Intrinsics.h"

namespace brintovale::compute {

namespace {

// What a tier allows, as bits: the vector widths and the extensions.
enum : unsigned {
    kAvx2Bit = 1,
    kAvx512Bit = 2,
    kAvxVnniBit = 4,
    kVnni512Bit = 8,
    kBf16Bit = 16,
    kGfniBit = 32,
    kEverything = 63,
};

unsigned tierBits(Tier t)
{
    switch (t) {
    case Tier::Scalar: return 0;
    case Tier::Avx2: return kAvx2Bit;
    case Tier::Avx2Vnni: return kAvx2Bit | kAvxVnniBit;
    case Tier::Avx512: return kAvx2Bit | kAvx512Bit;
    case Tier::Avx512Vnni: return kAvx2Bit | kAvx512Bit | kVnni512Bit; // as Cascade Lake: no GFNI
    case Tier::Avx512Bf16: return kEverything;
    }
    return 0;
}

unsigned cpuBits()
{
    static const unsigned bits = [] {
        unsigned b = 0;
#ifdef COMPUTE_X86
        // These three count as one: if any is missing the mask stays 0, whatever else the CPU has,
        // and only the scalar tier remains.
        if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")))
            return b;
        b |= kAvx2Bit;
        if (__builtin_cpu_supports("avxvnni"))
            b |= kAvxVnniBit;
        if (__builtin_cpu_supports("gfni"))
            b |= kGfniBit;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")
            && __builtin_cpu_supports("avx512dq")) {
            b |= kAvx512Bit;
            if (__builtin_cpu_supports("avx512vnni"))
                b |= kVnni512Bit;
            if (__builtin_cpu_supports("avx512bf16"))
                b |= kBf16Bit;
        }
#endif
        return b;
    }();
    return bits;
}

// BRINTOVALE_KERNELS_ISA=scalar|avx2|avx2-vnni|avx512|avx512-vnni|avx512-bf16
// (or the older BRINTOVALE_QWEN3_ISA) runs every network as on a CPU of that
// tier (its paths measured and tested on a machine with more).
struct TierVariable {
    const char *name = nullptr;
    const char *value = nullptr;
};

TierVariable tierVariable()
{
    // The first variable that is not empty wins, even if its value names no tier; the second is
    // then not consulted.
    for (const char *name : {"BRINTOVALE_KERNELS_ISA", "BRINTOVALE_QWEN3_ISA"})
        if (const char *e = std::getenv(name); e && *e)
            return {name, e};
    return {};
}

unsigned envCap()
{
    static const unsigned cap = [] {
        const TierVariable v = tierVariable();
        Tier t;
        return v.value && tierFromName(v.value, &t) ? tierBits(t) : unsigned(kEverything);
    }();
    return cap;
}

// A stored 0 is a real cap, the scalar tier's, so "not set" needs a value outside the masks.
std::atomic<int> g_cap{-1}; // set by setTier; -1: the environment's

unsigned allowedBits()
{
    const int c = g_cap.load(std::memory_order_relaxed);
    return cpuBits() & (c >= 0 ? unsigned(c) : envCap());
}

} // namespace

// Follows the tier cap but not setIsa(): after setIsa(Isa::Avx2) an AVX-512 feature can still read
// true.
bool cpuHas(Feature f)
{
    const unsigned b = allowedBits();
    switch (f) {
    case Feature::AvxVnni: return b & kAvxVnniBit;
    case Feature::Avx512Vnni: return (b & kVnni512Bit) && (b & kAvx512Bit);
    case Feature::Avx512Bf16: return (b & kBf16Bit) && (b & kAvx512Bit);
    case Feature::Gfni: return b & kGfniBit;
    }
    return false;
}

namespace {

// What a CPU must have for the tier: the widest takes GFNI and AVX-VNNI
// where present without needing them (Zen 4 has no AVX-VNNI).
unsigned tierNeeds(Tier t)
{
    // For Avx512Bf16 this gives 63 without 32 and 4, so 27. A CPU with all but AVX-VNNI reports
    // 59, and 59 & 27 is 27: supported.
    return tierBits(t) & ~unsigned(kGfniBit | (t == Tier::Avx512Bf16 ? kAvxVnniBit : 0u));
}

} // namespace

// The current cap is left out on purpose of the test, so setTier() can go back up after a narrower
// tier.
bool tierSupported(Tier t) { return (cpuBits() & tierNeeds(t)) == tierNeeds(t); }

Tier activeTier()
{
    for (Tier t : {Tier::Avx512Bf16, Tier::Avx512Vnni, Tier::Avx512, Tier::Avx2Vnni, Tier::Avx2})
        if ((allowedBits() & tierNeeds(t)) == tierNeeds(t))
            return t;
    return Tier::Scalar;
}

const char *tierName(Tier t)
{
    switch (t) {
    case Tier::Scalar: return "scalar";
    case Tier::Avx2: return "avx2";
    case Tier::Avx2Vnni: return "avx2-vnni";
    case Tier::Avx512: return "avx512";
    case Tier::Avx512Vnni: return "avx512-vnni";
    case Tier::Avx512Bf16: return "avx512-bf16";
    }
    return "?";
}

// The match is exact, case included; *t is left untouched when nothing matches.
bool tierFromName(const char *name, Tier *t)
{
    for (Tier c : {Tier::Scalar, Tier::Avx2, Tier::Avx2Vnni, Tier::Avx512, Tier::Avx512Vnni, Tier::Avx512Bf16})
        if (!std::strcmp(name, tierName(c))) {
            *t = c;
            return true;
        }
    return false;
}

std::string tierNames()
{
    std::string out;
    for (Tier c : {Tier::Scalar, Tier::Avx2, Tier::Avx2Vnni, Tier::Avx512, Tier::Avx512Vnni, Tier::Avx512Bf16})
        out += std::string(out.empty() ? "" : ", ") + tierName(c);
    return out;
}

std::string tierEnvironmentWarning()
{
    const TierVariable v = tierVariable();
    if (!v.value)
        return {};
    const std::string named = std::string(v.name) + "=" + v.value;
    Tier t;
    if (!tierFromName(v.value, &t))
        return named + " is not a kernel tier (the tiers: " + tierNames() + "); using this CPU's own, "
            + tierName(activeTier());
    // The cap still applies here: "avx512" (3) on a CPU with AVX2 and AVX-VNNI (5) leaves 1, so
    // the tier taken is avx2, not avx2-vnni.
    if (!tierSupported(t))
        return named + ": this CPU lacks the tier's instructions; using " + tierName(activeTier());
    return {};
}


namespace {

std::atomic<int> g_isa{-1}; // the instruction set in force; -1: not chosen yet
std::atomic<unsigned> g_generation{0};

Isa widestIsa()
{
    for (Isa isa : {Isa::Avx512, Isa::Avx2})
        if (isaSupported(isa))
            return isa;
    return Isa::Scalar;
}

// Moves the generation even if the set stays the same. Going from Avx512Vnni to Avx512 keeps
// Isa::Avx512 but takes VNNI away, so forms chosen earlier must be dropped.
void pickBestIsa() { setIsa(widestIsa()); }

} // namespace

bool setTier(Tier t)
{
    if (!tierSupported(t))
        return false;
    // The cap goes first, since picking the instruction set reads it.
    g_cap.store(int(tierBits(t)));
    pickBestIsa();
    return true;
}

void resetTier()
{
    // Storing -1 here would bring the environment's cap back; 63 overrides it.
    g_cap.store(int(kEverything));
    pickBestIsa();
}

bool isaSupported(Isa isa)
{
    const unsigned b = allowedBits();
    switch (isa) {
    case Isa::Scalar: return true;
    case Isa::Avx2: return b & kAvx2Bit;
    case Isa::Avx512: return (b & kAvx2Bit) && (b & kAvx512Bit);
    }
    return false;
}

bool setIsa(Isa isa)
{
    if (!isaSupported(isa))
        return false;
    // Stored before the count moves, so a thread that sees the new generation also sees this set
    // or a later one.
    g_isa.store(int(isa), std::memory_order_release);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

Isa activeIsa()
{
    int isa = g_isa.load(std::memory_order_acquire);
    // The first use picks the set without moving the generation. Threads arriving together store
    // the same value as long as the cap stands still.
    if (isa < 0) {
        isa = int(widestIsa());
        g_isa.store(isa, std::memory_order_release);
    }
    return Isa(isa);
}

unsigned selectionGeneration() { return g_generation.load(std::memory_order_acquire); }

const char *isaName(Isa isa)
{
    switch (isa) {
    case Isa::Scalar: return "scalar";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
    }
    return "?";
}

} // namespace brintovale::compute
