#include "Platform/SpeechModels/Qwen3/CausalAttention.h"

#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"
#include "Platform/SpeechModels/Qwen3/ThreadPool.h"

#include <algorithm>
#include <vector>

namespace brintovale::qwen3::ops {

namespace {
constexpr int kQueryBlock = 32;

std::vector<float> &buffer(int slot, size_t n)
{
    thread_local std::vector<float> bufs[2];
    if (bufs[slot].size() < n)
        bufs[slot].resize(n);
    return bufs[slot];
}
} // namespace

void causalAttention(ThreadPool &pool, const CausalAttentionShape &s, const float *q, const float *kCache,
                     const float *vCache, float *att)
{
    const int T = s.T, hd = s.headDim, nh = s.heads, nkv = s.kvHeads, group = nh / nkv;
    const int total = s.past + T, qDim = nh * hd;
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
