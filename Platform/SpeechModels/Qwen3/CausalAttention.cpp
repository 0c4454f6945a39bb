#include "Platform/SpeechModels/Qwen3/CausalAttention.h"

#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/CacheKernels.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Compute/ThreadScratch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "Platform/SpeechModels/Compute/X86Intrinsics.h"
#ifdef COMPUTE_X86
#include "Platform/SpeechModels/Qwen3/Avx2Math.h"
#include "Platform/SpeechModels/Qwen3/Avx512Math.h"
#endif

namespace brintovale::qwen3::ops {

namespace {
constexpr int kQueryBlock = 32;

std::vector<float> &buffer(int slot, size_t n)
{
    thread_local compute::ThreadScratch buffers;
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
    constexpr int W = compute::kPanelWidth;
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

void causalAttentionPanels(compute::ThreadPool &pool, const CausalAttentionShape &s, const float *q, const uint16_t *kCache,
                           const uint16_t *vCache, float *att)
{
    constexpr int W = compute::kPanelWidth;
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
            compute::gemmPanelT(qb, rows, qDim, kd + size_t(jb) * hd * W, std::min(W, len - jb * W), hd,
                                sc.data() + jb * W, len);
        for (int r = 0; r < rows; ++r)
            scaledSoftmaxAvx512(sc.data() + size_t(r) * len, s.past + i0 + r + 1, len, s.scale);
        float *o = att + size_t(i0) * qDim + size_t(hh) * hd;
        for (int cb = 0; cb < colBlocks; ++cb)
            compute::gemmPanelT(sc.data(), rows, len, vd + size_t(cb) * total * W, W, len, o + cb * W, qDim);
    });
}
#endif

#if defined(__x86_64__)
// The lane forms: one vector lane per (query head, row) pair of a key/value
// head. Keys run in chunks of kKeys from position 0 with a running softmax
// (running max, rescaled sums), widened from the half-float cache chunk by
// chunk into the worker's own buffers, so nothing the size of the cache is
// built per layer. Every operation is lane by lane in the same order of keys,
// and keys a row may not see add exact zeros, so a row's result is the same
// whatever rows share its pass and however the prompt was split.
constexpr int kLanes = 64, kKeys = 32; // lanes of a group of 4 vectors; keys of a chunk

// Lane vector u's new running max over the chunk's n scores st[key][lane] it
// may see, and the factor its sums so far are rescaled by (moved: lanes whose
// max rose). Masked false: every lane sees them all.
template <bool Masked = true>
__attribute__((target("avx512f,avx512dq"))) inline __m512 raiseMax(const float *st, int lanes, int u, int j0, int n,
                                                                   __m512i vpos, __m512 &m, __mmask16 &moved)
{
    __m512 mx = m;
    for (int j = 0; j < n; ++j) {
        const __mmask16 seen = Masked ? _mm512_cmple_epi32_mask(_mm512_set1_epi32(j0 + j), vpos) : __mmask16(0xFFFF);
        mx = _mm512_mask_max_ps(mx, seen, mx, _mm512_load_ps(st + size_t(j) * lanes + 16 * u));
    }
    const __m512 alpha = avx512::expNegative(_mm512_sub_ps(m, mx));
    moved |= _mm512_cmp_ps_mask(alpha, _mm512_set1_ps(1.f), _CMP_NEQ_UQ);
    m = mx;
    return alpha;
}

// Lane vector u's weights over a chunk's scores st[key][lane] under its max m:
// exp(s - m) for the keys it sees, exact zeros for the others, added to sum;
// stored as they are, or (Weigh) times their value rows' scales vs[j], with
// top the largest of those. Masked false: every lane sees all kKeys keys.
template <bool Weigh, bool Masked = true>
__attribute__((target("avx512f,avx512dq"), always_inline)) inline void chunkWeights(
    float *st, int lanes, int u, int j0, int n, __m512i vpos, __m512 m, const float *vs, __m512 &sum, __m512 &top)
{
    for (int j = 0; j < kKeys; ++j) {
        float *sp = st + size_t(j) * lanes + 16 * u;
        __m512 e = avx512::expNegative(_mm512_sub_ps(_mm512_load_ps(sp), m));
        if constexpr (Masked)
            e = _mm512_maskz_mov_ps(j < n ? _mm512_cmple_epi32_mask(_mm512_set1_epi32(j0 + j), vpos) : 0, e);
        sum = _mm512_add_ps(sum, e);
        if constexpr (Weigh) {
            const __m512 w = _mm512_mul_ps(e, _mm512_set1_ps(vs[j]));
            _mm512_store_ps(sp, w);
            top = _mm512_max_ps(top, w);
        } else {
            _mm512_store_ps(sp, e);
        }
    }
}

// A key/value head's lanes are its (row, query head) pairs in row order, W to a
// vector; a task takes a span of them in groups of at most 4 vectors, and
// widens each chunk of the cache once for all of its groups (the cache read
// once per span, not once per 32 rows and again for every group's heads: over
// a long cache that read, not the arithmetic, was what a release's attention
// waited on). A lane's result does not depend on the lanes, groups or spans it
// shares, as above.
struct LaneSpan {
    const float *q;
    const uint16_t *k, *v;
    float *att;
    int qDim, hd, group, past, lanes; // lanes: the head's rows times group
    float scale;
    const float *kx = nullptr, *vx = nullptr; // the exact cache's rows, when it is one
};

template <int W>
struct LaneGroup {
    uint32_t *qt = nullptr; // queries [..][lane], the scale folded in (each form's own layout)
    float *ot = nullptr;    // sums [hd][lane]
    alignas(64) int pos[4 * W];
    alignas(64) float m[4 * W], l[4 * W];
    int firstLane = 0, vectors = 0, keys = 0;
};

// Whether every lane of vector u sees all of the chunk's kKeys keys from j0:
// then its softmax steps need no positions' masks (over a long past, all of a
// release's chunks but its last few).
template <int W>
bool seesWholeChunk(const LaneGroup<W> &g, int u, int j0, int n)
{
    if (n < kKeys)
        return false;
    for (int i = 0; i < W; ++i)
        if (g.pos[W * u + i] < j0 + kKeys - 1)
            return false;
    return true;
}

// A group's positions and running state at the start, and the keys its last
// row sees; lanes past the head's last one repeat it and are not written back.
// lane(i, r, h) is told each lane's row and query head. Its sums are cleared
// where they are run (a span in segments runs them elsewhere).
template <int W, typename Lane>
void startGroup(const LaneSpan &s, LaneGroup<W> &g, const Lane &lane)
{
    const int n = W * g.vectors;
    for (int i = 0; i < n; ++i) {
        const int li = std::min(g.firstLane + i, s.lanes - 1), r = li / s.group, h = li % s.group;
        g.pos[i] = s.past + r;
        g.m[i] = -3.0e38f;
        g.l[i] = 0.f;
        lane(i, r, h);
    }
    g.keys = g.pos[std::min(n, s.lanes - g.firstLane) - 1] + 1;
}

// A group's rows of ot[c][lane] / l[lane] into the attention's output.
template <int W>
void finishGroup(const LaneSpan &s, const LaneGroup<W> &g)
{
    const int n = W * g.vectors, real = std::min(n, s.lanes - g.firstLane);
    for (int i = 0; i < real; ++i) {
        const int li = g.firstLane + i, r = li / s.group, h = li % s.group;
        const float inv = 1.f / g.l[i];
        float *o = s.att + size_t(r) * s.qDim + size_t(h) * s.hd;
        for (int c = 0; c < s.hd; ++c)
            o[c] = g.ot[size_t(c) * n + i] * inv;
    }
}

// The fp32 forms' pieces: a chunk's keys, then its values, [kKeys][hd] widened
// (keyFloats each), and a group's queries [hd][lane] with the scale folded in.
inline size_t keyFloats(int hd) { return (size_t(kKeys) * hd + 15) / 16 * 16; }

template <int W>
void startFloatGroup(const LaneSpan &s, LaneGroup<W> &g, uint32_t *at)
{
    const int n = W * g.vectors;
    float *qt = reinterpret_cast<float *>(at);
    g.qt = at;
    g.ot = qt + size_t(n) * s.hd;
    startGroup(s, g, [&](int i, int r, int h) {
        const float *src = s.q + size_t(r) * s.qDim + size_t(h) * s.hd;
        for (int d = 0; d < s.hd; ++d)
            qt[size_t(d) * n + i] = src[d] * s.scale;
    });
}

// A chunk's rows past its n keys are zero, so keys a row may not see add exact zeros.
inline void zeroChunkTail(int hd, int n, float *kf, float *vf)
{
    if (n < kKeys) {
        std::fill(kf + size_t(n) * hd, kf + size_t(kKeys) * hd, 0.f);
        std::fill(vf + size_t(n) * hd, vf + size_t(kKeys) * hd, 0.f);
    }
}

// A chunk of n keys and values from j0 widened by the portable loop (an exact
// cache's fp32 rows copied).
inline void widenChunk(const LaneSpan &s, int j0, int n, float *kf, float *vf)
{
    if (s.kx) {
        std::copy(s.kx + size_t(j0) * s.hd, s.kx + size_t(j0 + n) * s.hd, kf);
        std::copy(s.vx + size_t(j0) * s.hd, s.vx + size_t(j0 + n) * s.hd, vf);
    } else {
        kernels::loadHalf(s.k + size_t(j0) * s.hd, kf, n * s.hd);
        kernels::loadHalf(s.v + size_t(j0) * s.hd, vf, n * s.hd);
    }
    zeroChunkTail(s.hd, n, kf, vf);
}

// The AVX2 forms take keys in segments of kSegment from position 0: a lane's
// running state starts afresh at each segment and the segments' states are
// merged at the end (the largest max, each segment's sums scaled to it, added
// in order). So a few rows over a long past can be shared out by segment as
// well as by lane (one task per key/value head left the others waiting on the
// slowest), and a lane's result still depends on its own position alone. The
// fp32, bf16 and int8 AVX-512 forms' tasks run about half as long: there the
// restarts and merges cost more than the balance gained, so they take all keys
// in one segment (Form::kSegment). Segments of 256 keys made the tasks of a
// release's rows over a long past (66 after 1,650) no better balanced on 8
// threads than 512 and paid twice the restarts, merges and task set-ups.
constexpr int kSegment = 512, kOneSegment = 1 << 30;
static_assert(kSegment % kKeys == 0);

template <typename Form>
int segmentsSeen(int keys)
{
    return (keys + Form::kSegment - 1) / Form::kSegment;
}

// A span's states for one segment, its groups' in turn: a group of n lanes
// holds its sums ot [hd][n] (the group's own, run in place), then m and l [n].
inline size_t segmentFloats(int hd, int spanLanes) { return size_t(hd + 2) * spanLanes; }

inline float *alignTo64(std::vector<float> &v, size_t n)
{
    v.resize(n + 16);
    return v.data() + (16 - (reinterpret_cast<uintptr_t>(v.data()) / sizeof(float)) % 16) % 16;
}

// out[c][lane] = sum over segments k of w[k][lane] * ot_k[c][lane], for a
// group of `vectors` vectors of 8 lanes. The span forms run on AVX2 and up.
__attribute__((target("avx2,fma"))) void weighSegments(const float *ot, size_t per, const float *w, float *out,
                                                       int hd, int segments, int vectors)
{
    constexpr int kRun = 64;
    const int n = 8 * vectors;
    for (int c = 0; c < hd; ++c) {
        const float *row = ot + size_t(c) * n;
        for (int v = 0; v < vectors; ++v) {
            __m256 o = _mm256_mul_ps(_mm256_load_ps(w + 8 * v), _mm256_load_ps(row + 8 * v));
            for (int k = 1; k < segments; ++k)
                o = _mm256_fmadd_ps(_mm256_load_ps(w + size_t(k) * kRun + 8 * v),
                                    _mm256_load_ps(row + size_t(k) * per + 8 * v), o);
            _mm256_store_ps(out + size_t(c) * kRun + 8 * v, o);
        }
    }
}

// A group's `segments` segments (its states at `at`, per floats apart) merged
// into the attention's output: a lane sees at most that many, and the ones
// past its own hold no keys (l 0, sums 0). A lane with one segment gets ot / l
// exactly as a group's finish gives it (a sum that starts at +0 never turns
// -0, so adding a zero term leaves it as it is).
template <int W>
void mergeGroup(const LaneSpan &s, const LaneGroup<W> &g, const float *at, size_t per, int segments)
{
    constexpr int kRun = 64;
    static_assert(4 * W <= kRun);
    const int hd = s.hd, n = W * g.vectors, real = std::min(n, s.lanes - g.firstLane);
    std::vector<float> &work = buffer(1, size_t(segments + hd) * kRun + 16);
    float *w = work.data() + (16 - (reinterpret_cast<uintptr_t>(work.data()) / sizeof(float)) % 16) % 16;
    float *out = w + size_t(segments) * kRun;
    alignas(64) float inv[kRun];
    for (int i = 0; i < n; ++i) {
        float top = -3.0e38f;
        for (int k = 0; k < segments; ++k) {
            const float *m = at + size_t(k) * per + size_t(hd) * n;
            if (m[n + i] > 0.f)
                top = std::max(top, m[i]);
        }
        float sum = 0.f;
        for (int k = 0; k < segments; ++k) {
            const float *m = at + size_t(k) * per + size_t(hd) * n;
            const float l = m[n + i], f = l > 0.f ? std::exp(m[i] - top) : 0.f;
            w[size_t(k) * kRun + i] = f;
            sum = k == 0 ? f * l : sum + f * l;
        }
        inv[i] = 1.f / sum;
    }
    weighSegments(at, per, w, out, hd, segments, n / 8);
    for (int i = 0; i < real; ++i) {
        const int li = g.firstLane + i, r = li / s.group, h = li % s.group;
        float *o = s.att + size_t(r) * s.qDim + size_t(h) * hd;
        for (int c = 0; c < hd; ++c)
            o[c] = out[size_t(c) * kRun + i] * inv[i];
    }
}

// Where a span's segments are tasks of their own: its states, and how many
// of its segments are still to run (the task that runs the last merges).
struct SharedSegments {
    float *states;
    std::atomic<int> *left;
};

// Forms whose segment tasks take a key/value head's queries coded once, by
// tasks of their own ahead of them (codeQueries, queryWords, startCoded), in
// place of each coding them all again.
template <typename Form>
constexpr bool codesShared()
{
    if constexpr (requires { Form::kCodesShared; })
        return Form::kCodesShared;
    else
        return false;
}

// A span's groups of `sizes` vectors from lane firstLane over key segments
// [segBegin, segEnd): each chunk of the keys the span's last row sees widened
// once (Form::widen), then run through every group whose rows see some of it
// (Form::run). A span that sees more than one segment keeps each segment's
// states (the worker's own, or `shared`'s when its segments are split among
// tasks) and merges them when all have run. codes: the span's queries coded
// already (a form whose tasks share them), its groups' in turn.
template <typename Form>
void attendSpan(const LaneSpan &s, int firstLane, const int *sizes, int count, int segBegin, int segEnd,
                const SharedSegments *shared, const uint32_t *codes = nullptr)
{
    constexpr int W = Form::kWidth;
    size_t words = Form::chunkWords(s.hd);
    for (int i = 0; i < count; ++i)
        words += Form::groupWords(s.hd, sizes[i]);
    thread_local std::vector<uint32_t> work;
    thread_local std::vector<LaneGroup<W>> groups;
    work.resize(words + 16);
    groups.resize(size_t(Form::kSpanGroups));
    // Every buffer on a 64-byte boundary (the sizes are multiples of 16 words).
    uint32_t *at = work.data() + (16 - (reinterpret_cast<uintptr_t>(work.data()) / sizeof(uint32_t)) % 16) % 16;
    int lane = firstLane;
    for (int i = 0; i < count; ++i) {
        LaneGroup<W> &g = groups[size_t(i)];
        g.vectors = sizes[i];
        g.firstLane = lane;
        if constexpr (codesShared<Form>())
            if (codes) {
                Form::startCoded(s, g, at, codes);
                codes += Form::queryWords(s.hd, sizes[i]);
            } else {
                Form::start(s, g, at);
            }
        else
            Form::start(s, g, at);
        at += Form::groupWords(s.hd, sizes[i]);
        lane += W * sizes[i];
    }
    const int keys = groups[size_t(count - 1)].keys, segments = segmentsSeen<Form>(keys);
    if (!shared && segments == 1) {
        for (int i = 0; i < count; ++i)
            std::fill(groups[size_t(i)].ot, groups[size_t(i)].ot + size_t(s.hd) * W * groups[size_t(i)].vectors, 0.f);
        for (int j0 = 0; j0 < keys; j0 += kKeys) {
            const int n = std::min(kKeys, keys - j0);
            Form::widen(s, j0, n, at);
            for (int i = 0; i < count; ++i)
                if (groups[size_t(i)].keys > j0)
                    Form::run(groups[size_t(i)], s.hd, at, j0, n);
        }
        for (int i = 0; i < count; ++i)
            finishGroup(s, groups[size_t(i)]);
        return;
    }
    const size_t per = segmentFloats(s.hd, lane - firstLane);
    thread_local std::vector<float> own;
    float *states = shared ? shared->states : alignTo64(own, per * size_t(segments));
    for (int seg = segBegin; seg < segEnd; ++seg) {
        for (int i = 0; i < count; ++i) {
            LaneGroup<W> &g = groups[size_t(i)];
            const int n = W * g.vectors;
            g.ot = states + size_t(seg) * per + size_t(s.hd + 2) * (g.firstLane - firstLane);
            std::fill(g.m, g.m + n, -3.0e38f);
            std::fill(g.l, g.l + n, 0.f);
            std::fill(g.ot, g.ot + size_t(s.hd) * n, 0.f);
        }
        const int end = std::min(keys, (seg + 1) * Form::kSegment);
        for (int j0 = seg * Form::kSegment; j0 < end; j0 += kKeys) {
            const int n = std::min(kKeys, end - j0);
            Form::widen(s, j0, n, at);
            for (int i = 0; i < count; ++i)
                if (groups[size_t(i)].keys > j0)
                    Form::run(groups[size_t(i)], s.hd, at, j0, n);
        }
        for (int i = 0; i < count; ++i) {
            const LaneGroup<W> &g = groups[size_t(i)];
            const int n = W * g.vectors;
            std::copy(g.m, g.m + n, g.ot + size_t(s.hd) * n);
            std::copy(g.l, g.l + n, g.ot + size_t(s.hd + 1) * n);
        }
    }
    if (shared && shared->left->fetch_sub(segEnd - segBegin, std::memory_order_acq_rel) != segEnd - segBegin)
        return; // another task runs this span's last segments
    for (int i = 0; i < count; ++i) {
        const LaneGroup<W> &g = groups[size_t(i)];
        mergeGroup(s, g, states + size_t(s.hd + 2) * (g.firstLane - firstLane), per, segments);
    }
}

// A key/value head's groups in spans of at most maxGroups drawn by their work
// (spanCost(g0, g1), the widening of the keys the span's last row sees
// included): each span grown from its first group while it costs at most half
// a thread's share of the loop, so every thread takes two tasks or more, the
// costliest first, and the later rows' spans are the narrower. Taken where
// they are more than the even spans given and make a loop no longer than
// those do: its tasks (each span's, once per key/value head), costliest
// first, to the thread free first, as the pool hands them out, plus a quarter
// of the largest (a thread late to its CPU holds the loop about that long).
// Returns each span's first group and groupCount at the end. (Spans of a
// third or a quarter of a share, or scored with more weight on the largest
// task, were no faster on 8 threads; fewer spans than the even ones, as this
// drew for 470 rows, were slower.)
template <typename Cost>
std::vector<int> spansByWork(int threads, int nkv, int groupCount, int maxGroups, const std::vector<int> &even,
                             const Cost &spanCost)
{
    std::vector<int64_t> costs, free;
    auto score = [&](const std::vector<int> &first) {
        costs.clear();
        for (size_t sp = 0; sp + 1 < first.size(); ++sp)
            costs.push_back(spanCost(first[sp], first[sp + 1]) + 1); // and about one for the task's own start
        std::sort(costs.begin(), costs.end(), std::greater<>());
        free.assign(static_cast<size_t>(threads), 0);
        for (const int64_t c : costs)
            for (int kv = 0; kv < nkv; ++kv) {
                std::pop_heap(free.begin(), free.end(), std::greater<>());
                free.back() += c;
                std::push_heap(free.begin(), free.end(), std::greater<>());
            }
        return *std::max_element(free.begin(), free.end()) + costs.front() / 4;
    };
    const int64_t most = (int64_t(nkv) * spanCost(0, groupCount) + threads - 1) / threads / 2;
    std::vector<int> first{0};
    for (int g0 = 0; g0 < groupCount;) {
        int g1 = g0 + 1;
        while (g1 < groupCount && g1 - g0 < maxGroups && spanCost(g0, g1 + 1) <= most)
            ++g1;
        first.push_back(g1);
        g0 = g1;
    }
    return first.size() > even.size() && score(first) <= score(even) ? first : even;
}

// A span form over every key/value head: each head's vectors in groups of at
// most 4 (as even as they come), the groups in spans of at most
// Form::kSpanGroups, and where a few rows see a long past, a span's key
// segments in runs of tasks of their own: as many spans and tasks as keep the
// workers evenly busy without widening the cache or coding the queries more
// often than that needs.
template <typename Form>
void causalAttentionSpans(compute::ThreadPool &pool, const CausalAttentionShape &s, const float *q, const uint16_t *kCache,
                          const uint16_t *vCache, float *att, const ExactCache &exact = {})
{
    const int T = s.T, hd = s.headDim, nh = s.heads, nkv = s.kvHeads, group = nh / nkv, qDim = nh * hd;
    constexpr int W = Form::kWidth;
    const int lanes = T * group, vectors = (lanes + W - 1) / W, groupCount = (vectors + 3) / 4;
    std::vector<int> sizes(static_cast<size_t>(groupCount));
    for (int i = 0; i < groupCount; ++i)
        sizes[size_t(i)] = vectors / groupCount + (i < vectors % groupCount ? 1 : 0);
    std::vector<int> firstLane(static_cast<size_t>(groupCount) + 1, 0), groupKeys(static_cast<size_t>(groupCount));
    for (int i = 0; i < groupCount; ++i) {
        firstLane[size_t(i) + 1] = firstLane[size_t(i)] + W * sizes[size_t(i)];
        groupKeys[size_t(i)] = s.past + (std::min(firstLane[size_t(i) + 1], lanes) - 1) / group + 1;
    }
    // A task's cost: per chunk, the vectors of its groups that see it and
    // about one vector's worth for widening it; and about one a vector for
    // coding its queries.
    auto segmentCost = [&](int g0, int g1, int seg) {
        const int j0 = seg * Form::kSegment, j1 = std::min((seg + 1) * Form::kSegment, groupKeys[size_t(g1 - 1)]);
        int64_t cost = (j1 - j0 + kKeys - 1) / kKeys;
        for (int i = g0; i < g1; ++i) {
            const int end = std::min(j1, groupKeys[size_t(i)]);
            if (end > j0)
                cost += int64_t(sizes[size_t(i)]) * ((end - j0 + kKeys - 1) / kKeys);
        }
        return cost;
    };
    auto startCost = [&](int g0, int g1) { return int64_t(W / 8) * (firstLane[size_t(g1)] - firstLane[size_t(g0)]) / W; };
    // Groups per span: the fewest rounds of tasks over the workers, a round
    // costing its largest span's vectors plus about one vector's worth for
    // widening a chunk (the sizes run largest first).
    const int threads = pool.size();
    int perSpan = 1, largestSpan = 0;
    int64_t bestRounds = INT64_MAX;
    for (int g = 1; g <= std::min(Form::kSpanGroups, groupCount); ++g) {
        largestSpan += sizes[size_t(g - 1)];
        const int spanCount = (groupCount + g - 1) / g;
        const int64_t cost = (int64_t(nkv) * spanCount + threads - 1) / threads * (largestSpan + 1);
        if (cost <= bestRounds) {
            bestRounds = cost;
            perSpan = g;
        }
    }
    std::vector<int> spanFirst; // a span's first group, and groupCount at the end
    for (int g0 = 0; g0 < groupCount; g0 += perSpan)
        spanFirst.push_back(g0);
    spanFirst.push_back(groupCount);
    // A prompt's later rows see more keys than its first ones: spans as even
    // in work as they are in groups leave a few costly tasks, and the loop
    // waits on the last of them. There the spans are drawn by work instead.
    // The same shape comes once a layer: drawn once for all of them. A chunk's
    // widening costs about the same whatever the form's width: where a vector
    // is 8 lanes it weighs two vectors here (so the AVX2 forms keep their even
    // spans, which on 8 threads were the faster there).
    if (threads > 1 && s.past < T && groupCount > 1) {
        struct Drawn {
            int T = -1, past = -1, group = 0, nkv = 0, threads = 0;
            std::vector<int> spanFirst;
        };
        thread_local Drawn drawn;
        if (drawn.T != T || drawn.past != s.past || drawn.group != group || drawn.nkv != nkv
            || drawn.threads != threads) {
            drawn = {T, s.past, group, nkv, threads,
                     spansByWork(threads, nkv, groupCount, Form::kSpanGroups, spanFirst, [&](int g0, int g1) {
                         const int keys = groupKeys[size_t(g1 - 1)];
                         int64_t cost = startCost(g0, g1) + int64_t(16 / W - 1) * ((keys + kKeys - 1) / kKeys);
                         for (int seg = 0; seg < segmentsSeen<Form>(keys); ++seg)
                             cost += segmentCost(g0, g1, seg);
                         return cost;
                     })};
        }
        spanFirst = drawn.spanFirst;
    }
    const int spans = int(spanFirst.size()) - 1;
    std::vector<int> spanOf(static_cast<size_t>(groupCount));
    for (int sp = 0; sp < spans; ++sp)
        for (int g = spanFirst[size_t(sp)]; g < spanFirst[size_t(sp) + 1]; ++g)
            spanOf[size_t(g)] = sp;
    // Segments per task: the least of the work per thread plus the largest
    // task (a thread late to its CPU, or the last task taken, holds the loop
    // about that long). Segments split among tasks keep their states for the
    // span's merge, so only where those are few.
    const int segmentsMost = segmentsSeen<Form>(s.past + T);
    const size_t headFloats = segmentFloats(hd, firstLane[size_t(groupCount)]) * size_t(segmentsMost);
    const bool mayShare = threads > 1 && size_t(nkv) * headFloats <= (size_t(1) << 22);
    int perTask = segmentsMost;
    int64_t bestCost = INT64_MAX;
    for (int r = segmentsMost; r >= (mayShare ? 1 : segmentsMost); --r) {
        int64_t total = 0, largest = 0;
        for (int sp = 0; sp < spans; ++sp) {
            const int g0 = spanFirst[size_t(sp)], g1 = spanFirst[size_t(sp) + 1];
            const int segs = segmentsSeen<Form>(groupKeys[size_t(g1 - 1)]);
            // Split segments take their queries coded once where the form shares them.
            const int64_t start = codesShared<Form>() && segs > r ? 0 : startCost(g0, g1);
            if (start == 0)
                total += startCost(g0, g1);
            for (int seg0 = 0; seg0 < segs; seg0 += r) {
                int64_t task = start;
                for (int seg = seg0; seg < std::min(segs, seg0 + r); ++seg)
                    task += segmentCost(g0, g1, seg);
                largest = std::max(largest, task);
                total += task;
            }
        }
        const int64_t cost = (int64_t(nkv) * total + threads - 1) / threads + largest;
        if (cost < bestCost) {
            bestCost = cost;
            perTask = r;
        }
    }
    struct Task {
        int64_t cost;
        int span, kv, segBegin, segEnd;
    };
    std::vector<Task> tasks;
    std::vector<size_t> spanAt(static_cast<size_t>(spans) + 1, 0); // a span's states within its head's
    std::vector<int> spanSegments(static_cast<size_t>(spans));
    bool share = false;
    for (int sp = 0; sp < spans; ++sp) {
        const int g0 = spanFirst[size_t(sp)], g1 = spanFirst[size_t(sp) + 1];
        const int segs = segmentsSeen<Form>(groupKeys[size_t(g1 - 1)]);
        spanSegments[size_t(sp)] = segs;
        share |= segs > perTask;
        spanAt[size_t(sp) + 1] =
            spanAt[size_t(sp)] + segmentFloats(hd, firstLane[size_t(g1)] - firstLane[size_t(g0)]) * size_t(segs);
        for (int kv = 0; kv < nkv; ++kv)
            for (int seg0 = 0; seg0 < segs; seg0 += perTask) {
                const int seg1 = std::min(segs, seg0 + perTask);
                int64_t c = codesShared<Form>() && segs > perTask ? 0 : startCost(g0, g1);
                for (int seg = seg0; seg < seg1; ++seg)
                    c += segmentCost(g0, g1, seg);
                tasks.push_back({c, sp, kv, seg0, seg1});
            }
    }
    // The costliest first.
    std::stable_sort(tasks.begin(), tasks.end(), [](const Task &a, const Task &b) { return a.cost > b.cost; });
    // The caller's: the workers reach them through these pointers.
    thread_local std::vector<float> states;
    float *const statesBase = share ? alignTo64(states, size_t(nkv) * spanAt[size_t(spans)]) : nullptr;
    std::vector<std::atomic<int>> left(share ? size_t(nkv) * spans : 0);
    for (size_t i = 0; i < left.size(); ++i)
        left[i].store(spanSegments[i % size_t(spans)], std::memory_order_relaxed);
    // Queries coded once a group by the loop's first items, for the split
    // spans' tasks after them (items are handed out in order, so a task waits
    // only on items already running), counted per key/value head and span.
    const bool precode = codesShared<Form>() && share;
    std::vector<size_t> codeAt(static_cast<size_t>(groupCount) + 1, 0);
    if constexpr (codesShared<Form>())
        for (int i = 0; i < groupCount; ++i)
            codeAt[size_t(i) + 1] = codeAt[size_t(i)] + Form::queryWords(hd, sizes[size_t(i)]);
    thread_local std::vector<uint32_t> codeWords;
    uint32_t *codesBase = nullptr;
    if (precode) {
        codeWords.resize(size_t(nkv) * codeAt[size_t(groupCount)] + 16);
        codesBase = codeWords.data() + (16 - (reinterpret_cast<uintptr_t>(codeWords.data()) / sizeof(uint32_t)) % 16) % 16;
    }
    std::vector<std::atomic<int>> coded(precode ? size_t(nkv) * spans : 0);
    for (auto &c : coded)
        c.store(0, std::memory_order_relaxed);
    const int64_t codeItems = precode ? int64_t(nkv) * groupCount : 0;
    auto headSpan = [&](int kv) {
        const size_t head = size_t(kv) * s.capacity * hd;
        return LaneSpan{q + size_t(kv) * group * hd,
                        kCache + head,
                        vCache + head,
                        att + size_t(kv) * group * hd,
                        qDim,
                        hd,
                        group,
                        s.past,
                        lanes,
                        s.scale,
                        exact.k ? exact.k + head : nullptr,
                        exact.v ? exact.v + head : nullptr};
    };
    pool.parallelFor(codeItems + int64_t(tasks.size()), [&](int64_t item) {
        if constexpr (codesShared<Form>())
            if (item < codeItems) {
                const int kv = int(item / groupCount), gi = int(item % groupCount);
                LaneGroup<W> g;
                g.vectors = sizes[size_t(gi)];
                g.firstLane = firstLane[size_t(gi)];
                Form::codeQueries(headSpan(kv), g, codesBase + size_t(kv) * codeAt[size_t(groupCount)] + codeAt[size_t(gi)]);
                coded[size_t(kv) * spans + size_t(spanOf[size_t(gi)])].fetch_add(1, std::memory_order_release);
                return;
            }
        const int64_t i = item - codeItems;
        const Task &t = tasks[size_t(i)];
        const int g0 = spanFirst[size_t(t.span)], g1 = spanFirst[size_t(t.span) + 1];
        const LaneSpan span = headSpan(t.kv);
        const bool split = spanSegments[size_t(t.span)] > perTask;
        const uint32_t *codes = nullptr;
        if (precode) {
            const std::atomic<int> &ready = coded[size_t(t.kv) * spans + size_t(t.span)];
            for (int spins = 0; ready.load(std::memory_order_acquire) < g1 - g0; ++spins)
                compute::ThreadPool::relax(spins);
            codes = codesBase + size_t(t.kv) * codeAt[size_t(groupCount)] + codeAt[size_t(g0)];
        }
        const SharedSegments held{split ? statesBase + size_t(t.kv) * spanAt[size_t(spans)] + spanAt[size_t(t.span)]
                                        : nullptr,
                                  split ? &left[size_t(t.kv) * spans + size_t(t.span)] : nullptr};
        attendSpan<Form>(span, firstLane[size_t(g0)], sizes.data() + g0, g1 - g0, t.segBegin, t.segEnd,
                         split ? &held : nullptr, codes);
    });
}

// The span form on AVX-512 in fp32: groups of V vectors of 16 lanes, tiles of
// 16 / V keys or value columns, so every group keeps 16 sums in registers. One
// chunk of n keys from j0 (kf and vf [kKeys][hd] widened) into a group; st is
// the worker's scores.
template <int V, int NK>
__attribute__((target("avx512f,avx512dq,f16c"))) void chunkGroupAvx512(LaneGroup<16> &g, int hd, const float *kf,
                                                                      const float *vf, float *st, int j0, int n)
{
    constexpr int lanes = 16 * V;
    static_assert(kKeys % NK == 0 && NK * V <= 16);
    const float *qt = reinterpret_cast<const float *>(g.qt);
    float *ot = g.ot;
    __m512i vpos[V];
    __m512 m[V], l[V];
    for (int u = 0; u < V; ++u) {
        vpos[u] = _mm512_load_si512(g.pos + 16 * u);
        m[u] = _mm512_load_ps(g.m + 16 * u);
        l[u] = _mm512_load_ps(g.l + 16 * u);
    }
    // Scores st[key][lane], NK keys at a time.
    for (int j = 0; j < kKeys; j += NK) {
        __m512 acc[NK][V];
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                acc[a][u] = _mm512_setzero_ps();
        const float *k0 = kf + size_t(j) * hd;
        for (int d = 0; d < hd; ++d) {
            __m512 qv[V];
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                qv[u] = _mm512_load_ps(qt + size_t(d) * lanes + 16 * u);
            _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a) {
                const __m512 kb = _mm512_set1_ps(k0[size_t(a) * hd + d]);
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = _mm512_fmadd_ps(kb, qv[u], acc[a][u]);
            }
        }
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                _mm512_store_ps(st + size_t(j + a) * lanes + 16 * u, acc[a][u]);
    }
    // Running softmax: the chunk's weights under the new max, the old sums rescaled.
    __m512 alpha[V];
    __mmask16 moved = 0; // lanes whose max rose: their sums so far are rescaled
    for (int u = 0; u < V; ++u) {
        alpha[u] = raiseMax(st, lanes, u, j0, n, vpos[u], m[u], moved);
        __m512 sum = _mm512_mul_ps(l[u], alpha[u]), top = _mm512_setzero_ps();
        chunkWeights<false>(st, lanes, u, j0, n, vpos[u], m[u], nullptr, sum, top);
        l[u] = sum;
    }
    // ot[c][lane] = ot * alpha + sum_j v[j][c] * p[j][lane], NK columns at a time.
    for (int c = 0; c < hd; c += NK) {
        __m512 acc[NK][V];
        // (Times one is exact, so lanes whose max held keep their sums as they are.)
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                const __m512 o = _mm512_load_ps(ot + size_t(c + a) * lanes + 16 * u);
                acc[a][u] = moved ? _mm512_mul_ps(o, alpha[u]) : o;
            }
        for (int j = 0; j < kKeys; ++j) {
            __m512 pv[V];
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                pv[u] = _mm512_load_ps(st + size_t(j) * lanes + 16 * u);
            const float *vr = vf + size_t(j) * hd + c;
            _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a) {
                const __m512 vb = _mm512_set1_ps(vr[a]);
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = _mm512_fmadd_ps(vb, pv[u], acc[a][u]);
            }
        }
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                _mm512_store_ps(ot + size_t(c + a) * lanes + 16 * u, acc[a][u]);
    }
    for (int u = 0; u < V; ++u) {
        _mm512_store_ps(g.m + 16 * u, m[u]);
        _mm512_store_ps(g.l + 16 * u, l[u]);
    }
}

// The fp32 AVX-512 span form's pieces: a group's queries [hd][lane] and sums
// [hd][lane]; a chunk's keys and values [kKeys][hd] widened and the scores
// [kKeys][64].
struct SpanAvx512 {
    static constexpr int kWidth = 16, kSpanGroups = 4, kSegment = kOneSegment; // a span's state stays in L2
    static size_t groupWords(int hd, int vectors) { return size_t(16) * vectors * 2 * hd; }
    static size_t chunkWords(int hd) { return 2 * keyFloats(hd) + size_t(kKeys) * kLanes; }
    static void start(const LaneSpan &s, LaneGroup<16> &g, uint32_t *at) { startFloatGroup(s, g, at); }
    __attribute__((target("avx512f,avx512dq,f16c"))) static void widen(const LaneSpan &s, int j0, int n, uint32_t *at)
    {
        const int hd = s.hd;
        float *kf = reinterpret_cast<float *>(at), *vf = kf + keyFloats(hd);
        // The chunk's rows are contiguous in the cache: widen them in one run.
        if (hd % 16 == 0 && !s.kx) {
            const uint16_t *ks = s.k + size_t(j0) * hd, *vs = s.v + size_t(j0) * hd;
            for (size_t e = 0; e < size_t(n) * hd; e += 16) {
                _mm512_store_ps(kf + e, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(ks + e))));
                _mm512_store_ps(vf + e, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(vs + e))));
            }
            zeroChunkTail(hd, n, kf, vf);
        } else {
            widenChunk(s, j0, n, kf, vf);
        }
    }
    static void run(LaneGroup<16> &g, int hd, uint32_t *at, int j0, int n)
    {
        const float *kf = reinterpret_cast<const float *>(at), *vf = kf + keyFloats(hd);
        float *st = reinterpret_cast<float *>(at) + 2 * keyFloats(hd);
        // The widest tile the head's dimension divides.
        switch (g.vectors) {
        case 4: chunkGroupAvx512<4, 4>(g, hd, kf, vf, st, j0, n); break;
        case 3: chunkGroupAvx512<3, 4>(g, hd, kf, vf, st, j0, n); break;
        case 2:
            hd % 8 == 0 ? chunkGroupAvx512<2, 8>(g, hd, kf, vf, st, j0, n) : chunkGroupAvx512<2, 4>(g, hd, kf, vf, st, j0, n);
            break;
        default:
            // (Eight sums: with sixteen the broadcasts of sixteen keys outran the products.)
            hd % 8 == 0 ? chunkGroupAvx512<1, 8>(g, hd, kf, vf, st, j0, n) : chunkGroupAvx512<1, 4>(g, hd, kf, vf, st, j0, n);
            break;
        }
    }
};

#define QWEN3_ATT_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,f16c")))

// The lane form with bf16 products, where the encoder's products are bf16 too:
// queries, keys, values and the softmax weights are rounded to bf16 (nearest
// even) and each product of a pair sums in fp32; the softmax itself stays fp32.
// Half the instructions of the fp32 form for the two products. The same road
// otherwise (keys in chunks of kKeys from position 0, pairs of keys at even
// positions, keys a row may not see adding exact zeros), so a row's result
// does not depend on the rows sharing its pass or on how the prompt was split.
// hd must be a multiple of 32, at most 1024. One chunk of n keys from j0
// (widened: keys kb [kKeys][hd / 2] as pairs of dimensions, values vt
// [kKeys / 2][hd] as pairs of keys) into a group of V vectors; st and pt are
// the worker's scores and weights.
template <int V, int NK>
QWEN3_ATT_BF16 void chunkGroupBf16(LaneGroup<16> &g, int hd, const uint32_t *kb, const uint32_t *vt, float *st,
                                   uint32_t *pt, int j0, int n)
{
    constexpr int lanes = 16 * V;
    static_assert(kKeys % NK == 0 && NK * V <= 16);
    const int hp = hd / 2;
    const uint32_t *qt = g.qt;
    float *ot = g.ot;
    // Scores st[key][lane], NK keys at a time.
    for (int j = 0; j < kKeys; j += NK) {
        __m512 acc[NK][V];
        _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                acc[a][u] = _mm512_setzero_ps();
        const uint32_t *k0 = kb + size_t(j) * hp;
        for (int d2 = 0; d2 < hp; ++d2) {
            __m512bh qv[V];
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                qv[u] = (__m512bh)_mm512_load_si512(qt + size_t(d2) * lanes + 16 * u);
            _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a) {
                const __m512bh kp = (__m512bh)_mm512_set1_epi32(int(k0[size_t(a) * hp + d2]));
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = _mm512_dpbf16_ps(acc[a][u], qv[u], kp);
            }
        }
        _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                _mm512_store_ps(st + size_t(j + a) * lanes + 16 * u, acc[a][u]);
    }
    // Running softmax in fp32: the chunk's weights under the new max, the
    // old sums rescaled; the weights then go to bf16 pairs of keys.
    __m512 alpha[V];
    __mmask16 moved = 0; // lanes whose max rose: their sums so far are rescaled
    for (int u = 0; u < V; ++u) {
        const __m512i vpos = _mm512_load_si512(g.pos + 16 * u);
        __m512 m = _mm512_load_ps(g.m + 16 * u);
        alpha[u] = raiseMax(st, lanes, u, j0, n, vpos, m, moved);
        _mm512_store_ps(g.m + 16 * u, m);
        __m512 sum = _mm512_mul_ps(_mm512_load_ps(g.l + 16 * u), alpha[u]);
        for (int j = 0; j < kKeys; j += 2) {
            __m512 e[2];
            for (int h = 0; h < 2; ++h) {
                const float *sp = st + size_t(j + h) * lanes + 16 * u;
                const __mmask16 seen = j + h < n ? _mm512_cmple_epi32_mask(_mm512_set1_epi32(j0 + j + h), vpos) : 0;
                e[h] = _mm512_maskz_mov_ps(seen, avx512::expNegative(_mm512_sub_ps(_mm512_load_ps(sp), m)));
                sum = _mm512_add_ps(sum, e[h]);
            }
            _mm512_store_si512(pt + size_t(j / 2) * lanes + 16 * u, avx512::bf16Pairs(e[0], e[1]));
        }
        _mm512_store_ps(g.l + 16 * u, sum);
    }
    // ot[c][lane] = ot * alpha + sum_j v[j][c] * p[j][lane], NK columns at a time.
    for (int c = 0; c < hd; c += NK) {
        __m512 acc[NK][V];
        // (Times one is exact, so lanes whose max held keep their sums as they are.)
        _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                const __m512 o = _mm512_load_ps(ot + size_t(c + a) * lanes + 16 * u);
                acc[a][u] = moved ? _mm512_mul_ps(o, alpha[u]) : o;
            }
        for (int j2 = 0; j2 < kKeys / 2; ++j2) {
            __m512bh pv[V];
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                pv[u] = (__m512bh)_mm512_load_si512(pt + size_t(j2) * lanes + 16 * u);
            const uint32_t *vr = vt + size_t(j2) * hd + c;
            _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a) {
                const __m512bh vp = (__m512bh)_mm512_set1_epi32(int(vr[a]));
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = _mm512_dpbf16_ps(acc[a][u], pv[u], vp);
            }
        }
        _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                _mm512_store_ps(ot + size_t(c + a) * lanes + 16 * u, acc[a][u]);
    }
}

// The bf16 span form's pieces: a group's queries as pairs [hd / 2][lane] and
// sums [hd][lane]; a chunk's keys [kKeys][hd / 2] as pairs of dimensions and
// values [kKeys / 2][hd] as pairs of keys, the scores [kKeys][64] and weights
// [kKeys / 2][64].
struct SpanBf16 {
    static constexpr int kWidth = 16, kSpanGroups = 4, kSegment = kOneSegment; // a span's state stays in L2
    static size_t groupWords(int hd, int vectors) { return size_t(16) * vectors * (hd / 2 + hd); }
    static size_t chunkWords(int hd)
    {
        return size_t(kKeys) * hd / 2 + size_t(kKeys / 2) * hd + size_t(kKeys) * kLanes + size_t(kKeys / 2) * kLanes;
    }
    static void start(const LaneSpan &s, LaneGroup<16> &g, uint32_t *at)
    {
        g.qt = at;
        g.ot = reinterpret_cast<float *>(at + size_t(16) * g.vectors * (s.hd / 2));
        startGroup(s, g, [&](int i, int r, int h) { queryPairs(s, g, i, r, h); });
    }
    QWEN3_ATT_BF16 static void queryPairs(const LaneSpan &s, LaneGroup<16> &g, int i, int r, int h)
    {
        const int n = 16 * g.vectors;
        alignas(64) uint32_t row[512];
        const __m512 sc = _mm512_set1_ps(s.scale);
        const float *src = s.q + size_t(r) * s.qDim + size_t(h) * s.hd;
        for (int d = 0; d < s.hd; d += 32)
            _mm512_store_si512(row + d / 2, (__m512i)_mm512_cvtne2ps_pbh(_mm512_mul_ps(_mm512_loadu_ps(src + d + 16), sc),
                                                                         _mm512_mul_ps(_mm512_loadu_ps(src + d), sc)));
        for (int d2 = 0; d2 < s.hd / 2; ++d2)
            g.qt[size_t(d2) * n + i] = row[d2];
    }
    // The chunk's rows are contiguous in the cache: widened and rounded in one run.
    QWEN3_ATT_BF16 static void widen(const LaneSpan &s, int j0, int n, uint32_t *at)
    {
        const int hd = s.hd, hp = hd / 2;
        uint32_t *kb = at, *vt = kb + size_t(kKeys) * hp;
        const uint16_t *ks = s.k + size_t(j0) * hd, *vs = s.v + size_t(j0) * hd;
        for (size_t e = 0; e < size_t(n) * hd; e += 32) {
            const __m512 lo = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(ks + e)));
            const __m512 hi = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(ks + e + 16)));
            _mm512_store_si512(kb + e / 2, (__m512i)_mm512_cvtne2ps_pbh(hi, lo));
        }
        std::fill(kb + size_t(n) * hp, kb + size_t(kKeys) * hp, 0u);
        for (int j = 0; j < kKeys; j += 2)
            for (int c = 0; c < hd; c += 16) {
                const __m512 a = j < n ? _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(vs + size_t(j) * hd + c)))
                                       : _mm512_setzero_ps();
                const __m512 b = j + 1 < n ? _mm512_cvtph_ps(_mm256_loadu_si256(
                                                 reinterpret_cast<const __m256i *>(vs + size_t(j + 1) * hd + c)))
                                           : _mm512_setzero_ps();
                _mm512_store_si512(vt + size_t(j / 2) * hd + c, avx512::bf16Pairs(a, b));
            }
    }
    static void run(LaneGroup<16> &g, int hd, uint32_t *at, int j0, int n)
    {
        const uint32_t *kb = at, *vt = kb + size_t(kKeys) * hd / 2;
        float *st = reinterpret_cast<float *>(at + size_t(kKeys) * hd / 2 + size_t(kKeys / 2) * hd);
        uint32_t *pt = reinterpret_cast<uint32_t *>(st + size_t(kKeys) * kLanes);
        switch (g.vectors) {
        case 4: chunkGroupBf16<4, 4>(g, hd, kb, vt, st, pt, j0, n); break;
        case 3: chunkGroupBf16<3, 4>(g, hd, kb, vt, st, pt, j0, n); break;
        case 2: chunkGroupBf16<2, 8>(g, hd, kb, vt, st, pt, j0, n); break;
        default: chunkGroupBf16<1, 16>(g, hd, kb, vt, st, pt, j0, n); break;
        }
    }
};
#undef QWEN3_ATT_BF16

#define QWEN3_ATT_BW __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,f16c")))

// The integer lane forms' shared steps after a chunk's scores st[key][lane]
// (the int8 form's, with VNNI, and the 16-bit form's, without): the running
// softmax in fp32, then the weights times the value rows' scales vs[j] to
// unsigned codes of at most Most under each lane's largest over the chunk,
// Pack keys a word (pt [kKeys / Pack][lane]). alpha is the factor a lane's
// sums so far take, moved the lanes whose max rose, back a code's weight.
template <int V, int Pack, int Most>
QWEN3_ATT_BW __attribute__((always_inline)) inline void weightCodes(LaneGroup<16> &g, const float *vs, float *st,
                                                                    uint32_t *pt, int j0, int n, __m512 *alpha,
                                                                    __m512 *back, __mmask16 &moved)
{
    constexpr int lanes = 16 * V, bits = 32 / Pack;
    static_assert(kKeys % Pack == 0 && (Pack == 4 || Pack == 2));
    for (int u = 0; u < V; ++u) {
        const __m512i vpos = _mm512_load_si512(g.pos + 16 * u);
        __m512 m = _mm512_load_ps(g.m + 16 * u);
        const bool whole = seesWholeChunk(g, u, j0, n);
        alpha[u] = whole ? raiseMax<false>(st, lanes, u, j0, n, vpos, m, moved)
                         : raiseMax(st, lanes, u, j0, n, vpos, m, moved);
        _mm512_store_ps(g.m + 16 * u, m);
        __m512 sum = _mm512_mul_ps(_mm512_load_ps(g.l + 16 * u), alpha[u]);
        __m512 top = _mm512_setzero_ps();
        if (whole)
            chunkWeights<true, false>(st, lanes, u, j0, n, vpos, m, vs, sum, top);
        else
            chunkWeights<true>(st, lanes, u, j0, n, vpos, m, vs, sum, top);
        _mm512_store_ps(g.l + 16 * u, sum);
        const __mmask16 some = _mm512_cmp_ps_mask(top, _mm512_setzero_ps(), _CMP_GT_OQ);
        const __m512 to = _mm512_maskz_div_ps(some, _mm512_set1_ps(float(Most)), top);
        back[u] = _mm512_mul_ps(top, _mm512_set1_ps(1.f / float(Most)));
        const __m512i most = _mm512_set1_epi32(Most);
        for (int jw = 0; jw < kKeys / Pack; ++jw) {
            __m512i word = _mm512_setzero_si512();
            _Pragma("GCC unroll 4") for (int b = 0; b < Pack; ++b) {
                const __m512 w = _mm512_load_ps(st + size_t(Pack * jw + b) * lanes + 16 * u);
                const __m512i c = _mm512_min_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(w, to)), most);
                word = _mm512_or_si512(word, _mm512_slli_epi32(c, bits * b));
            }
            _mm512_store_si512(pt + size_t(jw) * lanes + 16 * u, word);
        }
    }
}

// ot[c][lane] = ot * alpha + back * sum_j v[j][c] * p[j][lane], NK columns at
// a time, from the value codes vw [kKeys / Pack][hd] and the weight codes pt,
// Pack keys a word; dot(sum, weights, values) adds a word's products to a sum.
template <int V, int NK, int Pack, typename Dot>
QWEN3_ATT_BW __attribute__((always_inline)) inline void weighValues(LaneGroup<16> &g, int hd, const uint32_t *vw,
                                                                    const uint32_t *pt, const __m512 *alpha,
                                                                    const __m512 *back, __mmask16 moved, const Dot &dot)
{
    constexpr int lanes = 16 * V;
    float *ot = g.ot;
    for (int c = 0; c < hd; c += NK) {
        __m512i acc[NK][V];
        _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                acc[a][u] = _mm512_setzero_si512();
        _Pragma("GCC unroll 2") for (int jw = 0; jw < kKeys / Pack; ++jw) {
            __m512i pv[V];
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                pv[u] = _mm512_load_si512(pt + size_t(jw) * lanes + 16 * u);
            _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a) {
                const __m512i vb = _mm512_set1_epi32(int(vw[size_t(jw) * hd + c + a]));
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = dot(acc[a][u], pv[u], vb);
            }
        }
        _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                float *op = ot + size_t(c + a) * lanes + 16 * u;
                const __m512 o = _mm512_load_ps(op);
                _mm512_store_ps(op, _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[a][u]), back[u],
                                                    moved ? _mm512_mul_ps(o, alpha[u]) : o));
            }
    }
}

// 14-bit codes for the 16-bit integer forms: 32 products of two of them (a
// group's dimensions, a chunk's keys) stay within an int32, and vpmaddwd's
// one overflowing pair (both -32768) cannot occur.
constexpr int kWordCode = 8191;

#define QWEN3_ATT_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,f16c")))

constexpr int kInt8Group = 32; // dimensions of a query's or key's code group

// The lane form on int8 products, where the text products are the VNNI
// integer forms and the CPU has no BF16: a lane's query and each key are
// rounded to int8 codes under their own largest magnitude (keys offset to
// unsigned, the offset's sum taken off each lane's first sum), each value row
// likewise; a chunk's softmax weights times their value rows' scales go to
// unsigned 8-bit codes under the lane's largest over the chunk. vpdpbusd sums
// four products a lane a step, a quarter of the fp32 form's instructions; the
// softmax and the running sums stay fp32. Every scale belongs to one lane, one
// key or one lane's chunk (chunks run from position 0), and keys a lane may
// not see add exact zeros, so a row's result does not depend on the rows
// sharing its pass or on how the prompt was split. One chunk of n keys from j0
// (widened: keys kq [kKeys][hd / 4] words of four codes, their scales ks;
// values vq [kKeys / 4][hd] words of four keys' codes, their scales vs) into a
// group of V vectors; st and pt are the worker's scores and weight codes.
template <int V, int NK>
QWEN3_ATT_VNNI void chunkGroupInt8(LaneGroup<16> &g, int hd, const uint32_t *kq, const float *ks, const uint32_t *vq,
                                   const float *vs, float *st, uint32_t *pt, int j0, int n)
{
    constexpr int lanes = 16 * V;
    static_assert(kKeys % NK == 0 && NK * V <= 16);
    const int hq = hd / 4, groups = hd / kInt8Group;
    const uint32_t *qt = g.qt;
    const float *qs = reinterpret_cast<const float *>(qt + size_t(hq) * lanes);
    const uint32_t *qc = qt + size_t(hq) * lanes + size_t(groups) * lanes;
    // Scores st[key][lane], NK keys at a time, each group of dimensions' sums
    // under its own two scales.
    for (int j = 0; j < kKeys; j += NK) {
        __m512 fa[NK][V];
        _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                fa[a][u] = _mm512_setzero_ps();
        const uint32_t *k0 = kq + size_t(j) * hq;
        for (int gr = 0; gr < groups; ++gr) {
            __m512i acc[NK][V];
            _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = _mm512_load_si512(qc + size_t(gr) * lanes + 16 * u);
            _Pragma("GCC unroll 8") for (int e = 0; e < kInt8Group / 4; ++e) {
                const int d4 = gr * (kInt8Group / 4) + e;
                __m512i qv[V];
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    qv[u] = _mm512_load_si512(qt + size_t(d4) * lanes + 16 * u);
                _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a) {
                    const __m512i kb = _mm512_set1_epi32(int(k0[size_t(a) * hq + d4]));
                    _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                        acc[a][u] = _mm512_dpbusd_epi32(acc[a][u], kb, qv[u]);
                }
            }
            _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a) {
                const __m512 kscale = _mm512_set1_ps(ks[size_t(j + a) * groups + gr]);
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    fa[a][u] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[a][u]),
                                               _mm512_mul_ps(_mm512_load_ps(qs + size_t(gr) * lanes + 16 * u), kscale),
                                               fa[a][u]);
            }
        }
        _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                _mm512_store_ps(st + size_t(j + a) * lanes + 16 * u, fa[a][u]);
    }
    // Running softmax in fp32; the weights times the value scales then to
    // codes under each lane's largest, four keys a word.
    __m512 alpha[V], back[V];
    __mmask16 moved = 0; // lanes whose max rose: their sums so far are rescaled
    weightCodes<V, 4, 255>(g, vs, st, pt, j0, n, alpha, back, moved);
    struct Dot {
        QWEN3_ATT_VNNI __m512i operator()(__m512i sum, __m512i p, __m512i v) const { return _mm512_dpbusd_epi32(sum, p, v); }
    };
    weighValues<V, NK, 4>(g, hd, vq, pt, alpha, back, moved, Dot{});
}

// 16 int8 codes of x under scale 1 / step (nearest even), as int32 lanes.
QWEN3_ATT_VNNI inline __m512i codes16(__m512 x, __m512 inv) { return _mm512_cvtps_epi32(_mm512_mul_ps(x, inv)); }

// The largest magnitude of hd values (a multiple of 16) widened from halves.
QWEN3_ATT_VNNI inline float largestHalf(const uint16_t *h, int hd)
{
    __m512 top = _mm512_setzero_ps();
    for (int c = 0; c < hd; c += 16)
        top = _mm512_max_ps(top, _mm512_abs_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(h + c)))));
    return _mm512_reduce_max_ps(top);
}

// The int8 span form's pieces: a group's queries [hd / 4][lane] words of four
// codes, the lanes' scales (the attention's scale folded in) and first sums
// (minus 128 times the codes' sum: the keys' offset), then sums [hd][lane]; a
// chunk's keys, their scales, values, their scales, the scores [kKeys][64] and
// weight codes [kKeys / 4][64].
struct SpanInt8 {
    static constexpr int kWidth = 16, kSpanGroups = 4, kSegment = kOneSegment;
    static size_t groupWords(int hd, int vectors)
    {
        return size_t(16) * vectors * (hd / 4 + 2 * (hd / kInt8Group) + hd);
    }
    static size_t chunkWords(int hd)
    {
        return size_t(kKeys) * hd / 4 + size_t(kKeys) * (hd / kInt8Group) + size_t(hd) * kKeys / 4 + kKeys
            + size_t(kKeys) * kLanes + size_t(kKeys / 4) * kLanes;
    }
    static void start(const LaneSpan &s, LaneGroup<16> &g, uint32_t *at)
    {
        const int n = 16 * g.vectors;
        g.qt = at;
        g.ot = reinterpret_cast<float *>(at + size_t(n) * (s.hd / 4 + 2 * (s.hd / kInt8Group)));
        startGroup(s, g, [&](int i, int r, int h) { queryCodes(s, g, i, r, h); });
    }
    QWEN3_ATT_VNNI static void queryCodes(const LaneSpan &s, LaneGroup<16> &g, int i, int r, int h)
    {
        const int n = 16 * g.vectors, hq = s.hd / 4, groups = s.hd / kInt8Group;
        const float *src = s.q + size_t(r) * s.qDim + size_t(h) * s.hd;
        float *scales = reinterpret_cast<float *>(g.qt + size_t(hq) * n);
        uint32_t *firstSums = g.qt + size_t(hq) * n + size_t(groups) * n;
        alignas(64) int8_t codes[1024];
        for (int gr = 0; gr < groups; ++gr) {
            const float *x = src + gr * kInt8Group;
            const __m512 a = _mm512_loadu_ps(x), b = _mm512_loadu_ps(x + 16);
            const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(a), _mm512_abs_ps(b)));
            const __m512 inv = _mm512_set1_ps(amax > 0.f ? 127.f / amax : 0.f);
            const __m512i ca = codes16(a, inv), cb = codes16(b, inv);
            _mm_store_si128(reinterpret_cast<__m128i *>(codes + gr * kInt8Group), _mm512_cvtepi32_epi8(ca));
            _mm_store_si128(reinterpret_cast<__m128i *>(codes + gr * kInt8Group + 16), _mm512_cvtepi32_epi8(cb));
            scales[size_t(gr) * n + i] = amax / 127.f * s.scale;
            firstSums[size_t(gr) * n + i] = uint32_t(-128 * _mm512_reduce_add_epi32(_mm512_add_epi32(ca, cb)));
        }
        for (int d4 = 0; d4 < hq; ++d4)
            std::memcpy(g.qt + size_t(d4) * n + i, codes + 4 * d4, 4);
    }
    QWEN3_ATT_VNNI static void widen(const LaneSpan &s, int j0, int n, uint32_t *at)
    {
        const int hd = s.hd, hq = hd / 4, kw = kKeys / 4;
        const int groups = hd / kInt8Group;
        uint32_t *kq = at;
        float *ks = reinterpret_cast<float *>(kq + size_t(kKeys) * hq);
        uint32_t *vq = reinterpret_cast<uint32_t *>(ks + size_t(kKeys) * groups);
        float *vs = reinterpret_cast<float *>(vq + size_t(kw) * hd);
        const uint16_t *kh = s.k + size_t(j0) * hd, *vh = s.v + size_t(j0) * hd;
        const __m512i offset = _mm512_set1_epi32(128);
        auto *kb = reinterpret_cast<uint8_t *>(kq);
        for (int j = 0; j < kKeys; ++j)
            for (int gr = 0; gr < groups; ++gr) {
                const int d = gr * kInt8Group;
                __m512 x[2];
                for (int hlf = 0; hlf < 2; ++hlf)
                    x[hlf] = j < n ? _mm512_cvtph_ps(_mm256_loadu_si256(
                                         reinterpret_cast<const __m256i *>(kh + size_t(j) * hd + d + 16 * hlf)))
                                   : _mm512_setzero_ps();
                const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(x[0]), _mm512_abs_ps(x[1])));
                ks[size_t(j) * groups + gr] = amax / 127.f;
                const __m512 inv = _mm512_set1_ps(amax > 0.f ? 127.f / amax : 0.f);
                for (int hlf = 0; hlf < 2; ++hlf)
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(kb + size_t(j) * hd + d + 16 * hlf),
                                     _mm512_cvtepi32_epi8(_mm512_add_epi32(codes16(x[hlf], inv), offset)));
            }
        // Values: each column's word holds four keys' codes.
        for (int j4 = 0; j4 < kw; ++j4) {
            __m512 inv[4];
            for (int b = 0; b < 4; ++b) {
                const int j = 4 * j4 + b;
                const float amax = j < n ? largestHalf(vh + size_t(j) * hd, hd) : 0.f;
                vs[j] = amax / 127.f;
                inv[b] = _mm512_set1_ps(amax > 0.f ? 127.f / amax : 0.f);
            }
            const __m512i low = _mm512_set1_epi32(0xFF);
            for (int c = 0; c < hd; c += 16) {
                __m512i word = _mm512_setzero_si512();
                for (int b = 0; b < 4; ++b) {
                    const int j = 4 * j4 + b;
                    const __m512 x = j < n ? _mm512_cvtph_ps(_mm256_loadu_si256(
                                                 reinterpret_cast<const __m256i *>(vh + size_t(j) * hd + c)))
                                           : _mm512_setzero_ps();
                    word = _mm512_or_si512(word, _mm512_slli_epi32(_mm512_and_si512(codes16(x, inv[b]), low), 8 * b));
                }
                _mm512_store_si512(vq + size_t(j4) * hd + c, word);
            }
        }
    }
    static void run(LaneGroup<16> &g, int hd, uint32_t *at, int j0, int n)
    {
        const int hq = hd / 4;
        const uint32_t *kq = at;
        const float *ks = reinterpret_cast<const float *>(kq + size_t(kKeys) * hq);
        const uint32_t *vq = reinterpret_cast<const uint32_t *>(ks + size_t(kKeys) * (hd / kInt8Group));
        const float *vs = reinterpret_cast<const float *>(vq + size_t(kKeys / 4) * hd);
        float *st = const_cast<float *>(vs) + kKeys;
        uint32_t *pt = reinterpret_cast<uint32_t *>(st + size_t(kKeys) * kLanes);
        switch (g.vectors) {
        case 4: chunkGroupInt8<4, 2>(g, hd, kq, ks, vq, vs, st, pt, j0, n); break;
        case 3: chunkGroupInt8<3, 4>(g, hd, kq, ks, vq, vs, st, pt, j0, n); break;
        case 2: chunkGroupInt8<2, 4>(g, hd, kq, ks, vq, vs, st, pt, j0, n); break;
        default: chunkGroupInt8<1, 8>(g, hd, kq, ks, vq, vs, st, pt, j0, n); break;
        }
    }
};
#undef QWEN3_ATT_VNNI

// The lane form on 16-bit integer products, where the text products are the
// 512-bit maddubs form (AVX-512 without VNNI): a lane's query and each key go
// to 14-bit codes under their group of 32 dimensions' largest magnitude, each
// value row under its largest, and a chunk's softmax weights times their value
// rows' scales under the lane's largest over the chunk; vpmaddwd takes a pair
// of dimensions (scores) or of keys (values) a lane an instruction, twice the
// fp32 form's products per instruction, with 64 times finer codes than the
// int8 form. The softmax and the running sums stay fp32. Every scale belongs
// to one lane, one key or one lane's chunk (chunks run from position 0) and
// keys a lane may not see add exact zeros, so a row's result does not depend
// on the rows sharing its pass or on how the prompt was split. One chunk of n
// keys from j0 (widened: keys kw [kKeys][hd / 2] pairs of dimensions' codes,
// their scales ks; values vw [kKeys / 2][hd] pairs of keys' codes, their
// scales vs) into a group of V vectors; st and pt are the worker's scores and
// weight codes.
template <int V, int NK>
QWEN3_ATT_BW void chunkGroupInt16(LaneGroup<16> &g, int hd, const uint32_t *kw, const float *ks, const uint32_t *vw,
                                  const float *vs, float *st, uint32_t *pt, int j0, int n)
{
    constexpr int lanes = 16 * V, gp = kInt8Group / 2;
    static_assert(kKeys % NK == 0 && NK * V <= 16);
    const int hp = hd / 2, groups = hd / kInt8Group;
    const uint32_t *qt = g.qt;
    const float *qs = reinterpret_cast<const float *>(qt + size_t(hp) * lanes);
    // Scores st[key][lane], NK keys at a time, each group of dimensions' sums
    // under its own two scales added into them in memory (the registers hold
    // the integer sums).
    for (int j = 0; j < kKeys; j += NK) {
        const uint32_t *k0 = kw + size_t(j) * hp;
        for (int gr = 0; gr < groups; ++gr) {
            __m512i acc[NK][V];
            _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a)
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = _mm512_setzero_si512();
            _Pragma("GCC unroll 2") for (int e = 0; e < gp; ++e) {
                const int d2 = gr * gp + e;
                __m512i qv[V];
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    qv[u] = _mm512_load_si512(qt + size_t(d2) * lanes + 16 * u);
                _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a) {
                    const __m512i kb = _mm512_set1_epi32(int(k0[size_t(a) * hp + d2]));
                    _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                        acc[a][u] = _mm512_add_epi32(acc[a][u], _mm512_madd_epi16(kb, qv[u]));
                }
            }
            _Pragma("GCC unroll 16") for (int a = 0; a < NK; ++a) {
                const __m512 kscale = _mm512_set1_ps(ks[size_t(j + a) * groups + gr]);
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                    float *sp = st + size_t(j + a) * lanes + 16 * u;
                    const __m512 before = gr ? _mm512_load_ps(sp) : _mm512_setzero_ps();
                    _mm512_store_ps(sp, _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[a][u]),
                                                        _mm512_mul_ps(_mm512_load_ps(qs + size_t(gr) * lanes + 16 * u), kscale),
                                                        before));
                }
            }
        }
    }
    // Running softmax in fp32; the weights times the value scales then to
    // codes under each lane's largest, pairs of keys a word.
    __m512 alpha[V], back[V];
    __mmask16 moved = 0; // lanes whose max rose: their sums so far are rescaled
    weightCodes<V, 2, kWordCode>(g, vs, st, pt, j0, n, alpha, back, moved);
    struct Dot {
        QWEN3_ATT_BW __m512i operator()(__m512i sum, __m512i p, __m512i v) const
        {
            return _mm512_add_epi32(sum, _mm512_madd_epi16(p, v));
        }
    };
    weighValues<V, NK, 2>(g, hd, vw, pt, alpha, back, moved, Dot{});
}

// 16 values' 14-bit codes under scale 1 / step (nearest even), as int32 lanes.
QWEN3_ATT_BW inline __m512i wordCodes16(__m512 x, __m512 inv) { return _mm512_cvtps_epi32(_mm512_mul_ps(x, inv)); }

// The 16-bit span form's pieces: a group's queries [hd / 2][lane] pairs of
// codes and the lanes' scales [groups][lane] (the attention's scale folded
// in), then sums [hd][lane]; a chunk's keys, their scales, values, their
// scales, the scores [kKeys][64] and weight codes [kKeys / 2][64].
// Unlike the other AVX-512 forms it takes keys in segments, its queries coded
// once per key/value head: its 8 tasks a release (one a head, 66 rows after
// 1,650) waited at their loop's end on any thread the host took off its CPU.
struct SpanInt16 {
    static constexpr int kWidth = 16, kSpanGroups = 4, kSegment = ops::kSegment;
    static constexpr bool kCodesShared = true;
    static size_t groupWords(int hd, int vectors) { return size_t(16) * vectors * (hd / 2 + hd / kInt8Group + hd); }
    static size_t queryWords(int hd, int vectors) { return size_t(16) * vectors * (hd / 2 + hd / kInt8Group); }
    // A group's queries coded into codes (queryWords), as start codes them.
    static void codeQueries(const LaneSpan &s, LaneGroup<16> &g, uint32_t *codes)
    {
        g.qt = codes;
        for (int i = 0; i < 16 * g.vectors; ++i) {
            const int li = std::min(g.firstLane + i, s.lanes - 1);
            queryCodes(s, g, i, li / s.group, li % s.group);
        }
    }
    // start with the group's queries coded already.
    static void startCoded(const LaneSpan &s, LaneGroup<16> &g, uint32_t *at, const uint32_t *codes)
    {
        const int n = 16 * g.vectors;
        g.qt = const_cast<uint32_t *>(codes);
        g.ot = reinterpret_cast<float *>(at + size_t(n) * (s.hd / 2 + s.hd / kInt8Group));
        startGroup(s, g, [](int, int, int) {});
    }
    static size_t chunkWords(int hd)
    {
        return size_t(kKeys) * hd / 2 + size_t(kKeys) * (hd / kInt8Group) + size_t(kKeys / 2) * hd + kKeys
            + size_t(kKeys) * kLanes + size_t(kKeys / 2) * kLanes;
    }
    static void start(const LaneSpan &s, LaneGroup<16> &g, uint32_t *at)
    {
        const int n = 16 * g.vectors;
        g.qt = at;
        g.ot = reinterpret_cast<float *>(at + size_t(n) * (s.hd / 2 + s.hd / kInt8Group));
        startGroup(s, g, [&](int i, int r, int h) { queryCodes(s, g, i, r, h); });
    }
    QWEN3_ATT_BW static void queryCodes(const LaneSpan &s, LaneGroup<16> &g, int i, int r, int h)
    {
        const int n = 16 * g.vectors, hp = s.hd / 2, groups = s.hd / kInt8Group;
        const float *src = s.q + size_t(r) * s.qDim + size_t(h) * s.hd;
        float *scales = reinterpret_cast<float *>(g.qt + size_t(hp) * n);
        alignas(64) uint32_t row[512];
        for (int gr = 0; gr < groups; ++gr) {
            const float *x = src + gr * kInt8Group;
            const __m512 a = _mm512_loadu_ps(x), b = _mm512_loadu_ps(x + 16);
            const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(a), _mm512_abs_ps(b)));
            const __m512 inv = _mm512_set1_ps(amax > 0.f ? float(kWordCode) / amax : 0.f);
            _mm256_store_si256(reinterpret_cast<__m256i *>(row + gr * (kInt8Group / 2)), _mm512_cvtepi32_epi16(wordCodes16(a, inv)));
            _mm256_store_si256(reinterpret_cast<__m256i *>(row + gr * (kInt8Group / 2) + 8), _mm512_cvtepi32_epi16(wordCodes16(b, inv)));
            scales[size_t(gr) * n + i] = amax / float(kWordCode) * s.scale;
        }
        for (int d2 = 0; d2 < hp; ++d2)
            g.qt[size_t(d2) * n + i] = row[d2];
    }
    QWEN3_ATT_BW static void widen(const LaneSpan &s, int j0, int n, uint32_t *at)
    {
        const int hd = s.hd, hp = hd / 2, groups = hd / kInt8Group;
        uint32_t *kw = at;
        float *ks = reinterpret_cast<float *>(kw + size_t(kKeys) * hp);
        uint32_t *vw = reinterpret_cast<uint32_t *>(ks + size_t(kKeys) * groups);
        float *vs = reinterpret_cast<float *>(vw + size_t(kKeys / 2) * hd);
        const uint16_t *kh = s.k + size_t(j0) * hd, *vh = s.v + size_t(j0) * hd;
        // Keys: each word two neighbouring dimensions' codes, in order.
        for (int j = 0; j < n; ++j)
            for (int gr = 0; gr < groups; ++gr) {
                const int d = gr * kInt8Group;
                const __m512 x0 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(kh + size_t(j) * hd + d)));
                const __m512 x1 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(kh + size_t(j) * hd + d + 16)));
                const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(x0), _mm512_abs_ps(x1)));
                ks[size_t(j) * groups + gr] = amax / float(kWordCode);
                const __m512 inv = _mm512_set1_ps(amax > 0.f ? float(kWordCode) / amax : 0.f);
                uint32_t *dst = kw + size_t(j) * hp + d / 2;
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm512_cvtepi32_epi16(wordCodes16(x0, inv)));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 8), _mm512_cvtepi32_epi16(wordCodes16(x1, inv)));
            }
        std::fill(kw + size_t(n) * hp, kw + size_t(kKeys) * hp, 0u);
        std::fill(ks + size_t(n) * groups, ks + size_t(kKeys) * groups, 0.f);
        // Values: each column's word holds two keys' codes.
        __m512 inv[kKeys];
        for (int j = 0; j < kKeys; ++j) {
            float amax = 0.f;
            if (j < n) {
                __m512 top = _mm512_setzero_ps();
                for (int c = 0; c < hd; c += 16)
                    top = _mm512_max_ps(top, _mm512_abs_ps(_mm512_cvtph_ps(
                                                 _mm256_loadu_si256(reinterpret_cast<const __m256i *>(vh + size_t(j) * hd + c)))));
                amax = _mm512_reduce_max_ps(top);
            }
            vs[j] = amax / float(kWordCode);
            inv[j] = _mm512_set1_ps(amax > 0.f ? float(kWordCode) / amax : 0.f);
        }
        const __m512i low = _mm512_set1_epi32(0xFFFF);
        for (int j2 = 0; j2 < kKeys / 2; ++j2)
            for (int c = 0; c < hd; c += 16) {
                __m512i word = _mm512_setzero_si512();
                for (int b = 0; b < 2; ++b) {
                    const int j = 2 * j2 + b;
                    if (j >= n)
                        continue;
                    const __m512 x = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(vh + size_t(j) * hd + c)));
                    word = _mm512_or_si512(word, _mm512_slli_epi32(_mm512_and_si512(wordCodes16(x, inv[j]), low), 16 * b));
                }
                _mm512_store_si512(vw + size_t(j2) * hd + c, word);
            }
    }
    static void run(LaneGroup<16> &g, int hd, uint32_t *at, int j0, int n)
    {
        const uint32_t *kw = at;
        const float *ks = reinterpret_cast<const float *>(kw + size_t(kKeys) * (hd / 2));
        const uint32_t *vw = reinterpret_cast<const uint32_t *>(ks + size_t(kKeys) * (hd / kInt8Group));
        const float *vs = reinterpret_cast<const float *>(vw + size_t(kKeys / 2) * hd);
        float *st = const_cast<float *>(vs) + kKeys;
        uint32_t *pt = reinterpret_cast<uint32_t *>(st + size_t(kKeys) * kLanes);
        switch (g.vectors) {
        case 4: chunkGroupInt16<4, 4>(g, hd, kw, ks, vw, vs, st, pt, j0, n); break;
        case 3: chunkGroupInt16<3, 4>(g, hd, kw, ks, vw, vs, st, pt, j0, n); break;
        case 2: chunkGroupInt16<2, 4>(g, hd, kw, ks, vw, vs, st, pt, j0, n); break;
        default: chunkGroupInt16<1, 8>(g, hd, kw, ks, vw, vs, st, pt, j0, n); break;
        }
    }
};
#undef QWEN3_ATT_BW

#endif

#if defined(__x86_64__)
#define QWEN3_ATT_AVX2 __attribute__((target("avx2,fma,f16c")))

// A vector each tile uses NK times is loaded once: folded into every product
// as a memory operand, the loads outrun the two per cycle a core issues.
QWEN3_ATT_AVX2 inline void keepInRegister(__m256 &v) { __asm__("" : "+x"(v)); }
QWEN3_ATT_AVX2 inline void keepInRegister(__m256i &v) { __asm__("" : "+x"(v)); }

// The AVX2 forms' running softmax steps, as raiseMax and chunkWeights: lane
// vector u's new max m over the chunk's n scores it may see, and the factor
// its sums so far take (moved: lanes whose max rose). Masked as there.
template <bool Masked = true>
QWEN3_ATT_AVX2 __attribute__((always_inline)) inline __m256 raiseMaxAvx2(const float *st, int lanes, int u, int j0,
                                                                         int n, __m256i vpos, __m256 &m, int &moved)
{
    const __m256 lowest = _mm256_set1_ps(-3.0e38f);
    __m256 mx = m;
    for (int j = 0; j < n; ++j) {
        const __m256 x = _mm256_load_ps(st + size_t(j) * lanes + 8 * u);
        if constexpr (Masked) {
            const __m256 hidden = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(j0 + j), vpos));
            mx = _mm256_max_ps(mx, _mm256_blendv_ps(x, lowest, hidden));
        } else {
            mx = _mm256_max_ps(mx, x);
        }
    }
    const __m256 alpha = avx2::expNegative(_mm256_sub_ps(m, mx));
    moved |= _mm256_movemask_ps(_mm256_cmp_ps(alpha, _mm256_set1_ps(1.f), _CMP_NEQ_UQ));
    m = mx;
    return alpha;
}

template <bool Weigh, bool Masked = true>
QWEN3_ATT_AVX2 __attribute__((always_inline)) inline void chunkWeightsAvx2(float *st, int lanes, int u, int j0, int n,
                                                                           __m256i vpos, __m256 m, const float *vs,
                                                                           __m256 &sum, __m256 &top)
{
    for (int j = 0; j < kKeys; ++j) {
        float *sp = st + size_t(j) * lanes + 8 * u;
        __m256 e = avx2::expNegative(_mm256_sub_ps(_mm256_load_ps(sp), m));
        if constexpr (Masked) {
            const __m256 hidden = j < n ? _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(j0 + j), vpos))
                                        : _mm256_castsi256_ps(_mm256_set1_epi32(-1));
            e = _mm256_andnot_ps(hidden, e);
        }
        sum = _mm256_add_ps(sum, e);
        if constexpr (Weigh) {
            const __m256 w = _mm256_mul_ps(e, _mm256_set1_ps(vs[j]));
            _mm256_store_ps(sp, w);
            top = _mm256_max_ps(top, w);
        } else {
            _mm256_store_ps(sp, e);
        }
    }
}

// The span form on AVX2: groups of V vectors of 8 lanes, tiles of NK keys or
// value columns (NK * V sums, the V query or weight vectors and one broadcast
// fit the 16 registers). Same road as the AVX-512 forms (keys in chunks of
// kKeys from position 0, a running softmax, keys a row may not see adding
// exact zeros), so here too a row's result does not depend on the rows sharing
// its pass or on how the prompt was split. One chunk of n keys from j0 (kf and
// vf [kKeys][hd] widened) into a group; st is the worker's scores.
template <int V, int NK>
QWEN3_ATT_AVX2 void chunkGroupAvx2(LaneGroup<8> &g, int hd, const float *kf, const float *vf, float *st, int j0, int n)
{
    constexpr int lanes = 8 * V;
    static_assert(kKeys % NK == 0 && NK * V <= 8);
    const float *qt = reinterpret_cast<const float *>(g.qt);
    float *ot = g.ot;
    __m256i vpos[V];
    __m256 m[V], l[V];
    for (int u = 0; u < V; ++u) {
        vpos[u] = _mm256_load_si256(reinterpret_cast<const __m256i *>(g.pos + 8 * u));
        m[u] = _mm256_load_ps(g.m + 8 * u);
        l[u] = _mm256_load_ps(g.l + 8 * u);
    }
    // Scores st[key][lane], NK keys at a time.
    for (int j = 0; j < kKeys; j += NK) {
        __m256 acc[NK][V];
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                acc[a][u] = _mm256_setzero_ps();
        const float *k0 = kf + size_t(j) * hd;
        for (int d = 0; d < hd; ++d) {
            __m256 qv[V];
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                qv[u] = _mm256_load_ps(qt + size_t(d) * lanes + 8 * u);
                keepInRegister(qv[u]);
            }
            _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a) {
                const __m256 kb = _mm256_broadcast_ss(k0 + size_t(a) * hd + d);
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = _mm256_fmadd_ps(kb, qv[u], acc[a][u]);
            }
        }
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                _mm256_store_ps(st + size_t(j + a) * lanes + 8 * u, acc[a][u]);
    }
    // Running softmax: the chunk's weights under the new max, the old sums rescaled.
    __m256 alpha[V];
    int moved = 0; // lanes whose max rose: their sums so far are rescaled
    for (int u = 0; u < V; ++u) {
        alpha[u] = raiseMaxAvx2(st, lanes, u, j0, n, vpos[u], m[u], moved);
        __m256 sum = _mm256_mul_ps(l[u], alpha[u]), top = _mm256_setzero_ps();
        chunkWeightsAvx2<false>(st, lanes, u, j0, n, vpos[u], m[u], nullptr, sum, top);
        l[u] = sum;
    }
    // ot[c][lane] = ot * alpha + sum_j v[j][c] * p[j][lane], NK columns at a time.
    for (int c = 0; c < hd; c += NK) {
        __m256 acc[NK][V];
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                const __m256 o = _mm256_load_ps(ot + size_t(c + a) * lanes + 8 * u);
                acc[a][u] = moved ? _mm256_mul_ps(o, alpha[u]) : o;
            }
        for (int j = 0; j < kKeys; ++j) {
            __m256 pv[V];
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                pv[u] = _mm256_load_ps(st + size_t(j) * lanes + 8 * u);
                keepInRegister(pv[u]);
            }
            const float *vr = vf + size_t(j) * hd + c;
            _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a) {
                const __m256 vb = _mm256_broadcast_ss(vr + a);
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = _mm256_fmadd_ps(vb, pv[u], acc[a][u]);
            }
        }
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                _mm256_store_ps(ot + size_t(c + a) * lanes + 8 * u, acc[a][u]);
    }
    for (int u = 0; u < V; ++u) {
        _mm256_store_ps(g.m + 8 * u, m[u]);
        _mm256_store_ps(g.l + 8 * u, l[u]);
    }
}

// The AVX2 span form's pieces: a group's queries [hd][lane] and sums
// [hd][lane]; a chunk's keys and values [kKeys][hd] widened to fp32 and the
// scores [kKeys][32].
struct SpanAvx2 {
    static constexpr int kWidth = 8, kSpanGroups = 6, kSegment = ops::kSegment; // a span's state stays in L2
    static size_t groupWords(int hd, int vectors) { return size_t(8) * vectors * 2 * hd; }
    static size_t chunkWords(int hd) { return 2 * keyFloats(hd) + size_t(kKeys) * 32; }
    static void start(const LaneSpan &s, LaneGroup<8> &g, uint32_t *at) { startFloatGroup(s, g, at); }
    static void widen(const LaneSpan &s, int j0, int n, uint32_t *at)
    {
        float *kf = reinterpret_cast<float *>(at);
        widenChunk(s, j0, n, kf, kf + keyFloats(s.hd));
    }
    static void run(LaneGroup<8> &g, int hd, uint32_t *at, int j0, int n)
    {
        const float *kf = reinterpret_cast<const float *>(at), *vf = kf + keyFloats(hd);
        float *st = reinterpret_cast<float *>(at) + 2 * keyFloats(hd);
        // The widest tile the head's dimension divides.
        switch (g.vectors) {
        case 4: chunkGroupAvx2<4, 2>(g, hd, kf, vf, st, j0, n); break;
        case 3: chunkGroupAvx2<3, 2>(g, hd, kf, vf, st, j0, n); break;
        case 2:
            hd % 4 == 0 ? chunkGroupAvx2<2, 4>(g, hd, kf, vf, st, j0, n) : chunkGroupAvx2<2, 2>(g, hd, kf, vf, st, j0, n);
            break;
        default:
            hd % 8 == 0   ? chunkGroupAvx2<1, 8>(g, hd, kf, vf, st, j0, n)
            : hd % 4 == 0 ? chunkGroupAvx2<1, 4>(g, hd, kf, vf, st, j0, n)
                          : chunkGroupAvx2<1, 2>(g, hd, kf, vf, st, j0, n);
            break;
        }
    }
};


// The 16-bit integer lane form on AVX2 (the road and the codes of the AVX-512
// 16-bit form above: 14-bit codes under a group of 32 dimensions', a value
// row's or a lane's chunk's largest magnitude, vpmaddwd on pairs, the softmax
// and the running sums in fp32), in groups of V vectors of 8 lanes. Each group
// of dimensions' scaled sums are added into the scores in memory, which keeps
// a tile's integer sums, queries and broadcast key in the 16 registers. One
// chunk of n keys from j0 (kw, ks, vw, vs as there) into a group; st and pt
// are the worker's scores [kKeys][32] and weight codes [kKeys / 2][32].
// The integer sums' loops run unrolled whole, each sum held in its register
// step by step: left free, the compiler regrouped a step's adds into a tree
// (integer adds reassociate), which keeps every product live and spills, and
// at two steps a pass it copied the sums between registers each pass and kept
// one on the stack; unrolled and pinned it runs 4-9 % faster at a release's
// shape (66 rows over 1,716 keys).
template <int V, int NK>
QWEN3_ATT_AVX2 void chunkGroupInt16Avx2(LaneGroup<8> &g, int hd, const uint32_t *kw, const float *ks,
                                        const uint32_t *vw, const float *vs, float *st, uint32_t *pt, int j0, int n)
{
    constexpr int lanes = 8 * V, gp = kInt8Group / 2;
    static_assert(kKeys % NK == 0 && NK * V <= 8);
    const int hp = hd / 2, groups = hd / kInt8Group;
    const uint32_t *qt = g.qt;
    const float *qs = reinterpret_cast<const float *>(qt + size_t(hp) * lanes);
    float *ot = g.ot;
    // Scores st[key][lane], NK keys at a time.
    for (int j = 0; j < kKeys; j += NK) {
        const uint32_t *k0 = kw + size_t(j) * hp;
        for (int gr = 0; gr < groups; ++gr) {
            __m256i acc[NK][V];
            _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                    acc[a][u] = _mm256_setzero_si256();
            _Pragma("GCC unroll 16") for (int e = 0; e < gp; ++e) {
                const int d2 = gr * gp + e;
                __m256i qv[V];
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                    qv[u] = _mm256_load_si256(reinterpret_cast<const __m256i *>(qt + size_t(d2) * lanes + 8 * u));
                    keepInRegister(qv[u]);
                }
                _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a) {
                    const __m256i kb = _mm256_set1_epi32(int(k0[size_t(a) * hp + d2]));
                    _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                        acc[a][u] = _mm256_add_epi32(acc[a][u], _mm256_madd_epi16(kb, qv[u]));
                        keepInRegister(acc[a][u]);
                    }
                }
            }
            _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a) {
                const __m256 kscale = _mm256_set1_ps(ks[size_t(j + a) * groups + gr]);
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                    float *sp = st + size_t(j + a) * lanes + 8 * u;
                    const __m256 before = gr ? _mm256_load_ps(sp) : _mm256_setzero_ps();
                    _mm256_store_ps(sp, _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[a][u]),
                                                        _mm256_mul_ps(_mm256_load_ps(qs + size_t(gr) * lanes + 8 * u), kscale),
                                                        before));
                }
            }
        }
    }
    // Running softmax in fp32; the weights times the value scales to codes
    // under each lane's largest, pairs of keys a word.
    __m256 alpha[V], back[V];
    int moved = 0; // lanes whose max rose: their sums so far are rescaled
    for (int u = 0; u < V; ++u) {
        const __m256i vpos = _mm256_load_si256(reinterpret_cast<const __m256i *>(g.pos + 8 * u));
        __m256 mx = _mm256_load_ps(g.m + 8 * u);
        const bool whole = seesWholeChunk(g, u, j0, n);
        alpha[u] = whole ? raiseMaxAvx2<false>(st, lanes, u, j0, n, vpos, mx, moved)
                         : raiseMaxAvx2(st, lanes, u, j0, n, vpos, mx, moved);
        _mm256_store_ps(g.m + 8 * u, mx);
        __m256 sum = _mm256_mul_ps(_mm256_load_ps(g.l + 8 * u), alpha[u]);
        __m256 top = _mm256_setzero_ps();
        if (whole)
            chunkWeightsAvx2<true, false>(st, lanes, u, j0, n, vpos, mx, vs, sum, top);
        else
            chunkWeightsAvx2<true>(st, lanes, u, j0, n, vpos, mx, vs, sum, top);
        _mm256_store_ps(g.l + 8 * u, sum);
        const __m256 some = _mm256_cmp_ps(top, _mm256_setzero_ps(), _CMP_GT_OQ);
        const __m256 to = _mm256_and_ps(some, _mm256_div_ps(_mm256_set1_ps(float(kWordCode)), top));
        back[u] = _mm256_mul_ps(top, _mm256_set1_ps(1.f / float(kWordCode)));
        const __m256i most = _mm256_set1_epi32(kWordCode);
        for (int j2 = 0; j2 < kKeys / 2; ++j2) {
            const __m256 w0 = _mm256_load_ps(st + size_t(2 * j2) * lanes + 8 * u);
            const __m256 w1 = _mm256_load_ps(st + size_t(2 * j2 + 1) * lanes + 8 * u);
            const __m256i c0 = _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(w0, to)), most);
            const __m256i c1 = _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(w1, to)), most);
            _mm256_store_si256(reinterpret_cast<__m256i *>(pt + size_t(j2) * lanes + 8 * u),
                               _mm256_or_si256(c0, _mm256_slli_epi32(c1, 16)));
        }
    }
    // ot[c][lane] = ot * alpha + back * sum_j v[j][c] * p[j][lane], NK columns at a time.
    for (int c = 0; c < hd; c += NK) {
        __m256i acc[NK][V];
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u)
                acc[a][u] = _mm256_setzero_si256();
        _Pragma("GCC unroll 16") for (int j2 = 0; j2 < kKeys / 2; ++j2) {
            __m256i pv[V];
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                pv[u] = _mm256_load_si256(reinterpret_cast<const __m256i *>(pt + size_t(j2) * lanes + 8 * u));
                keepInRegister(pv[u]);
            }
            _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a) {
                const __m256i vb = _mm256_set1_epi32(int(vw[size_t(j2) * hd + c + a]));
                _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                    acc[a][u] = _mm256_add_epi32(acc[a][u], _mm256_madd_epi16(pv[u], vb));
                    keepInRegister(acc[a][u]);
                }
            }
        }
        _Pragma("GCC unroll 8") for (int a = 0; a < NK; ++a)
            _Pragma("GCC unroll 4") for (int u = 0; u < V; ++u) {
                float *op = ot + size_t(c + a) * lanes + 8 * u;
                const __m256 o = _mm256_load_ps(op);
                _mm256_store_ps(op, _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[a][u]), back[u],
                                                    moved ? _mm256_mul_ps(o, alpha[u]) : o));
            }
    }
}

// 16 values from halves to their 14-bit codes under scale 1 / step (nearest
// even), in order.
QWEN3_ATT_AVX2 inline __m256i wordCodes16Avx2(__m256 x0, __m256 x1, __m256 inv)
{
    const __m256i c0 = _mm256_cvtps_epi32(_mm256_mul_ps(x0, inv)), c1 = _mm256_cvtps_epi32(_mm256_mul_ps(x1, inv));
    // packs interleaves the 128-bit halves: a0-3 b0-3 a4-7 b4-7.
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(c0, c1), _MM_SHUFFLE(3, 1, 2, 0));
}

QWEN3_ATT_AVX2 inline __m256 halves8(const uint16_t *h)
{
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)));
}

QWEN3_ATT_AVX2 inline __m256 absAvx2(__m256 x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.f), x); }

// The AVX2 16-bit span form's pieces, laid out as the AVX-512 one's with 8
// lanes a vector: the scores [kKeys][32] and weight codes [kKeys / 2][32].
struct SpanInt16Avx2 {
    static constexpr int kWidth = 8, kSpanGroups = 6, kSegment = ops::kSegment;
    static constexpr bool kCodesShared = true;
    static size_t groupWords(int hd, int vectors) { return size_t(8) * vectors * (hd / 2 + hd / kInt8Group + hd); }
    static size_t queryWords(int hd, int vectors) { return size_t(8) * vectors * (hd / 2 + hd / kInt8Group); }
    // A group's queries coded into codes (queryWords), as start codes them.
    static void codeQueries(const LaneSpan &s, LaneGroup<8> &g, uint32_t *codes)
    {
        g.qt = codes;
        for (int i = 0; i < 8 * g.vectors; ++i) {
            const int li = std::min(g.firstLane + i, s.lanes - 1);
            queryCodes(s, g, i, li / s.group, li % s.group);
        }
    }
    // start with the group's queries coded already.
    static void startCoded(const LaneSpan &s, LaneGroup<8> &g, uint32_t *at, const uint32_t *codes)
    {
        const int n = 8 * g.vectors;
        g.qt = const_cast<uint32_t *>(codes);
        g.ot = reinterpret_cast<float *>(at + size_t(n) * (s.hd / 2 + s.hd / kInt8Group));
        startGroup(s, g, [](int, int, int) {});
    }
    static size_t chunkWords(int hd)
    {
        return size_t(kKeys) * hd / 2 + size_t(kKeys) * (hd / kInt8Group) + size_t(kKeys / 2) * hd + kKeys
            + size_t(kKeys) * 32 + size_t(kKeys / 2) * 32;
    }
    static void start(const LaneSpan &s, LaneGroup<8> &g, uint32_t *at)
    {
        const int n = 8 * g.vectors;
        g.qt = at;
        g.ot = reinterpret_cast<float *>(at + size_t(n) * (s.hd / 2 + s.hd / kInt8Group));
        startGroup(s, g, [&](int i, int r, int h) { queryCodes(s, g, i, r, h); });
    }
    QWEN3_ATT_AVX2 static void queryCodes(const LaneSpan &s, LaneGroup<8> &g, int i, int r, int h)
    {
        const int n = 8 * g.vectors, hp = s.hd / 2, groups = s.hd / kInt8Group;
        const float *src = s.q + size_t(r) * s.qDim + size_t(h) * s.hd;
        float *scales = reinterpret_cast<float *>(g.qt + size_t(hp) * n);
        alignas(32) uint32_t row[512];
        for (int gr = 0; gr < groups; ++gr) {
            const float *x = src + gr * kInt8Group;
            __m256 v[4], top = _mm256_setzero_ps();
            for (int p = 0; p < 4; ++p) {
                v[p] = _mm256_loadu_ps(x + 8 * p);
                top = _mm256_max_ps(top, absAvx2(v[p]));
            }
            const float amax = avx2::hmax(top);
            const __m256 inv = _mm256_set1_ps(amax > 0.f ? float(kWordCode) / amax : 0.f);
            uint32_t *dst = row + gr * (kInt8Group / 2);
            _mm256_store_si256(reinterpret_cast<__m256i *>(dst), wordCodes16Avx2(v[0], v[1], inv));
            _mm256_store_si256(reinterpret_cast<__m256i *>(dst + 8), wordCodes16Avx2(v[2], v[3], inv));
            scales[size_t(gr) * n + i] = amax / float(kWordCode) * s.scale;
        }
        for (int d2 = 0; d2 < hp; ++d2)
            g.qt[size_t(d2) * n + i] = row[d2];
    }
    QWEN3_ATT_AVX2 static void widen(const LaneSpan &s, int j0, int n, uint32_t *at)
    {
        const int hd = s.hd, hp = hd / 2, groups = hd / kInt8Group;
        uint32_t *kw = at;
        float *ks = reinterpret_cast<float *>(kw + size_t(kKeys) * hp);
        uint32_t *vw = reinterpret_cast<uint32_t *>(ks + size_t(kKeys) * groups);
        float *vs = reinterpret_cast<float *>(vw + size_t(kKeys / 2) * hd);
        const uint16_t *kh = s.k + size_t(j0) * hd, *vh = s.v + size_t(j0) * hd;
        // Keys: each word two neighbouring dimensions' codes, in order.
        for (int j = 0; j < n; ++j)
            for (int gr = 0; gr < groups; ++gr) {
                const uint16_t *x = kh + size_t(j) * hd + gr * kInt8Group;
                __m256 v[4], top = _mm256_setzero_ps();
                for (int p = 0; p < 4; ++p) {
                    v[p] = halves8(x + 8 * p);
                    top = _mm256_max_ps(top, absAvx2(v[p]));
                }
                const float amax = avx2::hmax(top);
                ks[size_t(j) * groups + gr] = amax / float(kWordCode);
                const __m256 inv = _mm256_set1_ps(amax > 0.f ? float(kWordCode) / amax : 0.f);
                auto *dst = reinterpret_cast<__m256i *>(kw + size_t(j) * hp + gr * (kInt8Group / 2));
                _mm256_storeu_si256(dst, wordCodes16Avx2(v[0], v[1], inv));
                _mm256_storeu_si256(dst + 1, wordCodes16Avx2(v[2], v[3], inv));
            }
        std::fill(kw + size_t(n) * hp, kw + size_t(kKeys) * hp, 0u);
        std::fill(ks + size_t(n) * groups, ks + size_t(kKeys) * groups, 0.f);
        // Values: each column's word holds two keys' codes.
        float inv[kKeys];
        for (int j = 0; j < kKeys; ++j) {
            float amax = 0.f;
            if (j < n) {
                __m256 top = _mm256_setzero_ps();
                for (int c = 0; c < hd; c += 8)
                    top = _mm256_max_ps(top, absAvx2(halves8(vh + size_t(j) * hd + c)));
                amax = avx2::hmax(top);
            }
            vs[j] = amax / float(kWordCode);
            inv[j] = amax > 0.f ? float(kWordCode) / amax : 0.f;
        }
        const __m256i low = _mm256_set1_epi32(0xFFFF);
        for (int j2 = 0; j2 < kKeys / 2; ++j2)
            for (int c = 0; c < hd; c += 8) {
                __m256i word = _mm256_setzero_si256();
                for (int b = 0; b < 2; ++b) {
                    const int j = 2 * j2 + b;
                    if (j >= n)
                        continue;
                    const __m256i code = _mm256_cvtps_epi32(_mm256_mul_ps(halves8(vh + size_t(j) * hd + c), _mm256_set1_ps(inv[j])));
                    word = _mm256_or_si256(word, _mm256_slli_epi32(_mm256_and_si256(code, low), 16 * b));
                }
                _mm256_store_si256(reinterpret_cast<__m256i *>(vw + size_t(j2) * hd + c), word);
            }
    }
    static void run(LaneGroup<8> &g, int hd, uint32_t *at, int j0, int n)
    {
        const uint32_t *kw = at;
        const float *ks = reinterpret_cast<const float *>(kw + size_t(kKeys) * (hd / 2));
        const uint32_t *vw = reinterpret_cast<const uint32_t *>(ks + size_t(kKeys) * (hd / kInt8Group));
        const float *vs = reinterpret_cast<const float *>(vw + size_t(kKeys / 2) * hd);
        float *st = const_cast<float *>(vs) + kKeys;
        uint32_t *pt = reinterpret_cast<uint32_t *>(st + size_t(kKeys) * 32);
        switch (g.vectors) {
        case 4: chunkGroupInt16Avx2<4, 2>(g, hd, kw, ks, vw, vs, st, pt, j0, n); break;
        case 3: chunkGroupInt16Avx2<3, 2>(g, hd, kw, ks, vw, vs, st, pt, j0, n); break;
        case 2: chunkGroupInt16Avx2<2, 4>(g, hd, kw, ks, vw, vs, st, pt, j0, n); break;
        default: chunkGroupInt16Avx2<1, 8>(g, hd, kw, ks, vw, vs, st, pt, j0, n); break;
        }
    }
};

bool spansAvx2Take(const CausalAttentionShape &s)
{
    return compute::activeIsa() == compute::Isa::Avx2 && s.headDim % 2 == 0;
}

// The 16-bit form beside the AVX2 integer products (the fp32 form where they
// are off, the reference, or the cache is exact).
bool int16Avx2Take(const CausalAttentionShape &s, const ExactCache &exact)
{
    const auto ints = kernels::activeIntDot();
    return (ints == kernels::IntDot::Avx2 || ints == kernels::IntDot::AvxVnni) && s.headDim % kInt8Group == 0
        && s.headDim <= 1024 && !exact.k;
}
#undef QWEN3_ATT_AVX2
#endif
} // namespace

void causalAttention(compute::ThreadPool &pool, const CausalAttentionShape &s, const float *q, const uint16_t *kHalf,
                     const uint16_t *vHalf, float *att, const ExactCache &exact)
{
    const int T = s.T, hd = s.headDim, nh = s.heads, nkv = s.kvHeads, group = nh / nkv;
    const int total = s.past + T, qDim = nh * hd;
#if defined(__x86_64__)
    if (spansAvx2Take(s) && int16Avx2Take(s, exact)) {
        causalAttentionSpans<SpanInt16Avx2>(pool, s, q, kHalf, vHalf, att);
        return;
    }
    if (spansAvx2Take(s)) {
        causalAttentionSpans<SpanAvx2>(pool, s, q, kHalf, vHalf, att, exact);
        return;
    }
    // An exact cache keeps the fp32 products.
    if (compute::prefersTransposedPanel() && kernels::activeFloatDot() == kernels::FloatDot::Avx512Bf16
        && hd % 32 == 0 && hd <= 1024 && !exact.k) {
        causalAttentionSpans<SpanBf16>(pool, s, q, kHalf, vHalf, att);
        return;
    }
    // Without BF16, the VNNI integer products (an exact cache keeps fp32).
    if (compute::prefersTransposedPanel() && kernels::activeIntDot() == kernels::IntDot::Avx512Vnni && hd % 32 == 0
        && hd <= 1024 && !exact.k) {
        causalAttentionSpans<SpanInt8>(pool, s, q, kHalf, vHalf, att);
        return;
    }
    // Without VNNI, 16-bit integer products beside the 512-bit maddubs form.
    if (compute::prefersTransposedPanel() && kernels::activeIntDot() == kernels::IntDot::Avx512Bw && hd % 32 == 0
        && hd <= 1024 && !exact.k) {
        causalAttentionSpans<SpanInt16>(pool, s, q, kHalf, vHalf, att);
        return;
    }
    if (compute::prefersTransposedPanel() && hd % 4 == 0) {
        causalAttentionSpans<SpanAvx512>(pool, s, q, kHalf, vHalf, att, exact);
        return;
    }
    if (compute::prefersTransposedPanel() && hd % compute::kPanelWidth == 0 && !exact.k) {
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
        if (exact.k) {
            std::copy(exact.k + base, exact.k + base + size_t(total) * hd, kWide + base);
            std::copy(exact.v + base, exact.v + base + size_t(total) * hd, vWide + base);
            return;
        }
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
        compute::gemmPanel(qb, rows, qDim, kCache + size_t(kv) * s.capacity * hd, len, hd, sc.data(), len);
        for (int r = 0; r < rows; ++r) {
            float *row = sc.data() + size_t(r) * len;
            const int seen = s.past + i0 + r + 1;
            for (int j = 0; j < seen; ++j)
                row[j] *= s.scale;
            ops::softmax(row, seen);
            std::fill(row + seen, row + len, 0.f);
        }
        // Oᵀ[c][r] = sum_j Vᵀ[c][j] P[r][j]
        compute::gemmPanel(vtp + size_t(kv) * hd * total, hd, total, sc.data(), rows, len, ot.data(), rows);
        for (int r = 0; r < rows; ++r) {
            float *o = att + size_t(i0 + r) * qDim + size_t(hh) * hd;
            for (int c = 0; c < hd; ++c)
                o[c] = ot[size_t(c) * rows + r];
        }
    });
}

} // namespace brintovale::qwen3::ops
