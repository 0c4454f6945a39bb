#pragma once
#include <cstdint>

namespace brintovale::compute {
class ThreadPool;
}

namespace brintovale::qwen3 {

namespace ops {

// Causal attention of T new positions over a cache that already holds them
// after `past` earlier ones: att[i][h*hd ...] = softmax_j(q_i,h · k_j * scale)
// · v_j over j <= past + i, for query heads sharing key/value head h / (nh / nkv).
// q rows have nh * hd values; the caches hold capacity rows of hd IEEE half
// floats per kv head (kernels::storeHalf), widened exactly as they are read.
// Spans of query rows, with every query head of a key/value head, are scored
// and weighted as small matrix products, so the keys and values are read once
// per span rather than per position or per head.
struct CausalAttentionShape {
    int T = 0, past = 0, heads = 0, kvHeads = 0, headDim = 0, capacity = 0;
    float scale = 1.f;
};
// The same rows in fp32 at the same places (an exact cache): given, every
// form reads them in place of the half floats, so the attention is the
// reference's in fp32, a prompt in pieces still one run's bit for bit.
struct ExactCache {
    const float *k = nullptr, *v = nullptr;
};
void causalAttention(compute::ThreadPool &pool, const CausalAttentionShape &s, const float *q, const uint16_t *kCache,
                     const uint16_t *vCache, float *att, const ExactCache &exact = {});

} // namespace ops
} // namespace brintovale::qwen3
