#pragma once
// What the engine benchmarks share: the 0.6B 4-bit shapes for a random
// checkpoint, and the memory-bandwidth bound of one decoding step.
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace brintovale::bench {

inline qwen3::SyntheticSpec realShapes06B()
{
    qwen3::SyntheticSpec shape;
    shape.audioDModel = 896;
    shape.audioLayers = 18;
    shape.audioHeads = 14;
    shape.audioFfn = 3584;
    shape.melBins = 128;
    shape.convChannels = 480;
    shape.nWindow = 50;
    shape.nWindowInfer = 800;
    shape.hidden = 1024;
    shape.textLayers = 28;
    shape.intermediate = 3072;
    shape.heads = 16;
    shape.kvHeads = 8;
    shape.headDim = 128;
    shape.vocab = 151936;
    shape.bits = 4;
    shape.groupSize = 64;
    shape.keepWeights = false;
    shape.weightScale = 0.02f;
    shape.chatWords = true;
    return shape;
}

// The shortest time of `passes` passes the pool takes to read these bytes once,
// in seconds: the memory-bandwidth bound of a step that reads them. Measured on
// the bytes themselves, in the same run and with the same threads as the steps
// it bounds, so a busy machine moves both alike; the least of several passes
// keeps one disturbed pass out.
inline double streamReadSeconds(compute::ThreadPool &pool, const std::vector<qwen3::Qwen3AsrModel::ByteRange> &ranges,
                                int passes = 7)
{
    struct Piece {
        const uint64_t *p;
        size_t words;
    };
    std::vector<Piece> pieces;
    constexpr size_t kPiece = size_t(128) << 10;
    for (const auto &r : ranges) {
        // Whole aligned words inside the range.
        const uintptr_t a = (reinterpret_cast<uintptr_t>(r.data) + 7) & ~uintptr_t(7);
        const uintptr_t e = (reinterpret_cast<uintptr_t>(r.data) + r.bytes) & ~uintptr_t(7);
        for (uintptr_t at = a; at < e; at += kPiece)
            pieces.push_back({reinterpret_cast<const uint64_t *>(at), size_t(std::min<uintptr_t>(kPiece, e - at)) / 8});
    }
    std::vector<uint64_t> sinks(size_t(pool.size()) * 8, 0);
    std::atomic<int> slot{0};
    double best = 1e9;
    for (int pass = 0; pass < passes; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        pool.parallelFor(int64_t(pieces.size()), [&](int64_t i) {
            const Piece &pc = pieces[size_t(i)];
            uint64_t x0 = 0, x1 = 0, x2 = 0, x3 = 0;
            size_t w = 0;
            for (; w + 4 <= pc.words; w += 4) {
                x0 ^= pc.p[w];
                x1 ^= pc.p[w + 1];
                x2 ^= pc.p[w + 2];
                x3 ^= pc.p[w + 3];
            }
            for (; w < pc.words; ++w)
                x0 ^= pc.p[w];
            sinks[size_t(slot.fetch_add(1, std::memory_order_relaxed) % pool.size()) * 8] ^= x0 ^ x1 ^ x2 ^ x3;
        });
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    volatile uint64_t keep = 0;
    for (uint64_t v : sinks)
        keep = keep ^ v;
    (void)keep;
    return best;
}

inline size_t rangeBytes(const std::vector<qwen3::Qwen3AsrModel::ByteRange> &ranges)
{
    size_t n = 0;
    for (const auto &r : ranges)
        n += r.bytes;
    return n;
}

// The cache's rows a step reads when it holds `rows` positions (every layer's
// keys and values, each key/value head's rows contiguous), after `ranges`.
inline void appendCacheRanges(std::vector<qwen3::Qwen3AsrModel::ByteRange> &ranges,
                              const qwen3::Qwen3AsrModel &model, const qwen3::Qwen3AsrModel::KvCache &cache, int rows)
{
    const auto &t = model.config().text;
    for (int l = 0; l < t.layers; ++l)
        for (int kv = 0; kv < t.kvHeads; ++kv)
            for (const auto *store : {&cache.k, &cache.v})
                ranges.push_back({(*store)[size_t(l)].data() + size_t(kv) * size_t(cache.capacity) * size_t(t.headDim),
                                  size_t(std::clamp(rows, 0, cache.capacity)) * size_t(t.headDim) * 2});
}

// Bytes a decode step also reads from the key/value cache (IEEE half keys and
// values of every layer) when it holds `positions` entries.
inline double cacheBytesPerToken(const qwen3::SyntheticSpec &shape, double positions)
{
    return double(shape.textLayers) * shape.kvHeads * shape.headDim * 2.0 * 2.0 * positions;
}

// The machine's one-minute load, printed beside every figure.
inline double loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : -1;
}

// The engine on the checkpoint in `dir`, written there first with `shape` when
// the folder holds none; null (with the reason printed) when either fails.
inline std::unique_ptr<qwen3::Qwen3AsrEngine> loadOrWriteCheckpoint(const QString &dir, const qwen3::SyntheticSpec &shape)
{
    QString error;
    if (!QFileInfo::exists(QDir(dir).filePath(QStringLiteral("model.safetensors")))) {
        qwen3::SyntheticCheckpoint ckpt;
        if (!ckpt.write(dir, shape, &error)) {
            std::fprintf(stderr, "cannot write the checkpoint: %s\n", qPrintable(error));
            return nullptr;
        }
    }
    if (const std::string problem = compute::tierEnvironmentWarning(); !problem.empty())
        std::fprintf(stderr, "%s\n", problem.c_str());
    auto engine = qwen3::Qwen3AsrEngine::load(dir, &error);
    if (!engine)
        std::fprintf(stderr, "load failed: %s\n", qPrintable(error));
    return engine;
}

} // namespace brintovale::bench
