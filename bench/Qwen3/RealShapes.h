#pragma once
// What the engine benchmarks share: the 0.6B 4-bit shapes for a random
// checkpoint, and the memory-bandwidth bound of one decoding step.
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"

#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdint>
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
    return shape;
}

// Read bandwidth of this machine over a buffer far larger than the caches.
inline double readBandwidthGBs(qwen3::ThreadPool &pool)
{
    const size_t n = size_t(512) << 20;
    std::vector<uint8_t> buf(n, 1);
    std::vector<double> sums(size_t(pool.size()) * 8, 0);
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        const int64_t blocks = 1024;
        pool.parallelFor(blocks, [&](int64_t b) {
            const float *p = reinterpret_cast<const float *>(buf.data() + n / blocks * b);
            const float *q = p + n / blocks / 8;
            sums[size_t(b % pool.size()) * 8] += qwen3::kernels::dot(p, q, int(n / blocks / 8));
        });
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, double(n) / s / 1e9); // each block's dot reads the whole block
    }
    return best;
}

// Bytes a decode step must read: every text linear plus the tied head.
inline double weightBytesPerToken(const qwen3::SyntheticSpec &shape)
{
    const double bitsPerWeight = shape.bits + 32.0 / shape.groupSize; // codes + bf16 scale and bias
    const double textWeights = double(shape.textLayers)
            * (double(shape.hidden) * (shape.heads + 2 * shape.kvHeads) * shape.headDim
               + double(shape.heads) * shape.headDim * shape.hidden + 3.0 * shape.hidden * shape.intermediate)
        + double(shape.vocab) * shape.hidden;
    return textWeights * bitsPerWeight / 8;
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

} // namespace brintovale::bench
