#include "Platform/SpeechModels/Qwen3/CausalAttention.h"

#include "Platform/SpeechModels/Qwen3/CacheKernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"
#include "Platform/SpeechModels/Qwen3/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/ThreadScratch.h"

#include <algorithm>
#include <vector>

#include "Platform/SpeechModels/Qwen3/X86Intrinsics.h"
#ifdef QWEN3_X86
#include "Platform/SpeechModels/Qwen3/Avx512Math.h"
#endif

namespace brintovale::qwen3::ops {

namespace {
constexpr int kQueryBlock = 32;

std::vector<float> &buffer(int slot, size_t n)
{
    thread_local ThreadScratch buffers;
    return buffers.get(slot, n);
}
} // namespace

namespace {
#if defined(__x86_64__)
// row[0..seen) = softmax(row * scale), row[seen..len) = 0.
__attribute__((target("avx512f,avx512dq"))) void scaledSoftmaxAvx512(float *row, int seen, int len, float scale)
{
    using avx512::tailMask;
    const __m512 vs = _mm512_set1_ps(scale);
    __m512 mx = _mm512_set1_ps(-3.0e38f);
    for (int j = 0; j < seen; j += 16)
        mx = _mm512_mask_max_ps(mx, tailMask(seen - j), mx, _mm512_mul_ps(_mm512_maskz_loadu_ps(tailMask(seen - j), row + j), vs));
    const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
    __m512 sum = _mm512_setzero_ps();
    for (int j = 0; j < seen; j += 16) {
        const __mmask16 k = tailMask(seen - j);
        const __m512 e = _mm512_maskz_mov_ps(
            k, avx512::expNegative(_mm512_fmsub_ps(_mm512_maskz_loadu_ps(k, row + j), vs, m)));
        _mm512_mask_storeu_ps(row + j, k, e);
        sum = _mm512_add_ps(sum, e);
    }
    const __m512 inv = _mm512_set1_ps(1.f / _mm512_reduce_add_ps(sum));
    for (int j = 0; j < seen; j += 16) {
        const __mmask16 k = tailMask(seen - j);
        _mm512_mask_storeu_ps(row + j, k, _mm512_mul_ps(_mm512_maskz_loadu_ps(k, row + j), inv));
    }
    std::fill(row + seen, row + len, 0.f);
}
#endif

#if defined(__x86_64__)
// AVX-512: both products in outer-product form over panels of 16 columns
// (keys transposed [hd][16] per block of 16 keys, values [total][16] per 16
// of their columns), which needs no horizontal sums.
// Keys transposed [hd][16] per block of 16 keys, values [total][16] per 16 of
// their columns, widened from the half-float cache on the way: one pass over
// the cache per layer, no wide copy of it.
__attribute__((target("avx512f,avx512dq,f16c"))) void halfPanels(const uint16_t *k, const uint16_t *v, int total,
                                                                 int hd, float *kd, float *vd)
{
    constexpr int W = kernels::kPanelWidth;
    const int keyBlocks = (total + W - 1) / W, colBlocks = hd / W;
    alignas(64) float rows[W][W];
    for (int jb = 0; jb < keyBlocks; ++jb) {
        const int n = std::min(W, total - jb * W);
        for (int db = 0; db < colBlocks; ++db) {
            for (int r = 0; r < W; ++r)
                _mm512_store_ps(rows[r], r < n ? _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(
                                                     k + size_t(jb * W + r) * hd + db * W)))
                                               : _mm512_setzero_ps());
            float *dst = kd + (size_t(jb) * hd + size_t(db) * W) * W;
            for (int d = 0; d < W; ++d)
                for (int r = 0; r < W; ++r)
                    dst[size_t(d) * W + r] = rows[r][d];
        }
    }
    for (int cb = 0; cb < colBlocks; ++cb)
        for (int j = 0; j < total; ++j)
            _mm512_storeu_ps(vd + (size_t(cb) * total + j) * W,
                             _mm512_cvtph_ps(_mm256_loadu_si256(
                                 reinterpret_cast<const __m256i *>(v + size_t(j) * hd + cb * W))));
}

void causalAttentionPanels(ThreadPool &pool, const CausalAttentionShape &s, const float *q, const uint16_t *kCache,
                           const uint16_t *vCache, float *att)
{
    constexpr int W = kernels::kPanelWidth;
    const int T = s.T, hd = s.headDim, nh = s.heads, nkv = s.kvHeads, group = nh / nkv;
    const int total = s.past + T, qDim = nh * hd;
    const int keyBlocks = (total + W - 1) / W, colBlocks = hd / W;
    const size_t kPer = size_t(keyBlocks) * hd * W, vPer = size_t(colBlocks) * total * W;
    thread_local std::vector<float> panels;
    panels.resize(size_t(nkv) * (kPer + vPer));
    float *kp = panels.data(), *vp = panels.data() + size_t(nkv) * kPer;
    pool.parallelFor(nkv, [&](int64_t kv) {
        halfPanels(kCache + size_t(kv) * s.capacity * hd, vCache + size_t(kv) * s.capacity * hd, total, hd,
                   kp + size_t(kv) * kPer, vp + size_t(kv) * vPer);
    });
    const int blocks = (T + kQueryBlock - 1) / kQueryBlock;
    pool.parallelFor(int64_t(nh) * blocks, [&](int64_t task) {
        const int b = blocks - 1 - int(task / nh), hh = int(task % nh), kv = hh / group;
        const int i0 = b * kQueryBlock, rows = std::min(kQueryBlock, T - i0);
        const int len = s.past + i0 + rows;
        auto &sc = buffer(0, size_t(rows) * len);
        const float *qb = q + size_t(i0) * qDim + size_t(hh) * hd;
        const float *kd = kp + size_t(kv) * kPer, *vd = vp + size_t(kv) * vPer;
        for (int jb = 0; jb * W < len; ++jb)
            kernels::gemmPanelT(qb, rows, qDim, kd + size_t(jb) * hd * W, std::min(W, len - jb * W), hd,
                                sc.data() + jb * W, len);
        for (int r = 0; r < rows; ++r)
            scaledSoftmaxAvx512(sc.data() + size_t(r) * len, s.past + i0 + r + 1, len, s.scale);
        float *o = att + size_t(i0) * qDim + size_t(hh) * hd;
        for (int cb = 0; cb < colBlocks; ++cb)
            kernels::gemmPanelT(sc.data(), rows, len, vd + size_t(cb) * total * W, W, len, o + cb * W, qDim);
    });
}
#endif
} // namespace

void causalAttention(ThreadPool &pool, const CausalAttentionShape &s, const float *q, const uint16_t *kHalf,
                     const uint16_t *vHalf, float *att)
{
    const int T = s.T, hd = s.headDim, nh = s.heads, nkv = s.kvHeads, group = nh / nkv;
    const int total = s.past + T, qDim = nh * hd;
#if defined(__x86_64__)
    if (kernels::prefersTransposedPanel() && hd % kernels::kPanelWidth == 0) {
        causalAttentionPanels(pool, s, q, kHalf, vHalf, att);
        return;
    }
#endif
    // The rows widened, at the cache's own stride (the caller's buffers: the
    // workers see their own thread-local ones).
    thread_local std::vector<float> wide;
    wide.resize(size_t(2) * nkv * s.capacity * hd);
    float *kWide = wide.data(), *vWide = kWide + size_t(nkv) * s.capacity * hd;
    pool.parallelFor(nkv, [&](int64_t kv) {
        const size_t base = size_t(kv) * s.capacity * hd;
        kernels::loadHalf(kHalf + base, kWide + base, total * hd);
        kernels::loadHalf(vHalf + base, vWide + base, total * hd);
    });
    const float *kCache = kWide, *vCache = vWide;
    // Values transposed per kv head ([hd][total]) so both products read rows.
    thread_local std::vector<float> vt;
    vt.resize(size_t(nkv) * hd * total);
    float *vtp = vt.data();
    pool.parallelFor(nkv, [&](int64_t kv) {
        const float *v = vCache + size_t(kv) * s.capacity * hd;
        float *dst = vtp + size_t(kv) * hd * total;
        for (int j = 0; j < total; ++j)
            for (int c = 0; c < hd; ++c)
                dst[size_t(c) * total + j] = v[size_t(j) * hd + c];
    });
    const int blocks = (T + kQueryBlock - 1) / kQueryBlock;
    // Later blocks see more keys: hand them out first.
    pool.parallelFor(int64_t(nh) * blocks, [&](int64_t task) {
        const int b = blocks - 1 - int(task / nh), hh = int(task % nh), kv = hh / group;
        const int i0 = b * kQueryBlock, rows = std::min(kQueryBlock, T - i0);
        const int len = s.past + i0 + rows; // keys the block's last row sees
        auto &sc = buffer(0, size_t(rows) * len);
        auto &ot = buffer(1, size_t(hd) * rows);
        const float *qb = q + size_t(i0) * qDim + size_t(hh) * hd;
        kernels::gemmPanel(qb, rows, qDim, kCache + size_t(kv) * s.capacity * hd, len, hd, sc.data(), len);
        for (int r = 0; r < rows; ++r) {
            float *row = sc.data() + size_t(r) * len;
            const int seen = s.past + i0 + r + 1;
            for (int j = 0; j < seen; ++j)
                row[j] *= s.scale;
            ops::softmax(row, seen);
            std::fill(row + seen, row + len, 0.f);
        }
        // Oᵀ[c][r] = sum_j Vᵀ[c][j] P[r][j]
        kernels::gemmPanel(vtp + size_t(kv) * hd * total, hd, total, sc.data(), rows, len, ot.data(), rows);
        for (int r = 0; r < rows; ++r) {
            float *o = att + size_t(i0 + r) * qDim + size_t(hh) * hd;
            for (int c = 0; c < hd; ++c)
                o[c] = ot[size_t(c) * rows + r];
        }
    });
}

} // namespace brintovale::qwen3::ops
