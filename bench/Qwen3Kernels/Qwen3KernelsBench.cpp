// Times the affine products one worker runs, per kernel form, on 0.6B shapes:
// the decode matvec over a matrix far larger than the caches (GB/s of weights
// read) and the prefill GEMM (GMAC/s). One thread, so the figures say what a
// kernel costs rather than how busy the machine is.
//
//   bench_qwen3_kernels [--bits 4|8] [--rows M]
#include "bench/Qwen3/KernelOptions.h"
#include "Platform/SpeechModels/Qwen3/CacheKernels.h"
#include "Platform/SpeechModels/Qwen3/CausalAttention.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {
double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the calling thread: what a kernel costs, however busy the machine.
double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Matrix {
    std::vector<uint32_t> words;
    WeightMatrix w;
};

Matrix randomAffine(int rows, int cols, int bits, int group)
{
    Matrix m;
    std::mt19937 rng(1);
    m.words.resize(size_t(rows) * cols * bits / 32);
    for (auto &v : m.words)
        v = rng();
    m.w.format = WeightMatrix::Format::Affine;
    m.w.rows = rows;
    m.w.cols = cols;
    m.w.bits = bits;
    m.w.groupSize = group;
    m.w.data = reinterpret_cast<const uint8_t *>(m.words.data());
    std::uniform_real_distribution<float> d(-0.01f, 0.01f);
    m.w.scales.resize(size_t(rows) * (cols / group));
    m.w.biases.resize(m.w.scales.size());
    // bf16 values, as checkpoints store them, so the loader's packed words apply.
    auto bf16 = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        u &= 0xFFFF0000u;
        std::memcpy(&f, &u, 4);
        return f;
    };
    for (auto &v : m.w.scales)
        v = bf16(d(rng));
    for (auto &v : m.w.biases)
        v = bf16(d(rng));
    kernels::packScaleBias(m.w);
    return m;
}
} // namespace

int main(int argc, char **argv)
{
    int bits = 4, M = 158;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--bits") && i + 1 < argc)
            bits = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--rows") && i + 1 < argc)
            M = std::atoi(argv[++i]);
        else if (const int taken = brintovale::bench::takeKernelOption(argc, argv, i)) { // --isa: the forms a tier runs
            if (taken < 0)
                return 1;
        } else
            return brintovale::bench::refuseArgument(argv[0], argv[i],
                                                     "[--bits N] [--rows N] [--isa TIER] [--int-dot FORM] [--float-dot FORM]");
    }
    const int K = 1024, group = 64;
    ThreadPool one(1);
    std::mt19937 rng(2);
    std::normal_distribution<float> nd(0.f, 1.f);
    std::vector<float> x(size_t(M) * 3072);
    for (auto &v : x)
        v = nd(rng);

    // The tied head's shape: 151936 x 1024, about 95 MiB with its scales.
    const Matrix head = randomAffine(151936, K, bits, group);
    // Codes plus the scale and bias words the integer forms read (the fp32 form reads twice those).
    const double headBytes = double(head.w.rows) * (head.w.rowBytes() + 4.0 * head.w.groups());
    const Matrix up = randomAffine(3072, K, bits, group), down = randomAffine(1024, 3072, bits, group);
    std::vector<float> y(size_t(151936) * 4);
    using kernels::IntDot;
    for (IntDot dot : {IntDot::Off, IntDot::Avx2, IntDot::AvxVnni, IntDot::Avx512Vnni, IntDot::Avx512Bw}) {
        if (!kernels::setIntDot(dot))
            continue;
        std::vector<float> xp(static_cast<size_t>(K)), xs(static_cast<size_t>(K / group));
        kernels::prepareAffineInput(x.data(), K, group, bits, xp.data(), xs.data());
        double best = 1e9;
        for (int rep = 0; rep < 5; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            kernels::matvecRows(head.w, xp.data(), xs.data(), 0, head.w.rows, y.data());
            best = std::min(best, seconds(t0));
        }
        // A matrix that stays in the core's cache (1024 x 1024): the kernel's own
        // rate, on the thread's CPU time, apart from the memory's.
        double hot = 1e9;
        for (int rep = 0; rep < 5; ++rep) {
            const double t0 = threadSeconds();
            for (int k = 0; k < 20; ++k)
                kernels::matvecRows(up.w, xp.data(), xs.data(), 0, 1024, y.data());
            hot = std::min(hot, (threadSeconds() - t0) / 20);
        }
        const double hotBytes = 1024.0 * (up.w.rowBytes() + 4.0 * up.w.groups());
        double gemm = 1e9;
        for (int rep = 0; rep < 3; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            ops::linear(one, up.w, x.data(), M, y.data());
            ops::linear(one, down.w, x.data(), M, y.data());
            gemm = std::min(gemm, seconds(t0));
        }
        // The same products on every worker, for the scaling (this one depends on how busy the machine is).
        ThreadPool &all = ThreadPool::shared();
        double bestAll = 1e9;
        for (int rep = 0; rep < 10; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            all.parallelRanges(head.w.rows, 512, [&](int64_t r0, int64_t r1) {
                kernels::matvecRows(head.w, xp.data(), xs.data(), int(r0), int(r1), y.data() + r0);
            });
            bestAll = std::min(bestAll, seconds(t0));
        }
        double gemmAll = 1e9;
        for (int rep = 0; rep < 5; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            ops::linear(all, up.w, x.data(), M, y.data());
            ops::linear(all, down.w, x.data(), M, y.data());
            gemmAll = std::min(gemmAll, seconds(t0));
        }
        const double macs = 2.0 * double(M) * 3072 * 1024;
        std::printf("%-16s matvec in cache %.1f GB/s of thread CPU\n", kernels::intDotName(dot), hotBytes / hot / 1e9);
        std::printf("%-16s matvec %.2f ms over %.0f MiB = %.1f GB/s; gemm %d x (3072x1024 + 1024x3072) %.1f ms = "
                    "%.1f GMAC/s; on %d threads matvec %.1f GB/s, gemm %.1f GMAC/s\n",
                    kernels::intDotName(dot), best * 1e3, headBytes / 1048576, headBytes / best / 1e9, M, gemm * 1e3,
                    macs / gemm / 1e9, all.size(), headBytes / bestAll / 1e9, macs / gemmAll / 1e9);
    }
    // One layer's prefill attention over a 35 s prompt (470 positions), one worker.
    {
        const int T = 470, nh = 16, nkv = 8, hd = 128;
        std::vector<float> q(size_t(T) * nh * hd), kf(size_t(nkv) * T * hd), vf(kf.size()), att(q.size());
        for (auto *v : {&q, &kf, &vf})
            for (auto &f : *v)
                f = nd(rng) * 0.3f;
        std::vector<uint16_t> kc(kf.size()), vc(vf.size()); // the cache holds half floats
        kernels::storeHalf(kf.data(), kc.data(), int(kc.size()));
        kernels::storeHalf(vf.data(), vc.data(), int(vc.size()));
        const ops::CausalAttentionShape shape{T, 0, nh, nkv, hd, T, 0.088f};
        for (auto isa : {compute::Isa::Avx512, compute::Isa::Avx2}) {
            if (!compute::setIsa(isa))
                continue;
            double best = 1e9;
            for (int rep = 0; rep < 3; ++rep) {
                const auto t0 = std::chrono::steady_clock::now();
                ops::causalAttention(one, shape, q.data(), kc.data(), vc.data(), att.data());
                best = std::min(best, seconds(t0));
            }
            const double macs = 2.0 * nh * hd * (double(T) * (T + 1) / 2);
            std::printf("prefill attention %s, %d positions: %.1f ms = %.1f GMAC/s (causal part)\n",
                        compute::isaName(isa), T, best * 1e3, macs / best / 1e9);
        }
        compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
    }
    // A release's attention after a long recording's cache (1,600 positions):
    // the turn's end alone (14 rows: the clip ended on a block) and with a
    // partial last block (53 rows: 3 s of audio; 66 rows: 4 s, which leaves
    // two rows in the last block of lanes), on one worker and on all.
    for (const int T : {14, 53, 66}) {
        const int past = 1600, total = past + T, nh = 16, nkv = 8, hd = 128;
        std::vector<float> q(size_t(T) * nh * hd), kf(size_t(nkv) * total * hd), att(q.size());
        for (auto *v : {&q, &kf})
            for (auto &f : *v)
                f = nd(rng) * 0.3f;
        std::vector<uint16_t> kc(kf.size()), vc(kf.size());
        kernels::storeHalf(kf.data(), kc.data(), int(kc.size()));
        std::reverse(kf.begin(), kf.end());
        kernels::storeHalf(kf.data(), vc.data(), int(vc.size()));
        const ops::CausalAttentionShape shape{T, past, nh, nkv, hd, total, 0.088f};
        const double macs = 2.0 * nh * hd * T * (past + (T + 1) / 2.0);
        for (ThreadPool *pool : {&one, &ThreadPool::shared()}) {
            double best = 1e9;
            for (int rep = 0; rep < 20; ++rep) {
                const auto t0 = std::chrono::steady_clock::now();
                ops::causalAttention(*pool, shape, q.data(), kc.data(), vc.data(), att.data());
                best = std::min(best, seconds(t0));
            }
            std::printf("release attention, %d rows after %d positions, %d threads: %.2f ms = %.1f GMAC/s\n", T, past,
                        pool->size(), best * 1e3, macs / best / 1e9);
        }
    }

    // The best integer form reading the fp32 scales instead of the bf16 words.
    WeightMatrix fp32Scales = head.w;
    fp32Scales.scaleBias.clear();
    kernels::resetIntDot();
    std::vector<float> xp(static_cast<size_t>(K)), xs(static_cast<size_t>(K / group));
    kernels::prepareAffineInput(x.data(), K, group, bits, xp.data(), xs.data());
    for (const WeightMatrix *m : {&head.w, static_cast<const WeightMatrix *>(&fp32Scales)}) {
        double best = 1e9;
        for (int rep = 0; rep < 10; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            ThreadPool::shared().parallelRanges(m->rows, 512, [&](int64_t r0, int64_t r1) {
                kernels::matvecRows(*m, xp.data(), xs.data(), int(r0), int(r1), y.data() + r0);
            });
            best = std::min(best, seconds(t0));
        }
        std::printf("%s, %s scales: head matvec on %d threads %.2f ms\n", kernels::intDotName(kernels::activeIntDot()),
                    m->scaleBias.empty() ? "fp32" : "bf16", ThreadPool::shared().size(), best * 1e3);
    }
    return 0;
}
