#pragma once
#include <cstddef>
#include <cstdint>

namespace brintovale::qwen3 {

class ThreadPool;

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
// The cache's rows as the 16-bit integer forms read them, kept beside the half
// floats so that a prompt over a long past (a stream's release) does not code
// the whole cache again: in chunks of kCodeChunkRows rows, each chunk of one
// key/value head the keys' codes [rows][hd / 2] words (two neighbouring
// dimensions' codes) and their scales [rows][hd / 32], the values' codes
// [rows / 2][hd] words (a pair of rows' codes per column) and their scales
// [rows], in that order (cacheCodeChunkBytes). `at` is the layer's first chunk
// of head 0; a head's chunks are headStride bytes apart, a chunk's next one
// chunkStride. Rows [0, rows) hold the codes of the half floats stored there:
// the forms read a whole chunk inside that range from here, and code any other
// from the halves as before, so the bits are the same either way.
constexpr int kCodeChunkRows = 32;
struct CacheCodes {
    uint8_t *at = nullptr;
    size_t headStride = 0, chunkStride = 0;
    int rows = 0;
};
size_t cacheCodeChunkBytes(int headDim);
// Whether the active forms' prompt attention reads such codes at this head size.
bool cacheCodesRead(int headDim);
// Codes cache row `pos` of key/value head kv from its half floats k and v (hd
// each). Rows of a pair may be coded at once by different threads.
void codeCacheRow(const CacheCodes &codes, int kv, int pos, const uint16_t *k, const uint16_t *v, int hd);

void causalAttention(ThreadPool &pool, const CausalAttentionShape &s, const float *q, const uint16_t *kCache,
                     const uint16_t *vCache, float *att, const ExactCache &exact = {}, const CacheCodes &codes = {});

} // namespace ops
} // namespace brintovale::qwen3
