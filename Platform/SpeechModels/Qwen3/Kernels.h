#pragma once
#include "Platform/SpeechModels/Compute/Dispatch.h"
#include "Platform/SpeechModels/Compute/Gemm.h"

#include <cstdint>
#include <string>

namespace brintovale::qwen3 {

struct WeightMatrix;

// The engine's kernels for its weight matrices (affine-quantised and float),
// built on the shared speech kernels and their instruction-set selection.
namespace kernels {

using namespace ::brintovale::compute;

// Which kernel family each phase runs, for the startup line:
// "tier avx512: encode int16-avx512bw, prefill int8-avx512bw, decode int8-avx512bw".
std::string phaseKernels();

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

} // namespace kernels
} // namespace brintovale::qwen3
