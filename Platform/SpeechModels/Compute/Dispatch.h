#pragma once
#include <string>

namespace brintovale::compute {

// The instruction sets the kernels of every speech network are written for: a
// portable path and AVX2/FMA and AVX-512 paths, chosen once at run time from
// what the CPU reports and shared by all of them.
enum class Isa { Scalar, Avx2, Avx512 };

// The x86-64 CPU tiers the kernels are written for: AVX2 (Zen 2/3), AVX2 with
// AVX-VNNI (Core 12th gen on), AVX-512 F/BW/DQ/VL without VNNI (Skylake-SP),
// with AVX-512 VNNI (Cascade Lake, Ice Lake), with BF16 as well (Zen 4/5,
// Sapphire Rapids). Each network picks its forms from the extensions the tier
// in force allows; capping the tier (BRINTOVALE_KERNELS_ISA or the older
// BRINTOVALE_QWEN3_ISA, setTier) runs them all as on a CPU of that tier, so a
// machine with the wider sets measures and tests the narrower tiers' kernels.
enum class Tier { Scalar, Avx2, Avx2Vnni, Avx512, Avx512Vnni, Avx512Bf16 };
// Extensions some forms need beyond their vector width.
enum class Feature { AvxVnni, Avx512Vnni, Avx512Bf16, Gfni };

// The CPU reports it and the tier in force allows it.
bool cpuHas(Feature f);
// The CPU has the tier's instructions (AVX-VNNI for Avx2Vnni, AVX-512 VNNI and
// BF16 for Avx512Bf16, ...).
bool tierSupported(Tier t);
// Caps the kernels at the tier (the instruction set is picked again for it);
// false, changing nothing, when the CPU lacks it.
bool setTier(Tier t);
// Lifts any cap: every extension the CPU reports (the environment aside).
void resetTier();
// The widest tier whose instructions the CPU has and the cap allows.
Tier activeTier();
const char *tierName(Tier t);
// The name as the environment variables and the benches' --isa take it.
bool tierFromName(const char *name, Tier *t);
// Every tier's name, narrowest first, comma-separated: what an unknown name is told.
std::string tierNames();
// Empty when neither variable is set or the one set names a tier this CPU
// runs; otherwise what is wrong with it and the tier taken instead (the CPU's
// own for a name that is no tier, the widest it has below one it lacks), for a
// load to log: the variable alone never stops a network.
std::string tierEnvironmentWarning();

Isa activeIsa();
bool isaSupported(Isa isa);
// Switches the kernels in use (tests compare the paths); false when the CPU lacks it.
bool setIsa(Isa isa);
const char *isaName(Isa isa);
// Counts the changes of instruction set (setIsa, setTier, resetTier): a form a
// network chose under one selection is dropped when this moves on.
unsigned selectionGeneration();

} // namespace brintovale::compute
