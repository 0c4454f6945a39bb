#pragma once
#include <cstdint>

namespace brintovale::qwen3::kernels {

// The decoder's key/value cache holds IEEE half floats: a decoding step reads
// every cached row of every layer, and at a few hundred positions that is a
// third as many bytes as the weights in fp32. Halves keep 11 significant bits
// (a relative error of at most 2^-11 per value); values beyond the half range
// are stored as its largest finite value. Paths follow the active instruction
// set (kernels::activeIsa()).

void storeHalf(const float *x, uint16_t *out, int n);
void loadHalf(const uint16_t *x, float *out, int n);

// s[j] = scale * dot(q, row j of k) for j < n; rows of hd halves, stride hd.
void halfScores(const float *q, const uint16_t *k, int n, int hd, float scale, float *s);
// o[d] += sum over j < n of p[j] * (row j of v)[d], for d < hd.
void halfWeightedSum(const float *p, const uint16_t *v, int n, int hd, float *o);

} // namespace brintovale::qwen3::kernels
