#pragma once
#include <cstdint>
#include <string>

namespace brintovale::qwen3 {

struct WeightMatrix;

// Low-level numeric kernels with a portable path and AVX2/FMA and AVX-512 paths
// chosen at run time from what the CPU reports.
namespace kernels {

enum class Isa { Scalar, Avx2, Avx512 };

// The x86-64 CPU tiers the kernels are written for: AVX2 (Zen 2/3), AVX2 with
// AVX-VNNI (Core 12th gen on), AVX-512 F/BW/DQ/VL without VNNI (Skylake-SP),
// with AVX-512 VNNI (Cascade Lake, Ice Lake), with BF16 as well (Zen 4/5,
// Sapphire Rapids). Each phase picks its forms from the extensions the tier in
// force allows; capping the tier (BRINTOVALE_QWEN3_ISA, setTier) runs the
// engine as on a CPU of that tier, so a machine with the wider sets measures
// and tests the narrower tiers' kernels.
enum class Tier { Scalar, Avx2, Avx2Vnni, Avx512, Avx512Vnni, Avx512Bf16 };
// Extensions some forms need beyond their vector width.
enum class Feature { AvxVnni, Avx512Vnni, Avx512Bf16, Gfni };

// The CPU reports it and the tier in force allows it.
bool cpuHas(Feature f);
// The CPU has the tier's instructions (AVX-VNNI for Avx2Vnni, AVX-512 VNNI and
// BF16 for Avx512Bf16, ...).
bool tierSupported(Tier t);
// Caps the kernels at the tier (the instruction set and integer form are picked
// again for it); false, changing nothing, when the CPU lacks it.
bool setTier(Tier t);
// Lifts any cap: every extension the CPU reports (BRINTOVALE_QWEN3_ISA aside).
void resetTier();
// The widest tier whose instructions the CPU has and the cap allows.
Tier activeTier();
const char *tierName(Tier t);
// The name as BRINTOVALE_QWEN3_ISA and the benches' --isa take it.
bool tierFromName(const char *name, Tier *t);
// Every tier's name, narrowest first, comma-separated: what an unknown name is told.
std::string tierNames();
// Empty when BRINTOVALE_QWEN3_ISA is unset or names a tier this CPU runs;
// otherwise what is wrong with it and the tier taken instead (the CPU's own
// for a name that is no tier, the widest it has below one it lacks), for the
// load to log: the variable alone never stops the engine.
std::string tierEnvironmentWarning();

// Which kernel family each phase runs, for the startup line:
// "tier avx512: encode int16-avx512bw, prefill int8-avx512bw, decode int8-avx512bw".
std::string phaseKernels();

Isa activeIsa();
bool isaSupported(Isa isa);
// Switches the kernels in use (tests compare the paths); false when the CPU lacks it.
bool setIsa(Isa isa);
const char *isaName(Isa isa);

// out[0..cols) = row r of W as fp32.
void dequantRow(const WeightMatrix &w, int r, float *out);

// Prepares x for matvecRows on affine W into xperm (cols floats, laid out for
// the kernels in use: see Int8Kernels.h; in the fp32 form, for 4 bits, x
// reordered within each 32-value unit, even positions then odd, matching the
// nibble order of 16 packed bytes); xsum holds the sum of x over each
// quantisation group. Prepare and multiply under the same kernel selection.
void prepareAffineInput(const float *x, int cols, int groupSize, int bits, float *xperm, float *xsum);

// y[r - r0] = dot(row r of W, x) for r in [r0, r1). For affine W, x must be
// prepared (xperm/xsum from prepareAffineInput); for float W, pass x as xperm.
void matvecRows(const WeightMatrix &w, const float *xperm, const float *xsum, int r0, int r1, float *y);

// The same pair with the input kept in fp32 whatever integer form is active:
// for the output head, whose argmax is the decoded token.
void prepareAffineInputExact(const float *x, int cols, int groupSize, int bits, float *xperm, float *xsum);
void matvecRowsExact(const WeightMatrix &w, const float *xperm, const float *xsum, int r0, int r1, float *y);

// Y[m * ldy + n] = dot(X[m * ldx ...], P[n * K ...]) for m < M, n < N: a panel of
// N weight rows already widened to fp32.
void gemmPanel(const float *X, int M, int ldx, const float *P, int N, int K, float *Y, int ldy);

// The same product with the panel transposed: Pt[k * kPanelWidth + n], N <= kPanelWidth,
// columns past N zero. Faster where prefersTransposedPanel() says so (AVX-512).
constexpr int kPanelWidth = 16;
bool prefersTransposedPanel();
void gemmPanelT(const float *X, int M, int ldx, const float *Pt, int N, int K, float *Y, int ldy);
// rows[N][K] (N <= kPanelWidth) as such a panel: Pt[k * kPanelWidth + n], columns past N zero.
void transposePanel(const float *rows, int N, int K, float *Pt);

float dot(const float *a, const float *b, int n);
// y += a * x
void axpy(float a, const float *x, float *y, int n);

} // namespace kernels
} // namespace brintovale::qwen3
