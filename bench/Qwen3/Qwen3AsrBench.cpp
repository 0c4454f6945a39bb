// Times the engine on a random checkpoint with the shapes of the 0.6B 4-bit
// model: log-mel, encoder, prefill and a fixed number of decoded tokens (random
// weights never say when to stop), for 11 s and 35 s of audio.
//
//   bench_qwen3_asr [--dir DIR] [--bits 4|8] [--large] [--seconds S] [--tokens N] [--int-dot NAME]
#include "bench/ProcessCpuTime.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Qwen3/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>

using namespace brintovale::qwen3;

namespace {
// High-water mark of the resident set (VmHWM), which resetPeakRss() clears so
// the bandwidth probe's buffer is not counted against the engine.
double peakRssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Read bandwidth of this machine over a buffer far larger than the caches.
double readBandwidthGBs(ThreadPool &pool)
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
            sums[size_t(b % pool.size()) * 8] += kernels::dot(p, q, int(n / blocks / 8));
        });
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, double(n) / s / 1e9); // each block's dot reads the whole block
    }
    return best;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString dir;
    SyntheticSpec shape;
    // Real 0.6B shapes.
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
    std::vector<double> secondsList{11.0, 35.0};
    std::vector<int> tokensList{40, 120};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            secondsList = {std::atof(argv[++i])};
        else if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc)
            tokensList = {std::atoi(argv[++i])};
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            dir = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--int-dot") && i + 1 < argc) { // fp32, int8-avx2, int8-avxvnni, ...
            const char *name = argv[++i];
            bool known = false;
            for (auto d : {kernels::IntDot::Off, kernels::IntDot::Avx2, kernels::IntDot::AvxVnni,
                           kernels::IntDot::Avx512Vnni})
                if (!std::strcmp(name, kernels::intDotName(d)))
                    known = kernels::setIntDot(d);
            if (!known) {
                std::fprintf(stderr, "unknown or unsupported --int-dot %s\n", name);
                return 1;
            }
        } else if (!std::strcmp(argv[i], "--bits") && i + 1 < argc)
            shape.bits = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--large")) { // 1.7B shapes
            shape.audioDModel = 1024;
            shape.audioLayers = 24;
            shape.audioHeads = 16;
            shape.audioFfn = 4096;
            shape.hidden = 2048;
            shape.intermediate = 6144;
        }
    }
    QTemporaryDir tmp;
    if (dir.isEmpty())
        dir = tmp.path();
    if (!QFileInfo::exists(QDir(dir).filePath(QStringLiteral("model.safetensors")))) {
        QElapsedTimer t;
        t.start();
        SyntheticCheckpoint ckpt;
        QString error;
        if (!ckpt.write(dir, shape, &error)) {
            std::fprintf(stderr, "cannot write the checkpoint: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("wrote synthetic checkpoint in %.1f s\n", t.elapsed() / 1000.0);
    }
    QElapsedTimer lt;
    lt.start();
    QString error;
    auto engine = Qwen3AsrEngine::load(dir, &error);
    if (!engine) {
        std::fprintf(stderr, "load failed: %s\n", qPrintable(error));
        return 1;
    }
    const double fileMiB = QFileInfo(QDir(dir).filePath(QStringLiteral("model.safetensors"))).size() / 1048576.0;
    std::printf("load %.2f s, file %.0f MiB, kernels %s/%s, threads %d, RSS after load %.0f MiB\n",
                lt.elapsed() / 1000.0, fileMiB, kernels::isaName(kernels::activeIsa()),
                kernels::intDotName(kernels::activeIntDot()), ThreadPool::shared().size(), peakRssMiB());

    // Bytes a decode step must read: every text linear plus the tied head.
    const double bitsPerWeight = shape.bits + 32.0 / shape.groupSize; // codes + bf16 scale and bias
    const double textWeights = double(shape.textLayers)
            * (double(shape.hidden) * (shape.heads + 2 * shape.kvHeads) * shape.headDim
               + double(shape.heads) * shape.headDim * shape.hidden + 3.0 * shape.hidden * shape.intermediate)
        + double(shape.vocab) * shape.hidden;
    const double bytesPerToken = textWeights * bitsPerWeight / 8;
    const double bw = readBandwidthGBs(ThreadPool::shared());
    resetPeakRss();
    std::printf("weights read per token %.0f MiB; measured read bandwidth %.1f GB/s -> limit %.1f ms/token\n",
                bytesPerToken / 1048576, bw, bytesPerToken / (bw * 1e9) * 1000);

    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.f, 0.1f);
    for (double seconds : secondsList) {
        const int n = int(seconds * 16000);
        std::vector<float> audio(static_cast<size_t>(n));
        for (auto &v : audio)
            v = noise(rng);
        for (int tokens : tokensList) {
            QElapsedTimer t;
            t.start();
            const auto mel = engine->frontEnd().compute(audio.data(), n, &ThreadPool::shared());
            const double melS = t.nsecsElapsed() / 1e9;
            t.restart();
            const int frames = n / 160;
            const double cpu0 = brintovale::bench::cpuSeconds();
            const auto enc = engine->model().encodeAudio(ThreadPool::shared(), mel.data(), frames);
            const double encS = t.nsecsElapsed() / 1e9;
            const double encCpu = brintovale::bench::cpuSeconds() - cpu0;
            const int audioTokens = engine->model().audioTokenCount(frames);
            const auto prompt = engine->buildPrompt(audioTokens, QString(), QString());
            double prefillS = 0, decodeS = 0;
            const double cpu1 = brintovale::bench::cpuSeconds();
            const auto out = engine->generate(prompt, enc, tokens, true, &prefillS, &decodeS);
            const double genCpu = brintovale::bench::cpuSeconds() - cpu1;
            const double total = melS + encS + prefillS + decodeS;
            std::printf("%4.0f s audio, %3d tokens: mel %.3f s, encode %.3f s (%d rows), prefill %.3f s (%zu "
                        "positions), decode %.3f s = %.1f ms/token (%.1f tok/s); total %.3f s, RTF %.3f, peak RSS "
                        "%.0f MiB; CPU s: encode %.2f, prefill+decode %.2f\n",
                        seconds, int(out.size()), melS, encS, audioTokens, prefillS, prompt.size(), decodeS,
                        decodeS * 1000 / std::max<size_t>(1, out.size() - 1),
                        (out.size() - 1) / std::max(1e-9, decodeS), total, total / seconds, peakRssMiB(), encCpu, genCpu);
        }
    }
    return 0;
}
