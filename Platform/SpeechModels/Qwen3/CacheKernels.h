#pragma once
#include <cstddef>
#include <cstdint>

namespace brintovale::qwen3::kernels {

// The decoder's key/value cache holds IEEE half floats: a decoding step reads
// every cached row of every layer, and at a few hundred positions that is a
// third as many bytes as the weights in fp32. Halves keep 11 significant bits
// (a relative error of at most 2^-11 per value); values beyond the half range
// are stored as its largest finite value. Paths follow the active instruction
// set (compute::activeIsa()).

void storeHalf(const float *x, uint16_t *out, int n);
void loadHalf(const uint16_t *x, float *out, int n);

// For the `group` query heads that share these keys (q[g][hd], one after the
// other): s[g * n + j] = scale * dot(q[g], row j of k) for j < n; rows of hd
// halves, stride hd. Each row is read and widened once for the whole group.
// alongside: n rows of the same shape (the values read next) asked for into
// the cache row by row with the keys, so both stream in order (where the
// form chooses to: a long item's AVX-512 weighted sum asks for them itself).
void halfScores(const float *q, int group, const uint16_t *k, int n, int hd, float scale, float *s,
                const uint16_t *alongside = nullptr);
// (o + g * ldo)[d] += sum over j < n of p[g * n + j] * (row j of v)[d], for
// d < hd and g < group; one pass over the rows in order.
void halfWeightedSum(const float *p, int group, const uint16_t *v, int n, int hd, float *o, size_t ldo);

// The decoding step's other vector helpers: its softmax weights, its gated
// products and its greedy choice, each giving the plain loop's values.

// x[j] = exp(x[j] - max x) for j < n, unnormalised; stores the max in *max and
// returns the sum in double (for softmaxes taken in parts and merged). Every
// value is bit for bit what std::exp gives for it (the C library's expf, whose
// method the vector path repeats); the sum is taken in several lanes, so it
// may differ from a sum in order in its last bits (relatively, n · 2^-52 at
// most: 1e-13 at the lengths a cache holds).
double expShifted(float *x, int n, float *max);
// out = silu(gate) · up, elementwise: each value bit for bit ops::swiglu's
// (the same exponentials and the same float operations, sixteen at a time).
void swiglu(const float *gate, const float *up, float *out, int n);
// The index of the first largest of y[0..n), as a scan from the start that
// keeps the first of equals finds it (NaNs never win, but a NaN at 0 stays).
int firstMaxIndex(const float *y, int n);

} // namespace brintovale::qwen3::kernels
