// One decoding position through the text decoder, and the output head's argmax.
//
// A step is bound by reading the weights once, so what matters around the
// products is how often the workers must meet. Each layer has four stages: the
// q/k/v heads with their norms, rotation and cache writes, then the attention
// per key/value head over contiguous cache rows; o_proj with the residual;
// gate/up with SwiGLU; down with the residual. The whole step is one parallel
// loop whose items wait for their stage's input: on many threads, posting a
// loop and meeting at its end cost more than the waits themselves. The o,
// gate/up, down and head stages are one item per thread, each an equal share
// of short chunks that the others take over once their own are done.
//
// A thread can lose its CPU in the middle of a chunk (other work on the
// machine) for milliseconds. Everything others wait for (the q/k/v items, the
// attention's splits and merges, the product stages' chunks and the serial
// work between stages) therefore writes every result once per layer, a value
// its inputs alone fix: a thread that has waited too long for one does what is
// still missing itself, and the late thread's own writes, when it runs again,
// put the same bits where they already are. (Only the head's chunks, the
// step's last, are not: the loop's end waits for every item anyway.)
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"

#include "Platform/SpeechModels/Qwen3/CacheKernels.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Compute/ThreadScratch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace brintovale::qwen3 {

namespace {

bool sameLayout(const WeightMatrix &a, const WeightMatrix &b)
{
    return a.format == b.format && a.cols == b.cols && a.bits == b.bits && a.groupSize == b.groupSize;
}

// One input row in the form the kernels want for a given weight layout.
class RowInput {
public:
    // exact: keep the input in fp32 even where an integer form is active.
    // Every member is written once, with its final value: a thread that
    // prepares the same input again while others use it changes nothing.
    void prepare(const WeightMatrix &w, const float *x, bool exact = false)
    {
        m_exact = exact;
        if (w.format != WeightMatrix::Format::Affine) {
            m_x = x;
            m_sum = nullptr;
            return;
        }
        m_xp.resize(size_t(w.cols));
        m_xs.resize(size_t(w.groups()));
        if (exact)
            kernels::prepareAffineInputExact(x, w.cols, w.groupSize, w.bits, m_xp.data(), m_xs.data());
        else
            kernels::prepareAffineInput(x, w.cols, w.groupSize, w.bits, m_xp.data(), m_xs.data());
        m_x = m_xp.data();
        m_sum = m_xs.data();
    }
    // The buffers prepare() fills, sized before the loop: threads that repeat
    // the same preparation then never resize them under each other.
    void size(const WeightMatrix &w)
    {
        if (w.format != WeightMatrix::Format::Affine)
            return;
        m_xp.resize(size_t(w.cols));
        m_xs.resize(size_t(w.groups()));
    }
    // An input the loop's items prepare in pieces as they produce it, pieces
    // of a multiple of `piece` inputs: whether this layout allows it; then
    // startPieces() sizes the buffers and each preparePiece() fills its part,
    // the same bits as prepare() of the whole row.
    static bool piecewise(const WeightMatrix &w, int piece)
    {
        return w.format == WeightMatrix::Format::Affine && kernels::preparesInPieces(w.cols, w.groupSize, w.bits, piece);
    }
    void startPieces(const WeightMatrix &w)
    {
        m_exact = false;
        m_xp.resize(size_t(w.cols));
        m_xs.resize(size_t(w.groups()));
        m_x = m_xp.data();
        m_sum = m_xs.data();
    }
    void preparePiece(const WeightMatrix &w, const float *x, int begin, int end)
    {
        kernels::prepareInt8InputPiece(x, w.cols, w.groupSize, w.bits, m_xp.data(), m_xs.data(), begin, end);
    }
    // y[0..r1-r0) = rows [r0, r1) of w · x (+ bias)
    void product(const WeightMatrix &w, const float *bias, int r0, int r1, float *y) const
    {
        if (m_exact)
            kernels::matvecRowsExact(w, m_x, m_sum, r0, r1, y);
        else
            kernels::matvecRows(w, m_x, m_sum, r0, r1, y);
        if (bias)
            for (int r = r0; r < r1; ++r)
                y[r - r0] += bias[r];
    }

private:
    const float *m_x = nullptr;
    const float *m_sum = nullptr;
    bool m_exact = false;
    std::vector<float> m_xp, m_xs;
};

// The rescored head: the best rows of every item on the integer scores, and how
// many of those (best first) the fp32-input products then decide among.
constexpr int kRescoreKeptPerItem = 8;
constexpr int kRescoreCandidates = 32;

// Row boundaries of a product loop's items. Items shrink as the loop goes on
// (each takes what is left over twice the threads), so the first ones are long
// contiguous reads and the last ones, which decide when the slowest thread is
// done, are short: an item at least minBytes of weights (its per-item cost is
// then small beside its reads), rows a multiple of `multiple`.
void guidedSplit(int rows, int threads, size_t rowBytes, size_t minBytes, int multiple, std::vector<int> &at)
{
    const int least = std::max(multiple, int(minBytes / std::max<size_t>(1, rowBytes)) / multiple * multiple);
    at.assign(1, 0);
    for (int r = 0; r < rows;) {
        const int n = std::max(least, (rows - r) / (2 * threads) / multiple * multiple);
        r = std::min(rows, r + n);
        at.push_back(r);
    }
}

constexpr size_t kLeastItemBytes = 16 << 10;
constexpr int kRowsPerLine = 64 / int(sizeof(float));

// A product stage of a step: its rows in chunks, the chunks in one equal
// share per thread. Each share is one item of the step's loop, and its holder
// takes its chunks in order from the share's cursor, then takes what is left
// of the others' shares: the threads finish a stage together on a quiet
// machine, and a thread off its CPU holds the others up by one chunk at most,
// not by a long item.
struct Shares {
    int rows = 0, chunkRows = 1, chunks = 0, count = 1;
    Shares() = default;
    Shares(int rows, int chunkRows, int shares)
        : rows(rows), chunkRows(chunkRows), chunks((rows + chunkRows - 1) / chunkRows), count(shares)
    {
    }
    int first(int share) const { return int(int64_t(chunks) * share / count); }
    int rowOf(int chunk) const { return std::min(rows, chunk * chunkRows); }
};

// Rows per chunk: a multiple of `multiple`, at least minBytes of weights.
int chunkRows(size_t rowBytes, size_t minBytes, int multiple)
{
    const int n = int((minBytes + rowBytes - 1) / std::max<size_t>(1, rowBytes));
    return std::max(multiple, (n + multiple - 1) / multiple * multiple);
}

// What a layer's product stages and the serial work between them write, one
// per layer, so that a late thread's writes land where that layer's values
// already are and never in a later layer's: the residual after o and after
// down, SwiGLU's output, and the norms and prepared inputs of the products
// (and the attention's output, which o reads as it is where its weights are
// not quantised).
struct LayerState {
    std::vector<float> residual; // after o, then after down, each starting on a cache line
    float *afterO = nullptr, *afterDown = nullptr;
    std::vector<float> q, partial, att, g, hQ, hGu;
    RowInput inQ, in2Q, inGu, in2Gu, inO, inDown;
};

struct Scratch {
    std::vector<float> x, cs, sn;
    std::vector<int> headItems;
    RowInput in, in2, inHead;
    std::vector<LayerState> layers;
    // Each product chunk's flag holds the number of the step that last wrote
    // it: set once the chunk's results are in place.
    std::unique_ptr<std::atomic<uint32_t>[]> chunkDone;
    size_t chunkDoneSize = 0;
    uint32_t step = 0;
    // The fused head's best row per item.
    std::vector<float> headValue;
    std::vector<int> headIndex;
    // Each layer's counters (items done per key/value head, per stage), each
    // on its own cache line: items finish on different threads at once.
    struct alignas(64) Counter {
        std::atomic<int> n{0};
    };
    std::unique_ptr<Counter[]> ready;
    int readySize = 0;
    // Each product stage's share cursors (the next chunk of each share).
    std::unique_ptr<Counter[]> cursors;
    int cursorsSize = 0;
};

Scratch &scratch()
{
    thread_local Scratch s;
    return s;
}

// The cache row a step writes is on lines no core holds: asked for before the
// product that fills it, they arrive while the weights stream instead of
// stalling the store after it.
void prefetchForWrite(const uint16_t *row, int n)
{
    for (int b = 0; b < n * 2; b += 64)
        __builtin_prefetch(reinterpret_cast<const char *>(row) + b, 1, 3);
}

// Bytes an item will read, warmed a few lines at a time while it waits for
// its input; at most kWarmBytes of them, well inside a core's second-level cache.
struct Span {
    const uint8_t *p = nullptr;
    size_t bytes = 0;
    static constexpr size_t kWarmBytes = 128 << 10;
    static constexpr size_t kLinesPerLook = 4;
    Span() = default;
    Span(const void *at, size_t n) : p(static_cast<const uint8_t *>(at)), bytes(std::min(n, kWarmBytes)) {}
    // Warms the next lines; false once all are asked for.
    bool warm()
    {
        if (bytes == 0)
            return false;
        for (size_t i = 0; i < kLinesPerLook && bytes > 0; ++i) {
            __builtin_prefetch(p, 0, 2);
            const size_t step = std::min<size_t>(64, bytes);
            p += step;
            bytes -= step;
        }
        return true;
    }
};

compute::ThreadScratch &rowBuffers()
{
    thread_local compute::ThreadScratch buffers;
    return buffers;
}

float *rowBuffer(size_t n)
{
    return rowBuffers().get(0, n).data();
}

std::atomic<int64_t> g_caughtUp{0};
std::atomic<int> g_stallEvery{0};

// For tests: the n-th piece of work a thread takes (a chunk or an item) stalls it.
void stallForTesting(int n)
{
    if (const int every = g_stallEvery.load(std::memory_order_relaxed); every > 0 && n % every == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// For tests: a hold armed (1), being held (2), ended by the others taking the
// step on (3), or given up on (4).
std::atomic<int> g_hold{0};

// The armed hold, taken by the first thread to get here: it waits until the
// others have opened what follows (`wentOn`), or ten seconds.
void holdForTesting(const std::atomic<int> &wentOn)
{
    int armed = 1;
    if (g_hold.load(std::memory_order_relaxed) != 1 || !g_hold.compare_exchange_strong(armed, 2))
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (wentOn.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    g_hold.store(wentOn.load(std::memory_order_acquire) != 0 ? 3 : 4);
}

// A thread that has waited this long for a stage does what is missing of it:
// far past a chunk's time or the serial work's, far short of the OS's slices.
constexpr auto kLateAfter = std::chrono::microseconds(150);
// For a product stage, how long no chunk of it may be taken or reported done
// before the thread waiting for it takes it up: its chunks take a few
// microseconds each (the longest, gate/up's, about 15 on a slow core) and the
// serial work after them under 15, so a stage this still has a thread off its
// CPU. Waiting the whole kLateAfter there kept every other thread idle for
// it: on a guest whose host takes its CPUs away now and then, several such
// stalls a step.
constexpr auto kStalledAfter = std::chrono::microseconds(40);

} // namespace

int64_t Qwen3AsrModel::lateStagesCaughtUp()
{
    return g_caughtUp.load(std::memory_order_relaxed);
}

void Qwen3AsrModel::stallChunksForTesting(int every)
{
    g_stallEvery.store(std::max(0, every), std::memory_order_relaxed);
}

void Qwen3AsrModel::holdStageForTesting()
{
    g_hold.store(1);
}

bool Qwen3AsrModel::heldStageWasTakenOn()
{
    return g_hold.load() == 3;
}

int Qwen3AsrModel::decodeNext(compute::ThreadPool &pool, KvCache &cache, const float *x, float *out, int threads) const
{
    makeRoom(cache, 1, &pool);
    // The rescored head keeps several rows per item and decides after them:
    // it stays a loop of its own.
    if (headPrecision() == HeadPrecision::rescored) {
        decodeStep(pool, cache, x, out, nullptr, threads);
        return headArgmax(pool, out);
    }
    int token = -1;
    decodeStep(pool, cache, x, out, &token, threads);
    return token;
}

void Qwen3AsrModel::decodeStep(compute::ThreadPool &pool, KvCache &cache, const float *input, float *out, int *token,
                               int taking) const
{
    const auto &t = m_config.text;
    const int H = t.hidden, hd = t.headDim, nh = t.heads, nkv = t.kvHeads, I = t.intermediate;
    const int qDim = nh * hd, group = nh / nkv, halfDim = hd / 2;
    const int capacity = cache.capacity, pos = cache.length, len = pos + 1;
    const float eps = float(t.rmsEps);
    const float scale = 1.0f / std::sqrt(float(hd));
    // The pool's size fixes how the attention splits a long cache, and with it
    // the step's bits; `threads` (those taking part) only how the products'
    // chunks are shared out at the start.
    const int poolThreads = pool.size();
    const int threads = taking > 0 ? std::min(taking, poolThreads) : poolThreads;

    Scratch &s = scratch();
    // The residuals start on a cache line (see the o and down items' bounds).
    auto lineAligned = [](std::vector<float> &v) {
        return reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(v.data()) + 63) & ~uintptr_t(63));
    };
    s.x.resize(size_t(H) + kRowsPerLine);
    float *const x = lineAligned(s.x);
    std::copy(input, input + H, x);
    s.layers.resize(size_t(t.layers));
    const size_t residualStride = (size_t(H) + kRowsPerLine - 1) / kRowsPerLine * kRowsPerLine;
    for (int l = 0; l < t.layers; ++l) {
        const auto &L = m_decLayers[size_t(l)];
        LayerState &ls = s.layers[size_t(l)];
        if (ls.residual.size() != 2 * residualStride + kRowsPerLine) {
            ls.residual.assign(2 * residualStride + kRowsPerLine, 0.f);
            ls.afterO = lineAligned(ls.residual);
            ls.afterDown = ls.afterO + residualStride;
        }
        ls.q.resize(size_t(qDim));
        ls.att.resize(size_t(qDim));
        ls.g.resize(size_t(I));
        ls.hQ.resize(size_t(H));
        ls.hGu.resize(size_t(H));
        ls.inQ.size(L.q.w);
        ls.in2Q.size(L.k.w);
        ls.inGu.size(L.gate.w);
        ls.in2Gu.size(L.up.w);
        ls.inO.size(L.o.w);
        ls.inDown.size(L.down.w);
    }
    if (token)
        s.inHead.size(*m_head);
    // The layer's input: the step's, or the residual after the layer before.
    auto residualIn = [&](int l) -> const float * { return l == 0 ? x : s.layers[size_t(l) - 1].afterDown; };
    s.cs.resize(size_t(halfDim));
    s.sn.resize(size_t(halfDim));
    for (int j = 0; j < halfDim; ++j) {
        const double ang = double(pos) * m_ropeInvFreq[size_t(j)];
        s.cs[size_t(j)] = float(std::cos(ang));
        s.sn[size_t(j)] = float(std::sin(ang));
    }
    auto rope = [&](float *vec) {
        for (int j = 0; j < halfDim; ++j) {
            const float a = vec[j], b = vec[j + halfDim];
            vec[j] = a * s.cs[size_t(j)] - b * s.sn[size_t(j)];
            vec[j + halfDim] = b * s.cs[size_t(j)] + a * s.sn[size_t(j)];
        }
    };
    // Long contexts split each key/value head's positions over several items
    // when there are threads enough to share them, merged from their running
    // maxima and sums by the head's last item to finish. (On fewer threads a
    // head's rows in one item read faster than in short pieces.)
    constexpr int kSplitRows = 64;
    const int wanted = std::clamp(len / kSplitRows, 1, std::max(1, poolThreads * 4 / nkv));
    const int splitLen = (len + wanted - 1) / wanted;
    const int splits = (len + splitLen - 1) / splitLen; // no split is left empty
    const size_t partialStride = size_t(hd) + 2; // max, sum, unnormalised output
    if (splits > 1)
        for (LayerState &ls : s.layers)
            ls.partial.resize(size_t(nh) * splits * partialStride);

    // The gate/up items prepare the down product's input from the rows they
    // finish, so their bounds fall on its quantisation units.
    const int guMultiple = std::max(64, m_decLayers.front().down.w.groupSize);
    // o, gate/up, down and the head, in that order.
    enum : int { kO, kGu, kDown, kProductStages };
    Shares stage[kProductStages + 1];
    {
        const auto &L0 = m_decLayers.front();
        // o and down add their rows into the residual: bounds on whole cache
        // lines of it, so two chunks on two cores never write one line.
        stage[kO] = Shares(H, chunkRows(L0.o.w.rowBytes(), kLeastItemBytes, kRowsPerLine), threads);
        stage[kGu] = Shares(I, chunkRows(L0.gate.w.rowBytes() + L0.up.w.rowBytes(), kLeastItemBytes, guMultiple), threads);
        stage[kDown] = Shares(H, chunkRows(L0.down.w.rowBytes(), kLeastItemBytes, kRowsPerLine), threads);
    }
    // The whole step is one loop: each layer's items follow the previous
    // layer's, and a stage's items wait for the one before it through
    // per-layer counters instead of the workers meeting at a loop's end. The
    // serial work between stages (a norm and the rounding of the next
    // products' input) falls to the item that finishes its stage, so no
    // thread waits for the caller to post the next loop.
    const int perGroup = group + 2, productItems = nkv * perGroup;
    const int attentionItems = productItems + nkv * splits;
    const int perLayer = attentionItems + kProductStages * threads;
    // The head's items follow the last layer's (headArgmax's items and their
    // best rows, so the same token): they read their rows ahead while the
    // last layer finishes instead of after a loop of their own starts.
    const WeightMatrix &hw = *m_head;
    const bool headExact = headPrecision() == HeadPrecision::exact;
    int headItems = 0;
    if (token) {
        stage[kProductStages] = Shares(hw.rows, chunkRows(hw.rowBytes(), 2 * kLeastItemBytes, 16), threads);
        headItems = threads;
        s.headValue.assign(size_t(headItems), -std::numeric_limits<float>::infinity());
        s.headIndex.assign(size_t(headItems), -1);
    }
    // The cursors: per layer, its three stages' shares; then the head's.
    const int layerCursors = kProductStages * threads;
    const int cursorCount = t.layers * layerCursors + headItems;
    if (s.cursorsSize < cursorCount) {
        s.cursors = std::make_unique<Scratch::Counter[]>(size_t(cursorCount));
        s.cursorsSize = cursorCount;
    }
    auto cursor = [&](int l, int st, int share) -> std::atomic<int> & {
        return s.cursors[size_t(l) * layerCursors + size_t(st) * threads + share].n;
    };
    // Every product chunk's flag: per layer its o, gate/up and down chunks.
    // Then its q/k/v items, its attention items (room for the most splits)
    // and each key/value head's merge of them.
    const int layerChunks = stage[kO].chunks + stage[kGu].chunks + stage[kDown].chunks;
    const int mostSplits = std::max(1, poolThreads * 4 / nkv);
    const int layerFlags = layerChunks + productItems + nkv * mostSplits + nkv;
    const size_t flagCount = size_t(t.layers) * size_t(layerFlags);
    if (s.chunkDoneSize < flagCount) {
        s.chunkDone = std::make_unique<std::atomic<uint32_t>[]>(flagCount);
        s.chunkDoneSize = flagCount;
        s.step = 0;
    }
    if (++s.step == 0) { // wrapped: no flag may hold this number from long ago
        for (size_t i = 0; i < s.chunkDoneSize; ++i)
            s.chunkDone[i].store(0, std::memory_order_relaxed);
        s.step = 1;
    }
    const uint32_t step = s.step;
    auto chunkFlag = [&](int l, int st, int c) -> std::atomic<uint32_t> & {
        const int before = st == kO ? 0 : st == kGu ? stage[kO].chunks : stage[kO].chunks + stage[kGu].chunks;
        return s.chunkDone[size_t(l) * layerFlags + size_t(before + c)];
    };
    // Items: q/k/v (0 .. productItems), attention splits, then the merges.
    auto itemFlag = [&](int l, int i) -> std::atomic<uint32_t> & {
        return s.chunkDone[size_t(l) * layerFlags + size_t(layerChunks + i)];
    };
    auto commitItem = [&](int l, int i) {
        return itemFlag(l, i).exchange(step, std::memory_order_acq_rel) != step;
    };
    const int splitFlags = productItems, mergeFlags = productItems + nkv * mostSplits;
    // A chunk's results are in place: whether this call is the first to say so.
    auto commit = [&](int l, int st, int c) {
        return chunkFlag(l, st, c).exchange(step, std::memory_order_acq_rel) != step;
    };
    // A layer's cursors are set by its q/k/v items, a few each: every later
    // item of the layer waits for those (and the last layer's set the head's).
    auto setCursors = [&](int l, int item) {
        const int n = layerCursors + (l + 1 == t.layers ? headItems : 0);
        for (int c = item; c < n; c += productItems) {
            const int st = c / threads, share = c % threads;
            cursor(l, st, share).store(stage[st].first(share), std::memory_order_relaxed);
        }
    };
    // Share `share`'s chunks, then what is left of the others' (rows r0, r1
    // to chunk()); the chunks it was the first to finish. (The head's chunks,
    // the step's last, are not flagged: nothing waits for them inside the loop.)
    auto runShares = [&](int l, int st, int share, auto &&chunk) {
        const Shares &sh = stage[st];
        int ran = 0;
        for (int k = 0; k < sh.count; ++k) {
            const int from = (share + k) % sh.count, end = sh.first(from + 1);
            std::atomic<int> &next = cursor(l, st, from);
            for (int c; (c = next.load(std::memory_order_relaxed)) < end;) {
                c = next.fetch_add(1, std::memory_order_relaxed);
                if (c >= end)
                    break;
                stallForTesting(c);
                chunk(sh.rowOf(c), sh.rowOf(c + 1));
                ran += st == kProductStages || commit(l, st, c) ? 1 : 0;
            }
        }
        return ran;
    };
    auto shareRows = [&](int st, int share, int &r0, int &r1) {
        r0 = stage[st].rowOf(stage[st].first(share));
        r1 = stage[st].rowOf(stage[st].first(share + 1));
    };
    const int64_t layerItems = int64_t(t.layers) * perLayer;
    // Per layer: the key/value heads' counters, then the stages' finish
    // counters and their ready flags.
    // (and, per product stage, the cursor of the threads catching it up).
    enum : int { kInReady, kAttnDone, kOReady, kODone, kGuReady, kGuDone, kDownReady, kDownDone, kORedo, kGuRedo,
                 kDownRedo, kStages };
    const int syncStride = nkv + kStages;
    const int syncSize = t.layers * syncStride + 1; // and the head's ready flag
    if (s.readySize < syncSize) {
        s.ready = std::make_unique<Scratch::Counter[]>(size_t(syncSize));
        s.readySize = syncSize;
    }
    for (int i = 0; i < syncSize; ++i)
        s.ready[size_t(i)].n.store(0, std::memory_order_relaxed);
    auto sync = [&](int l, int which) -> std::atomic<int> & {
        return s.ready[size_t(l) * syncStride + nkv + which].n;
    };
    auto kvCounter = [&](int l, int kv) -> std::atomic<int> & { return s.ready[size_t(l) * syncStride + kv].n; };
    auto rows = [](const WeightMatrix &w, int r0, int r1) {
        return Span{w.row(r0), size_t(r1 - r0) * w.rowBytes()};
    };
    auto downPieces = [&](int l) { return RowInput::piecewise(m_decLayers[size_t(l)].down.w, guMultiple); };
    // The product stages' chunks and the serial work after each stage, as
    // functions of the layer alone: whichever thread runs them, and however
    // often, they write the same values to the same places.
    auto layerInput = [&](int l) {
        const auto &L = m_decLayers[size_t(l)];
        LayerState &ls = s.layers[size_t(l)];
        ops::rmsNorm(residualIn(l), ls.hQ.data(), 1, H, L.inNorm.data(), eps);
        ls.inQ.prepare(L.q.w, ls.hQ.data());
        if (!(sameLayout(L.q.w, L.k.w) && sameLayout(L.q.w, L.v.w)))
            ls.in2Q.prepare(L.k.w, ls.hQ.data());
        if (RowInput::piecewise(L.o.w, group * hd))
            ls.inO.startPieces(L.o.w);
    };
    auto oChunk = [&](int l, int c0, int c1) {
        const auto &L = m_decLayers[size_t(l)];
        LayerState &ls = s.layers[size_t(l)];
        float *y = rowBuffer(size_t(stage[kO].chunkRows));
        ls.inO.product(L.o.w, L.o.biasOrNull(), c0, c1, y);
        const float *in = residualIn(l);
        for (int r = c0; r < c1; ++r)
            ls.afterO[r] = in[r] + y[r - c0];
    };
    // After o: the residual normalised for gate/up.
    auto oThen = [&](int l) {
        const auto &L = m_decLayers[size_t(l)];
        LayerState &ls = s.layers[size_t(l)];
        ops::rmsNorm(ls.afterO, ls.hGu.data(), 1, H, L.postNorm.data(), eps);
        ls.inGu.prepare(L.gate.w, ls.hGu.data());
        if (!sameLayout(L.gate.w, L.up.w))
            ls.in2Gu.prepare(L.up.w, ls.hGu.data());
        if (downPieces(l))
            ls.inDown.startPieces(L.down.w);
    };
    // gate/up with SwiGLU; the chunks prepare the down product's input from
    // the rows they finish, so their bounds fall on its units.
    auto guChunk = [&](int l, int c0, int c1) {
        const auto &L = m_decLayers[size_t(l)];
        LayerState &ls = s.layers[size_t(l)];
        const RowInput &inUp = sameLayout(L.gate.w, L.up.w) ? ls.inGu : ls.in2Gu;
        compute::ThreadScratch &mine = rowBuffers();
        float *g = mine.get(0, size_t(stage[kGu].chunkRows)).data();
        float *u = mine.get(1, size_t(stage[kGu].chunkRows)).data();
        ls.inGu.product(L.gate.w, L.gate.biasOrNull(), c0, c1, g);
        inUp.product(L.up.w, L.up.biasOrNull(), c0, c1, u);
        kernels::swiglu(g, u, g, c1 - c0);
        std::copy(g, g + (c1 - c0), ls.g.data() + c0);
        if (downPieces(l))
            ls.inDown.preparePiece(L.down.w, ls.g.data(), c0, c1);
    };
    auto guThen = [&](int l) {
        if (!downPieces(l))
            s.layers[size_t(l)].inDown.prepare(m_decLayers[size_t(l)].down.w, s.layers[size_t(l)].g.data());
    };
    auto downChunk = [&](int l, int c0, int c1) {
        const auto &L = m_decLayers[size_t(l)];
        LayerState &ls = s.layers[size_t(l)];
        float *y = rowBuffer(size_t(stage[kDown].chunkRows));
        ls.inDown.product(L.down.w, L.down.biasOrNull(), c0, c1, y);
        for (int r = c0; r < c1; ++r)
            ls.afterDown[r] = ls.afterO[r] + y[r - c0];
    };
    std::atomic<int> &headReady = s.ready[size_t(syncSize) - 1].n;
    // After down: the next layer's input, or the output and the head's input.
    auto downThen = [&](int l) {
        if (l + 1 < t.layers) {
            layerInput(l + 1);
            return;
        }
        ops::rmsNorm(s.layers[size_t(l)].afterDown, out, 1, H, m_finalNorm.data(), eps);
        if (token)
            s.inHead.prepare(hw, out, headExact);
    };
    // Per stage: its done counter, the flag it opens, its chunks and serial work.
    struct StageSync {
        int done, opens;
    };
    const StageSync stageSync[kProductStages] = {{kODone, kGuReady}, {kGuDone, kDownReady}, {kDownDone, kInReady}};
    auto opened = [&](int l, int st) -> std::atomic<int> & {
        return st == kDown ? (l + 1 < t.layers ? sync(l + 1, kInReady) : headReady) : sync(l, stageSync[st].opens);
    };
    auto runChunk = [&](int l, int st, int c0, int c1) {
        if (st == kO)
            oChunk(l, c0, c1);
        else if (st == kGu)
            guChunk(l, c0, c1);
        else
            downChunk(l, c0, c1);
    };
    auto runThen = [&](int l, int st) {
        if (st == kO)
            oThen(l);
        else if (st == kGu)
            guThen(l);
        else
            downThen(l);
    };
    // The item that brings a stage's count of chunks to all of them runs the
    // serial work and opens the next stage.
    auto finish = [&](int l, int st, int count) {
        if (count == 0
            || sync(l, stageSync[st].done).fetch_add(count, std::memory_order_acq_rel) != stage[st].chunks - count
            || opened(l, st).load(std::memory_order_acquire) != 0) // a catch-up opened it
            return;
        runThen(l, st);
        opened(l, st).store(1, std::memory_order_release);
    };
    // Every chunk's results in place. A thread counts the chunks it finished
    // only once it is out of the stage, so the count alone would keep a stage
    // shut for as long as a thread that finished some of it is off its CPU.
    auto allChunksIn = [&](int l, int st) {
        for (int c = 0; c < stage[st].chunks; ++c)
            if (chunkFlag(l, st, c).load(std::memory_order_acquire) != step)
                return false;
        return true;
    };
    // A stage a thread has waited on too long: its chunks not yet done, then
    // (the last of them done, or its finisher late) the serial work.
    // Threads catching one stage up share its missing chunks through a
    // cursor of their own; once that has passed them all, a thread still
    // waiting (the one that took a chunk over being late too) does any left.
    auto catchUp = [&](int l, int st) {
        int ran = 0, redone = 0;
        std::atomic<int> &redo = sync(l, kORedo + st);
        const bool shared = redo.load(std::memory_order_relaxed) < stage[st].chunks;
        for (int next = 0;;) {
            const int c = shared ? redo.fetch_add(1, std::memory_order_relaxed) : next++;
            if (c >= stage[st].chunks)
                break;
            if (chunkFlag(l, st, c).load(std::memory_order_acquire) == step)
                continue;
            runChunk(l, st, stage[st].rowOf(c), stage[st].rowOf(c + 1));
            ran += commit(l, st, c) ? 1 : 0;
            ++redone;
        }
        finish(l, st, ran);
        if (opened(l, st).load(std::memory_order_acquire) == 0 && allChunksIn(l, st)) {
            runThen(l, st);
            opened(l, st).store(1, std::memory_order_release);
            ++redone;
        }
        if (redone > 0)
            g_caughtUp.fetch_add(1, std::memory_order_relaxed);
    };
    // The q/k/v items: a query head normed and rotated into the layer's
    // queries, or a key or value row into the cache.
    auto qkvItem = [&](int l, int item) {
        const auto &L = m_decLayers[size_t(l)];
        LayerState &ls = s.layers[size_t(l)];
        const int kv = item / perGroup, role = item % perGroup;
        float *row = rowBuffer(size_t(hd));
        if (role < group) {
            const int hh = kv * group + role;
            ls.inQ.product(L.q.w, L.q.biasOrNull(), hh * hd, (hh + 1) * hd, row);
            ops::rmsNorm(row, row, 1, hd, L.qNorm.data(), eps);
            rope(row);
            std::copy(row, row + hd, ls.q.data() + size_t(hh) * hd);
            return;
        }
        const bool kvShare = sameLayout(L.q.w, L.k.w) && sameLayout(L.q.w, L.v.w);
        const RowInput &in = kvShare ? ls.inQ : ls.in2Q;
        if (role == group) {
            uint16_t *at = cache.k[size_t(l)].data() + (size_t(kv) * capacity + pos) * hd;
            prefetchForWrite(at, hd);
            in.product(L.k.w, L.k.biasOrNull(), kv * hd, (kv + 1) * hd, row);
            ops::rmsNorm(row, row, 1, hd, L.kNorm.data(), eps);
            rope(row);
            kernels::storeHalf(row, at, hd);
            if (cache.exact())
                std::copy(row, row + hd, cache.kExact[size_t(l)] + (size_t(kv) * capacity + pos) * hd);
        } else {
            uint16_t *at = cache.v[size_t(l)].data() + (size_t(kv) * capacity + pos) * hd;
            prefetchForWrite(at, hd);
            in.product(L.v.w, L.v.biasOrNull(), kv * hd, (kv + 1) * hd, row);
            kernels::storeHalf(row, at, hd);
            if (cache.exact())
                std::copy(row, row + hd, cache.vExact[size_t(l)] + (size_t(kv) * capacity + pos) * hd);
        }
    };
    // The first to finish an item sets its share of the cursors (a later
    // one must not set them back) and counts it.
    auto qkvDone = [&](int l, int item) {
        if (!commitItem(l, item))
            return;
        setCursors(l, item);
        kvCounter(l, item / perGroup).fetch_add(1, std::memory_order_acq_rel);
    };
    auto oPieces = [&](int l) { return RowInput::piecewise(m_decLayers[size_t(l)].o.w, group * hd); };
    // One split of a key/value head's cached rows for its query heads: the
    // whole softmax's output when it is the only split, else its running
    // maximum, sum and unnormalised output.
    auto attItem = [&](int l, int kv, int sp) {
        LayerState &ls = s.layers[size_t(l)];
        const int j0 = sp * splitLen, j1 = std::min(len, j0 + splitLen), n = j1 - j0;
        const uint16_t *kb = cache.k[size_t(l)].data() + (size_t(kv) * capacity + j0) * hd;
        const uint16_t *vb = cache.v[size_t(l)].data() + (size_t(kv) * capacity + j0) * hd;
        compute::ThreadScratch &mine = rowBuffers();
        float *sc = mine.get(0, size_t(group) * n).data();
        float *o = mine.get(1, size_t(group) * (hd + 2)).data();
        float *mt = o + size_t(group) * hd;
        // The group's query heads share one read of the keys and of the values
        // (an exact cache's fp32 rows in plain products).
        const size_t first = (size_t(kv) * capacity + j0) * hd;
        const float *kx = cache.exact() ? cache.kExact[size_t(l)] + first : nullptr;
        const float *vx = cache.exact() ? cache.vExact[size_t(l)] + first : nullptr;
        if (kx) {
            for (int gq = 0; gq < group; ++gq)
                for (int j = 0; j < n; ++j)
                    sc[size_t(gq) * n + j] =
                        scale * compute::dot(ls.q.data() + size_t(kv * group + gq) * hd, kx + size_t(j) * hd, hd);
        } else {
            kernels::halfScores(ls.q.data() + size_t(kv * group) * hd, group, kb, n, hd, scale, sc, vb);
        }
        for (int gq = 0; gq < group; ++gq) {
            float *p = sc + size_t(gq) * n;
            float m;
            const double total = kernels::expShifted(p, n, &m);
            if (splits == 1) {
                // A lone split is the whole softmax: normalise the weights now.
                const float inv = float(1.0 / total);
                for (int j = 0; j < n; ++j)
                    p[j] *= inv;
            }
            mt[2 * gq] = m;
            mt[2 * gq + 1] = float(total);
        }
        std::fill(o, o + size_t(group) * hd, 0.f);
        if (vx) {
            for (int gq = 0; gq < group; ++gq)
                for (int j = 0; j < n; ++j)
                    compute::axpy(sc[size_t(gq) * n + j], vx + size_t(j) * hd, o + size_t(gq) * hd, hd);
        } else {
            kernels::halfWeightedSum(sc, group, vb, n, hd, o, size_t(hd));
        }
        for (int gq = 0; gq < group; ++gq) {
            const int hh = kv * group + gq;
            if (splits == 1) {
                std::copy(o + size_t(gq) * hd, o + size_t(gq + 1) * hd, ls.att.data() + size_t(hh) * hd);
                continue;
            }
            float *dst = ls.partial.data() + (size_t(hh) * splits + sp) * partialStride;
            dst[0] = mt[2 * gq];
            dst[1] = mt[2 * gq + 1];
            std::copy(o + size_t(gq) * hd, o + size_t(gq + 1) * hd, dst + 2);
        }
    };
    // A key/value head's splits merged from their running maxima and sums.
    auto mergeHead = [&](int l, int kv) {
        LayerState &ls = s.layers[size_t(l)];
        float *o = rowBuffers().get(1, size_t(hd)).data();
        for (int hh = kv * group; hh < (kv + 1) * group; ++hh) {
            const float *p = ls.partial.data() + size_t(hh) * splits * partialStride;
            float m = -std::numeric_limits<float>::infinity();
            for (int sp = 0; sp < splits; ++sp)
                m = std::max(m, p[sp * partialStride]);
            double total = 0;
            std::fill(o, o + hd, 0.f);
            for (int sp = 0; sp < splits; ++sp) {
                const float w = std::exp(p[sp * partialStride] - m);
                total += double(w) * p[sp * partialStride + 1];
                compute::axpy(w, p + sp * partialStride + 2, o, hd);
            }
            const float inv = float(1.0 / total);
            for (int d = 0; d < hd; ++d)
                o[d] *= inv;
            std::copy(o, o + hd, ls.att.data() + size_t(hh) * hd);
        }
    };
    // Each key/value head's attention, once final, is prepared as its part
    // of the o product's input there and then; the last head's opens o.
    auto attentionDone = [&](int l, int kv) {
        const auto &L = m_decLayers[size_t(l)];
        LayerState &ls = s.layers[size_t(l)];
        if (oPieces(l))
            ls.inO.preparePiece(L.o.w, ls.att.data(), kv * group * hd, (kv + 1) * group * hd);
        if (!commitItem(l, mergeFlags + kv)
            || sync(l, kAttnDone).fetch_add(1, std::memory_order_acq_rel) != nkv - 1)
            return;
        if (!oPieces(l))
            ls.inO.prepare(L.o.w, ls.att.data());
        sync(l, kOReady).store(1, std::memory_order_release);
    };
    // The last of a head's splits to finish merges them, inside the loop.
    auto splitDone = [&](int l, int kv, int sp) {
        if (!commitItem(l, splitFlags + kv * mostSplits + sp))
            return;
        if (splits == 1) {
            attentionDone(l, kv);
            return;
        }
        if (kvCounter(l, kv).fetch_add(1, std::memory_order_acq_rel) != perGroup + splits - 1)
            return;
        mergeHead(l, kv);
        attentionDone(l, kv);
    };
    // A key/value head's q/k/v items not done yet (once the layer's input is there).
    auto catchUpHead = [&](int l, int kv) {
        if (sync(l, kInReady).load(std::memory_order_acquire) == 0 && l > 0)
            catchUp(l - 1, kDown);
        if (sync(l, kInReady).load(std::memory_order_acquire) == 0)
            return false;
        bool did = false;
        for (int item = kv * perGroup; item < (kv + 1) * perGroup; ++item) {
            if (itemFlag(l, item).load(std::memory_order_acquire) == step)
                continue;
            qkvItem(l, item);
            qkvDone(l, item);
            did = true;
        }
        return did;
    };
    // The layer's attention not done yet, and what it waits for.
    auto catchUpAttention = [&](int l) {
        bool did = false;
        for (int kv = 0; kv < nkv; ++kv) {
            if (kvCounter(l, kv).load(std::memory_order_acquire) < perGroup)
                did = catchUpHead(l, kv) || did;
            if (kvCounter(l, kv).load(std::memory_order_acquire) < perGroup)
                continue;
            for (int sp = 0; sp < splits; ++sp) {
                if (itemFlag(l, splitFlags + kv * mostSplits + sp).load(std::memory_order_acquire) == step)
                    continue;
                attItem(l, kv, sp);
                splitDone(l, kv, sp);
                did = true;
            }
            // Its splits all done, their merge (or the lone split's) late.
            const bool merged = itemFlag(l, mergeFlags + kv).load(std::memory_order_acquire) == step;
            if (merged)
                continue;
            if (splits == 1) {
                attentionDone(l, kv);
                did = true;
            } else if (kvCounter(l, kv).load(std::memory_order_acquire) == perGroup + splits) {
                mergeHead(l, kv);
                attentionDone(l, kv);
                did = true;
            }
        }
        if (sync(l, kAttnDone).load(std::memory_order_acquire) == nkv && sync(l, kOReady).load(std::memory_order_acquire) == 0) {
            if (!oPieces(l))
                s.layers[size_t(l)].inO.prepare(m_decLayers[size_t(l)].o.w, s.layers[size_t(l)].att.data());
            sync(l, kOReady).store(1, std::memory_order_release);
            did = true;
        }
        if (did)
            g_caughtUp.fetch_add(1, std::memory_order_relaxed);
    };
    // How far a product stage has come: its chunks taken (its shares'
    // cursors) and reported done. Both only grow within a step.
    auto stageProgress = [&](int l, int st) {
        int64_t n = sync(l, stageSync[st].done).load(std::memory_order_relaxed);
        for (int share = 0; share < threads; ++share)
            n += cursor(l, st, share).load(std::memory_order_relaxed);
        return n;
    };
    // What a wait is for, when it lasts: a product stage's end, the layer's
    // attention, or one key/value head's q/k/v items.
    enum : int { kLateAttention = kProductStages, kLateHead };
    // Items are handed out in order and each waits only for earlier ones, so
    // the earliest unfinished item never waits: every wait ends.
    // A waiting item reads ahead the bytes it will read (into the core's
    // second-level cache): the wait then spends memory bandwidth the step
    // needs anyway instead of none. `after` is the product stage (of layer
    // l) whose end the wait is for, if any: a wait that lasts catches it up.
    auto waitFor = [&](const std::atomic<int> &c, int target, Span a = {}, Span b = {}, int l = -1, int after = -1) {
        auto late = [&] {
            if (after < kProductStages)
                catchUp(l, after);
            else if (after == kLateAttention)
                catchUpAttention(l);
            else if (catchUpHead(l, after - kLateHead))
                g_caughtUp.fetch_add(1, std::memory_order_relaxed);
        };
        std::chrono::steady_clock::time_point since{};
        int64_t seen = -1;
        for (int spins = 0; c.load(std::memory_order_acquire) < target;) {
            if (a.warm() || b.warm())
                continue;
            compute::ThreadPool::relax(spins++, true);
            if (after < 0 || spins % 64 != 0)
                continue;
            const auto now = std::chrono::steady_clock::now();
            if (after < kProductStages) {
                // A product stage is late once it stops moving, however long it ran.
                const int64_t moved = stageProgress(l, after);
                if (moved != seen) {
                    seen = moved;
                    since = now;
                } else if (now - since > kStalledAfter) {
                    late();
                    seen = -1;
                }
            } else if (since == std::chrono::steady_clock::time_point{}) {
                since = now;
            } else if (now - since > kLateAfter) {
                late();
                since = now;
            }
        }
    };
    layerInput(0);
    sync(0, kInReady).store(1, std::memory_order_relaxed);

    pool.parallelFor(layerItems + headItems, [&](int64_t whole) {
        if (whole >= layerItems) {
            const int item = int(whole - layerItems);
            int r0, r1;
            shareRows(kProductStages, item, r0, r1);
            waitFor(headReady, 1, rows(hw, r0, r1), {}, t.layers - 1, kDown);
            float *y = rowBuffer(size_t(stage[kProductStages].chunkRows));
            float &value = s.headValue[size_t(item)];
            int &index = s.headIndex[size_t(item)];
            // Chunks come in any order: of equal maxima the first row wins.
            runShares(t.layers - 1, kProductStages, item, [&](int c0, int c1) {
                s.inHead.product(hw, nullptr, c0, c1, y);
                const int b = kernels::firstMaxIndex(y, c1 - c0);
                if (index < 0 || y[b] > value || (y[b] == value && c0 + b < index)) {
                    value = y[b];
                    index = c0 + b;
                }
            });
            return;
        }
        const int l = int(whole / perLayer);
        int item = int(whole % perLayer);
        const auto &L = m_decLayers[size_t(l)];
        if (item < productItems) {
            // The q/k/v heads: each key/value head's items (its query heads,
            // its key, its value) come together, and its attention items,
            // after every product item, start as soon as those are done.
            const int kv = item / perGroup, role = item % perGroup;
            if (role < group)
                waitFor(sync(l, kInReady), 1, rows(L.q.w, (kv * group + role) * hd, (kv * group + role + 1) * hd), {},
                        l - 1, l > 0 ? kDown : -1);
            else
                waitFor(sync(l, kInReady), 1, rows(role == group ? L.k.w : L.v.w, kv * hd, (kv + 1) * hd), {}, l - 1,
                        l > 0 ? kDown : -1);
            stallForTesting(item + 1);
            qkvItem(l, item);
            qkvDone(l, item);
            return;
        }
        if (item < attentionItems) {
            const int kv = (item - productItems) / splits, sp = (item - productItems) % splits;
            const int j0 = sp * splitLen, j1 = std::min(len, j0 + splitLen);
            const uint16_t *kb = cache.k[size_t(l)].data() + (size_t(kv) * capacity + j0) * hd;
            const uint16_t *vb = cache.v[size_t(l)].data() + (size_t(kv) * capacity + j0) * hd;
            // The step's own row is still being written: only the older ones.
            const size_t older = size_t(std::min(j1, pos) - j0) * hd * sizeof(uint16_t);
            waitFor(kvCounter(l, kv), perGroup, Span(kb, older), Span(vb, older), l, kLateHead + kv);
            stallForTesting(item);
            attItem(l, kv, sp);
            splitDone(l, kv, sp);
            return;
        }
        item -= attentionItems;
        const int st = item / threads, share = item % threads;
        int r0, r1;
        shareRows(st, share, r0, r1);
        // o waits for the attention; gate/up for o, down for gate/up (and
        // catches either up when it waits too long).
        const int before = st == kO ? -1 : st - 1;
        if (st == kO)
            waitFor(sync(l, kOReady), 1, rows(L.o.w, r0, r1), {}, l, kLateAttention);
        else if (st == kGu)
            waitFor(sync(l, kGuReady), 1, rows(L.gate.w, r0, r1), rows(L.up.w, r0, r1), l, before);
        else
            waitFor(sync(l, kDownReady), 1, rows(L.down.w, r0, r1), {}, l, before);
        const int ran = runShares(l, st, share, [&](int c0, int c1) { runChunk(l, st, c0, c1); });
        if (ran > 0 && l == 0 && st == kGu)
            holdForTesting(opened(l, kDown));
        finish(l, st, ran);
    }, threads);
    cache.length = pos + 1;
    if (token) {
        // The first of equal maxima wins, as in a scan from the first row.
        int best = -1;
        for (int i = 0; i < headItems; ++i) {
            const int at = s.headIndex[size_t(i)];
            if (at < 0)
                continue;
            const float v = s.headValue[size_t(i)];
            if (best < 0 || v > s.headValue[size_t(best)] || (v == s.headValue[size_t(best)] && at < s.headIndex[size_t(best)]))
                best = i;
        }
        *token = s.headIndex[size_t(best)];
    }
}

int Qwen3AsrModel::headArgmax(compute::ThreadPool &pool, const float *hidden) const
{
    const WeightMatrix &w = *m_head;
    const int rows = w.rows;
    const HeadPrecision precision = headPrecision();
    // Rescoring needs the fast scores to differ from the exact ones at all.
    const bool rescore = precision == HeadPrecision::rescored && w.format == WeightMatrix::Format::Affine
        && kernels::intDotHandles(w.cols, w.groupSize, w.bits);
    RowInput &in = scratch().in;
    in.prepare(w, hidden, precision == HeadPrecision::exact);
    // Shrinking items: the head is a fifth of the weights of a step, and its
    // last item is what the next step waits for.
    std::vector<int> &at = scratch().headItems;
    guidedSplit(rows, pool.size(), w.rowBytes(), 4 * kLeastItemBytes, 16, at);
    const int items = int(at.size()) - 1;
    struct Best {
        float value;
        int index;
        bool operator<(const Best &o) const { return value > o.value || (value == o.value && index < o.index); }
    };
    const int keep = rescore ? kRescoreKeptPerItem : 1;
    std::vector<Best> best(size_t(items) * size_t(keep), Best{-std::numeric_limits<float>::infinity(), -1});
    pool.parallelFor(items, [&](int64_t item) {
        const int r0 = at[size_t(item)], r1 = at[size_t(item) + 1];
        float *y = rowBuffer(size_t(r1 - r0));
        in.product(w, nullptr, r0, r1, y);
        Best *mine = best.data() + size_t(item) * size_t(keep);
        if (keep == 1) {
            const int b = kernels::firstMaxIndex(y, r1 - r0);
            mine[0] = {y[b], r0 + b};
            return;
        }
        // The item's best few, largest first (a short insertion list).
        for (int i = 0; i < r1 - r0; ++i) {
            if (!(y[i] > mine[keep - 1].value))
                continue;
            int at = keep - 1;
            while (at > 0 && y[i] > mine[at - 1].value) {
                mine[at] = mine[at - 1];
                --at;
            }
            mine[at] = {y[i], r0 + i};
        }
    });
    if (!rescore) {
        // The first of equal maxima wins, as in a scan from the first row.
        Best top = best[0];
        for (const Best &b : best)
            if (b.value > top.value)
                top = b;
        return top.index;
    }
    // The integer scores choose the candidates; products of the fp32 input
    // decide among them, so near ties go the way the exact head would send them.
    std::sort(best.begin(), best.end());
    const size_t candidates = std::min(best.size(), size_t(kRescoreCandidates));
    RowInput &exact = scratch().in2;
    exact.prepare(w, hidden, true);
    Best top{-std::numeric_limits<float>::infinity(), -1};
    for (size_t i = 0; i < candidates && best[i].index >= 0; ++i) {
        float v = 0;
        exact.product(w, nullptr, best[i].index, best[i].index + 1, &v);
        if (Best{v, best[i].index} < top)
            top = {v, best[i].index};
    }
    return top.index;
}

} // namespace brintovale::qwen3
