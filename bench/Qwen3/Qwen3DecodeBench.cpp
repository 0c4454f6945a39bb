// Times single decoding steps of the engine on a checkpoint of real shapes with
// a key/value cache already holding a given number of positions (random
// contents: the cost of a step does not depend on them), and the thread pool's
// own cost per parallel loop. Beside each, the memory-bandwidth bound of a
// step: the least time the same threads take to read the bytes a step reads
// (the weights of every product and the head, the cache's keys and values),
// measured before and after the steps. --hot times the one-row product on
// one thread over weights already in the core's caches (a 4-bit matrix with
// groups of 64, 1,024 inputs wide), what a step's work costs beside its reads.
// --stream reads a matrix of that layout far larger than the caches: plainly on
// one thread and on all, and through the one-row product, in long chunks the
// threads take freely and in stages of a step's sizes whose threads all meet at
// each stage's end, as a step's do.
//
// --load N runs every length twice, quiet and then beside a companion process
// of N threads that each take a core and stream through memory of their own
// (as a build or a browser beside the recognition would), each run with the
// bound measured in it.
//
// Each length's line ends with the host's steal on the CPUs during its steps:
// on a guest, how much of the machine was not there to measure.
//
// --paired then times each step again followed by one plain read of its bytes,
// and prints the median of those ratios: the bound read beside each step
// rather than minutes away from most of them.
//
// --attention times the step's attention over the cache on its own: every
// layer's key/value heads (8 of 128, two query heads each) split into items
// as a step splits them, the threads meeting at each layer's end; each pass
// over the layers followed at once by a plain read of the same rows in the
// same items, and the median of those ratios printed. The cache of all 28
// layers is larger than the last-level cache, so its rows come from memory,
// as in a step; --layers N takes fewer (one on one thread keeps a few hundred
// positions in the core's own caches: the attention's arithmetic alone).
//
// --threads N decodes on a pool of N threads instead of one per CPU it may run on.
// --follow-load has each step take the threads the engine's decoding takes
// (the cores other work leaves free, looked at every tenth of a second) and
// reports how many it took on average.
//
//   bench_qwen3_decode [--dir DIR] [--past N[,N...]] [--steps N] [--load N] [--threads N] [--follow-load] [--hot]
//                      [--stream] [--paired] [--attention [--layers N]] [--isa NAME] [--int-dot NAME]
// (--help prints these; an argument it does not know ends it before any measurement.)
#include "bench/ProcessCpuTime.h"
#include "bench/Qwen3/Companion.h"
#include "bench/Qwen3/KernelOptions.h"
#include "bench/Qwen3/RealShapes.h"
#include "Platform/SpeechModels/Qwen3/CacheKernels.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The host's steal (jiffies) on the CPUs this process may run on, from
// /proc/stat: time a guest's CPUs were runnable and the host ran something
// else, which holds a step's meetings up as a thread off its CPU does.
int64_t stealJiffies()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return -1;
    QFile f(QStringLiteral("/proc/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    int64_t steal = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        int cpu = -1;
        long long v[8] = {};
        if (line.startsWith("cpu") && line.size() > 3 && line[3] >= '0' && line[3] <= '9'
            && std::sscanf(line.constData(), "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &v[0], &v[1], &v[2],
                           &v[3], &v[4], &v[5], &v[6], &v[7])
                == 9
            && cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set))
            steal += v[7];
    }
    return steal;
}

// Microseconds per parallelFor of `items` near-empty items.
double loopMicros(ThreadPool &pool, int items, int loops)
{
    std::vector<int64_t> sink(size_t(items) * 16, 0);
    const double t0 = now();
    for (int l = 0; l < loops; ++l)
        pool.parallelFor(items, [&](int64_t i) { sink[size_t(i) * 16] += i; });
    return (now() - t0) / loops * 1e6;
}

// A 4-bit matrix with groups of 64, 1,024 inputs wide, of random codes (every
// byte, or one a line where only the reads count), and an input prepared for it.
struct SyntheticMatrix {
    WeightMatrix w;
    std::vector<uint8_t> codes;
    std::vector<float> prepared, sums;
    SyntheticMatrix(int rows, bool everyByte)
    {
        w.format = WeightMatrix::Format::Affine;
        w.rows = rows;
        w.cols = 1024;
        w.bits = 4;
        w.groupSize = 64;
        codes.assign(size_t(w.rows) * w.rowBytes(), 0);
        std::mt19937 rng(1);
        for (size_t i = 0; i < codes.size(); i += everyByte ? 1 : 64)
            codes[i] = uint8_t(rng());
        w.data = codes.data();
        // Exact bf16 values, as in the checkpoints, so the packed scale words are read.
        w.scales.assign(size_t(w.rows) * size_t(w.groups()), 0.0078125f);
        w.biases.assign(size_t(w.rows) * size_t(w.groups()), -0.0625f);
        kernels::packScaleBias(w);
        std::vector<float> x(size_t(w.cols));
        for (auto &v : x)
            v = float(rng() % 1000) / 500.f - 1.f;
        prepared.resize(size_t(w.cols));
        sums.resize(size_t(w.groups()));
        kernels::prepareAffineInput(x.data(), w.cols, w.groupSize, w.bits, prepared.data(), sums.data());
    }
    void product(int r0, int r1, float *y) const { kernels::matvecRows(w, prepared.data(), sums.data(), r0, r1, y); }
};

// The one-row product from the caches: the least of many short runs, so a
// run the machine interrupted does not count.
void hotMatvec()
{
    const SyntheticMatrix m(4096, true);
    const WeightMatrix &w = m.w;
    std::vector<float> y(size_t(w.rows));
    std::printf("one-row product from the caches, %s on %s, %s scales, one thread:\n",
                kernels::intDotName(kernels::activeIntDot()), compute::isaName(compute::activeIsa()),
                w.scaleBias.empty() ? "fp32" : "packed bf16");
    for (int rows : {128, 512, 4096}) {
        const int reps = std::max(1, 6400 / rows);
        double best = 1e9;
        for (int trial = 0; trial < 400; ++trial) {
            const double t0 = now();
            for (int i = 0; i < reps; ++i)
                m.product(0, rows, y.data());
            best = std::min(best, (now() - t0) / reps);
        }
        const double bytes = double(rows) * double(w.rowBytes() + size_t(w.groups()) * 4);
        std::printf("  %4d rows (%4.0f KB): %7.2f us, %.1f GB/s\n", rows, bytes / 1024, best * 1e6, bytes / best / 1e9);
    }
}

// Memory read rates of the one-row product against a plain read of the same bytes.
void streamRates()
{
    const SyntheticMatrix m(3072 * 150, false); // 265 MB with the scale words, about a step's weights
    const WeightMatrix &w = m.w;
    std::vector<float> y(size_t(w.rows));
    const std::vector<Qwen3AsrModel::ByteRange> ranges{{w.data, m.codes.size()},
                                                       {w.scaleBias.data(), w.scaleBias.size() * sizeof(uint32_t)}};
    const double bytes = double(brintovale::bench::rangeBytes(ranges));
    ThreadPool &pool = ThreadPool::shared();
    const int threads = pool.size();
    ThreadPool one(1);
    std::printf("reading %.0f MB (4-bit rows of 1,024 with packed scale words), best of 7 passes:\n", bytes / 1e6);
    std::printf("  plain read, 1 thread: %.1f GB/s\n", bytes / brintovale::bench::streamReadSeconds(one, ranges) / 1e9);
    std::printf("  plain read, %d threads: %.1f GB/s\n", threads,
                bytes / brintovale::bench::streamReadSeconds(pool, ranges) / 1e9);
    auto best = [&](auto &&pass) {
        double least = 1e9;
        for (int i = 0; i < 7; ++i) {
            const double t0 = now();
            pass();
            least = std::min(least, now() - t0);
        }
        return bytes / least / 1e9;
    };
    auto product = [&](int r0, int r1) { m.product(r0, r1, y.data() + r0); };
    std::printf("  product, chunks of 512 rows taken freely: %.1f GB/s\n", best([&] {
                    pool.parallelFor((w.rows + 511) / 512, [&](int64_t c) {
                        product(int(c) * 512, std::min(w.rows, int(c) * 512 + 512));
                    });
                }));
    // A stage: one equal share per thread, read in chunks of 64 rows, then all meet.
    for (int stage : {1024, 3072})
        std::printf("  product, stages of %d rows (%d KB) whose threads meet: %.1f GB/s\n", stage,
                    int(size_t(stage) * (w.rowBytes() + size_t(w.groups()) * 4) >> 10), best([&] {
                        for (int s0 = 0; s0 + stage <= w.rows; s0 += stage)
                            pool.parallelFor(threads, [&](int64_t i) {
                                const int r0 = s0 + int(int64_t(stage) * i / threads);
                                const int r1 = s0 + int(int64_t(stage) * (i + 1) / threads);
                                for (int r = r0; r < r1; r += 64)
                                    product(r, std::min(r1, r + 64));
                            });
                    }));
}
// The step's attention alone at each length (see --attention above).
void attentionRates(ThreadPool &pool, const std::vector<int> &pasts, int passes, int layers)
{
    constexpr int nkv = 8, group = 2, hd = 128;
    const int threads = pool.size();
    std::printf("the step's attention alone, %s, %d threads, %d layers of %d key/value heads:\n",
                compute::isaName(compute::activeIsa()), threads, layers, nkv);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.f, 1.f);
    for (int past : pasts) {
        const int len = std::max(1, past);
        // The engine's split of a head's rows over items.
        const int wanted = std::clamp(len / 64, 1, std::max(1, threads * 4 / nkv));
        const int splitLen = (len + wanted - 1) / wanted;
        const int splits = (len + splitLen - 1) / splitLen;
        const size_t headRows = size_t(len) * hd;
        std::vector<uint16_t> k(size_t(layers) * nkv * headRows), v(k.size());
        std::vector<float> row(static_cast<size_t>(hd));
        for (auto *store : {&k, &v})
            for (size_t i = 0; i < store->size(); i += size_t(hd)) {
                for (auto &x : row)
                    x = noise(rng);
                kernels::storeHalf(row.data(), store->data() + i, hd);
            }
        std::vector<float> q(size_t(nkv) * group * hd);
        for (auto &x : q)
            x = noise(rng) * 0.3f;
        const float scale = 1.f / std::sqrt(float(hd));
        std::vector<std::vector<float>> scores(size_t(nkv) * splits), outs(size_t(nkv) * splits);
        for (size_t i = 0; i < scores.size(); ++i) {
            scores[i].assign(size_t(group) * splitLen, 0.f);
            outs[i].assign(size_t(group) * hd, 0.f);
        }
        std::vector<uint64_t> sinks(size_t(nkv) * splits * 8, 0);
        auto item = [&](int l, int64_t it, bool plain) {
            const int kv = int(it / splits), sp = int(it % splits);
            const int j0 = sp * splitLen, n = std::min(len, j0 + splitLen) - j0;
            const size_t first = (size_t(l) * nkv + kv) * headRows + size_t(j0) * hd;
            if (plain) {
                // The item's keys and values read once, nothing computed.
                uint64_t x0 = 0, x1 = 0;
                for (const uint16_t *base : {k.data() + first, v.data() + first}) {
                    const uint64_t *w = reinterpret_cast<const uint64_t *>(base);
                    for (size_t i = 0; i + 2 <= size_t(n) * hd / 4; i += 2) {
                        x0 ^= w[i];
                        x1 ^= w[i + 1];
                    }
                }
                sinks[size_t(it) * 8] ^= x0 ^ x1;
                return;
            }
            float *s = scores[size_t(it)].data();
            float *o = outs[size_t(it)].data();
            kernels::halfScores(q.data() + size_t(kv) * group * hd, group, k.data() + first, n, hd, scale, s,
                                v.data() + first);
            for (int g = 0; g < group; ++g) {
                float m;
                kernels::expShifted(s + size_t(g) * n, n, &m);
            }
            std::fill(o, o + size_t(group) * hd, 0.f);
            kernels::halfWeightedSum(s, group, v.data() + first, n, hd, o, size_t(hd));
        };
        auto pass = [&](bool plain) {
            const double t0 = now();
            for (int l = 0; l < layers; ++l)
                pool.parallelFor(int64_t(nkv) * splits, [&](int64_t it) { item(l, it, plain); });
            return now() - t0;
        };
        pass(false);
        pass(true);
        std::vector<double> ratios, times, reads;
        for (int i = 0; i < passes; ++i) {
            const double t = pass(false), r = pass(true);
            ratios.push_back(t / r);
            times.push_back(t);
            reads.push_back(r);
        }
        std::sort(ratios.begin(), ratios.end());
        std::sort(times.begin(), times.end());
        std::sort(reads.begin(), reads.end());
        const size_t n = ratios.size();
        const double layerBytes = double(nkv) * 2 * double(headRows) * 2;
        std::printf("past %4d: %d items a layer of %d rows; a layer %.1f us median, %.1f fastest; its plain read %.1f "
                    "us median (%.1f GB/s); each pass ÷ the read after it: median %.2fx (quartiles %.2fx, %.2fx); "
                    "load %.1f\n",
                    past, nkv * splits, splitLen, times[n / 2] / layers * 1e6, times.front() / layers * 1e6,
                    reads[n / 2] / layers * 1e6, layerBytes * layers / reads[n / 2] / 1e9, ratios[n / 2], ratios[n / 4],
                    ratios[n * 3 / 4], brintovale::bench::loadAverage());
        volatile uint64_t keep = 0;
        for (uint64_t x : sinks)
            keep = keep ^ x;
        (void)keep;
    }
}
} // namespace

int main(int argc, char **argv)
{
    // Every argument is read before the companion starts (before any thread of ours).
    QString dir = QStringLiteral("/tmp/qwen3-06b-4bit");
    // The prompts of the whole clip's 11 s and 35 s clips: their first steps' past.
    std::vector<int> pasts{174, 486};
    int steps = 40, threads = 0, loadThreads = 0, attentionLayers = 28;
    bool hot = false, stream = false, followLoad = false, paired = false, attention = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--hot"))
            hot = true;
        else if (!std::strcmp(argv[i], "--follow-load"))
            followLoad = true;
        else if (!std::strcmp(argv[i], "--stream"))
            stream = true;
        else if (!std::strcmp(argv[i], "--paired"))
            paired = true;
        else if (!std::strcmp(argv[i], "--attention"))
            attention = true;
        else if (!std::strcmp(argv[i], "--layers") && i + 1 < argc)
            attentionLayers = std::max(1, std::atoi(argv[++i]));
        else if (const int taken = brintovale::bench::takeKernelOption(argc, argv, i)) { // --isa, --int-dot
            if (taken < 0)
                return 2;
        } else if (!std::strcmp(argv[i], "--load") && i + 1 < argc)
            loadThreads = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            dir = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--steps") && i + 1 < argc)
            steps = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--past") && i + 1 < argc) {
            pasts.clear();
            for (const auto &p : QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(',')))
                pasts.push_back(std::max(0, p.toInt()));
        } else
            return brintovale::bench::refuseArgument(
                argv[0], argv[i],
                "[--dir DIR] [--past N[,N...]] [--steps N] [--load N] [--threads N] [--follow-load] [--hot] "
                "[--stream] [--paired] [--attention [--layers N]] [--isa TIER] [--int-dot FORM]");
    }
    brintovale::bench::Companion companion(loadThreads);
    QCoreApplication app(argc, argv);
    if (hot) {
        hotMatvec();
        return 0;
    }
    if (stream) {
        streamRates();
        return 0;
    }
    std::unique_ptr<ThreadPool> own;
    if (threads > 0)
        own = std::make_unique<ThreadPool>(threads);
    ThreadPool &pool = own ? *own : ThreadPool::shared();
    if (attention) {
        attentionRates(pool, pasts, steps, attentionLayers);
        return 0;
    }
    for (int items : {1, 8, 32, 256})
        std::printf("pool: %d threads, parallelFor of %3d items: %.2f us\n", pool.size(), items,
                    loopMicros(pool, items, 20000));

    QString error;
    auto engine = Qwen3AsrEngine::load(dir, &error);
    if (!engine) {
        std::fprintf(stderr, "load failed (write one with bench_qwen3_asr --dir DIR): %s\n", qPrintable(error));
        return 1;
    }
    const Qwen3AsrModel &model = engine->model();
    const auto &t = model.config().text;
    std::printf("kernels %s, %d layers, hidden %d\n", kernels::phaseKernels().c_str(), t.layers, t.hidden);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.f, 1.f);
    for (int past : pasts) {
        auto cache = model.newCache(past + steps + 1);
        std::vector<float> row(size_t(t.headDim));
        for (auto *store : {&cache.k, &cache.v})
            for (auto &layer : *store)
                for (size_t i = 0; i < layer.size(); i += row.size()) {
                    for (auto &v : row)
                        v = noise(rng);
                    kernels::storeHalf(row.data(), layer.data() + i, int(row.size()));
                }
        cache.length = past;
        std::vector<float> e(size_t(t.hidden)), h(size_t(t.hidden));
        int tok = 100;
        // One step to warm the caches and the pool.
        model.embedToken(tok, e.data());
        model.decode(pool, cache, e.data(), 1, h.data());
        // What a step at this length reads, for the bound.
        auto ranges = model.decodeWeightRanges();
        const size_t weightBytes = brintovale::bench::rangeBytes(ranges);
        brintovale::bench::appendCacheRanges(ranges, model, cache, past + steps / 2);
        const int start = cache.length;
        double quietBound = 0;
        auto run = [&](const char *label) {
            cache.length = start;
            double bound = brintovale::bench::streamReadSeconds(pool, ranges);
            // A step is what the engine runs per token: the layers and the head in one loop.
            double stepS = 0, fastest = 1e9;
            std::vector<double> each;
            const double cpu0 = brintovale::bench::cpuSeconds();
            const int64_t caughtUp0 = Qwen3AsrModel::lateStagesCaughtUp();
            LoadFollowingThreads follow(pool);
            const int64_t steal0 = stealJiffies();
            const double wall0 = now();
            double taking = 0;
            for (int s = 0; s < steps; ++s) {
                model.embedToken(tok, e.data());
                const double t0 = now();
                const int n = followLoad ? follow.next() : pool.size();
                taking += n;
                tok = model.decodeNext(pool, cache, e.data(), h.data(), n);
                const double t1 = now();
                stepS += t1 - t0;
                fastest = std::min(fastest, t1 - t0);
                each.push_back(t1 - t0);
            }
            // The share of the CPUs' time the host took during the steps.
            const double stolen = double(stealJiffies() - steal0) / double(sysconf(_SC_CLK_TCK))
                / ((now() - wall0) * ThreadPool::defaultThreads());
            std::sort(each.begin(), each.end());
            const double cpu = brintovale::bench::cpuSeconds() - cpu0;
            const int64_t caughtUp = Qwen3AsrModel::lateStagesCaughtUp() - caughtUp0;
            // The head on its own, for the share of a step it takes.
            double headS = 0;
            for (int s = 0; s < steps; ++s) {
                const double t0 = now();
                tok = model.headArgmax(pool, h.data());
                headS += now() - t0;
            }
            bound = std::min(bound, brintovale::bench::streamReadSeconds(pool, ranges));
            if (quietBound == 0)
                quietBound = bound;
            const double step = stepS / steps, median = each[each.size() / 2], p90 = each[each.size() * 9 / 10];
            // The bound is the least of its passes, so the fastest step is its fair
            // match on a busy machine; the mean is what a transcript takes.
            std::printf("past %4d%s: step %.2f ms mean, %.2f ms fastest, %.2f median, %.2f at the 90th percentile, %.2f "
                        "slowest (head+argmax alone %.2f ms), CPU %.2f ms/step; bound %.2f ms (%.0f MB of weights + %.0f "
                        "MB of cache at %.1f GB/s): mean %.2fx, median %.2fx, p90 %.2fx, fastest %.2fx the bound",
                        past, label, step * 1e3, fastest * 1e3, median * 1e3, p90 * 1e3, each.back() * 1e3,
                        headS * 1e3 / steps, cpu * 1e3 / steps, bound * 1e3, weightBytes / 1e6,
                        (brintovale::bench::rangeBytes(ranges) - weightBytes) / 1e6,
                        brintovale::bench::rangeBytes(ranges) / bound / 1e9, step / bound, median / bound, p90 / bound,
                        fastest / bound);
            if (bound != quietBound)
                std::printf(" (mean %.2fx, median %.2fx the quiet run's bound)", step / quietBound, median / quietBound);
            std::printf("; %.2f stages a step caught up for a late thread; %.1f threads a step; load %.1f",
                        double(caughtUp) / steps, taking / steps, brintovale::bench::loadAverage());
            if (steal0 >= 0)
                std::printf("; the host's steal %.1f %% of the CPUs' time", stolen * 100);
            std::printf("\n");
            if (!paired)
                return;
            // Each step against a plain read of the same bytes right after it: on
            // a guest whose memory's rate moves by half within seconds, a step's
            // median against the least of a few passes minutes apart mostly
            // measures the drift.
            cache.length = start;
            std::vector<double> ratios, reads;
            for (int s = 0; s < steps; ++s) {
                model.embedToken(tok, e.data());
                const double t0 = now();
                tok = model.decodeNext(pool, cache, e.data(), h.data(), pool.size());
                const double stepTime = now() - t0;
                const double read = brintovale::bench::streamReadSeconds(pool, ranges, 1);
                ratios.push_back(stepTime / read);
                reads.push_back(read);
            }
            std::sort(ratios.begin(), ratios.end());
            std::sort(reads.begin(), reads.end());
            const size_t n = ratios.size();
            std::printf("past %4d%s, paired: each step ÷ the plain read after it: median %.2fx (quartiles %.2fx, "
                        "%.2fx), fastest %.2fx; the reads %.2f ms median, %.2f fastest\n",
                        past, label, ratios[n / 2], ratios[n / 4], ratios[n * 3 / 4], ratios.front(),
                        reads[n / 2] * 1e3, reads.front() * 1e3);
        };
        run(companion.running() ? " quiet" : "");
        if (companion.running()) {
            companion.start();
            char label[64];
            std::snprintf(label, sizeof label, " beside %d streaming threads", loadThreads);
            run(label);
            companion.stop();
        }
    }
    return 0;
}
