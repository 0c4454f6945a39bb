// bench_speaker_diarization MODELS_DIR [--threads N] [--minutes M] [--windows-only] [--mode fast|reference]
// bench_speaker_diarization --clustering N [--threads T]
//
// MODELS_DIR holds segmentation/pytorch_model.bin and embedding/pytorch_model.bin
// (tests/Platform/SpeechModels/Pyannote/speaker_reference.py DIR --weights-only
// makes random-weight ones; the cost does not depend on the weights' values).
// Diarizes M minutes (default 60) of two synthetic voices taking turns with
// pauses on N threads and prints wall and CPU time, the real-time factor, the
// time per window of each network on one thread (and of each of the embedding
// network's convolutions), and the peak resident memory, on the kernel tier in
// force (BRINTOVALE_KERNELS_ISA=avx2 runs a wider CPU as an AVX2 one), in
// the embedding network's mode (--mode, else BRINTOVALE_DIARIZATION_PRECISION,
// else fast: what the application runs).
// --clustering times the clustering alone on N embeddings of three voices (an
// hour of three-way meeting gives about 10,000).
#include "Platform/SpeechModels/Pyannote/DiarizationClustering.h"
#include "Platform/SpeechModels/Pyannote/PyannoteDiarizationPipeline.h"
#include "Platform/SpeechModels/Pyannote/PyannoteModelFiles.h"
#include "Platform/SpeechModels/Pyannote/SegmentationNetwork.h"
#include "Platform/SpeechModels/Pyannote/SpeakerEmbeddingNetwork.h"
#include "Platform/SpeechModels/Compute/Dispatch.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "bench/ProcessCpuTime.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

using namespace brintovale;
using namespace brintovale::pyannote;

namespace {

double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of the calling thread: less shaken than wall time by a busy machine.
double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long peakKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

std::string cpuModel()
{
    QFile f(QStringLiteral("/proc/cpuinfo"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("model name"))
            return line.mid(line.indexOf(':') + 1).trimmed().toStdString();
    return "unknown CPU";
}

// Two voices (110 Hz and 190 Hz, harmonics, syllable envelope) taking 3–9 s
// turns with pauses, and a little noise.
std::vector<float> meeting(int64_t samples)
{
    std::vector<float> x(static_cast<size_t>(samples));
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> turn(3.0, 9.0), gap(0.2, 1.5);
    std::normal_distribution<double> noise(0, 0.003);
    int64_t t = 0;
    int voice = 0;
    while (t < samples) {
        const int64_t len = int64_t(turn(rng) * 16000), pause = int64_t(gap(rng) * 16000);
        const double f0 = voice ? 190 : 110;
        double phase = 0;
        for (int64_t i = 0; i < len && t + i < samples; ++i) {
            const double s = double(i) / 16000;
            phase += 2 * M_PI * (f0 + 8 * std::sin(2 * M_PI * 0.9 * s)) / 16000;
            double v = 0;
            for (int k = 1; k < 10; ++k)
                v += std::sin(k * phase) / k;
            x[size_t(t + i)] = float(0.25 * v * std::max(0.0, std::sin(2 * M_PI * 3.3 * s)));
        }
        t += len + pause;
        voice ^= 1;
    }
    for (float &v : x)
        v += float(noise(rng));
    return x;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && !std::strcmp(argv[1], "--clustering")) {
        const int n = std::atoi(argv[2]);
        const int threads = argc >= 5 && !std::strcmp(argv[3], "--threads") ? std::atoi(argv[4]) : 1;
        compute::ThreadPool pool(threads);
        std::mt19937 rng(2);
        std::normal_distribution<float> g(0, 1);
        std::vector<float> voices(size_t(3) * kEmbeddingDimension), e(size_t(n) * kEmbeddingDimension);
        for (float &v : voices)
            v = g(rng);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < kEmbeddingDimension; ++k)
                e[size_t(i) * kEmbeddingDimension + size_t(k)] = voices[size_t(i % 3) * kEmbeddingDimension + size_t(k)] + 0.7f * g(rng);
        const double t0 = seconds();
        const std::vector<int> clusters = clusterEmbeddings(e, kEmbeddingDimension, {}, [&](int64_t count, const std::function<void(int64_t)> &fn) {
            pool.parallelRanges(count, std::max<int64_t>(1, count / (4 * threads)), [&](int64_t b, int64_t end) {
                for (int64_t i = b; i < end; ++i)
                    fn(i);
            });
        });
        std::printf("clustering %d embeddings on %d threads: %.2f s, %d clusters; peak RSS %.0f MiB\n", n, threads, seconds() - t0,
                    *std::max_element(clusters.begin(), clusters.end()) + 1, double(peakKiB()) / 1024);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODELS_DIR [--threads N] [--minutes M] [--windows-only] [--mode fast|reference]\n",
                     argv[0]);
        return 2;
    }
    int threads = 8;
    double minutes = 60;
    bool windowsOnly = false;
    EmbeddingPrecision precision = embeddingPrecisionFromEnvironment();
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc)
            minutes = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--windows-only"))
            windowsOnly = true;
        else if (!std::strcmp(argv[i], "--mode") && i + 1 < argc) {
            const char *mode = argv[++i];
            if (!std::strcmp(mode, "reference"))
                precision = EmbeddingPrecision::Reference;
            else if (!std::strcmp(mode, "fast"))
                precision = EmbeddingPrecision::Fast;
            else {
                std::fprintf(stderr, "--mode takes fast or reference, not %s\n", mode);
                return 2;
            }
        }
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const auto segmentation = loadSegmentationModel(dir.filePath(QStringLiteral("segmentation")));
    const auto embedding = loadSpeakerEmbeddingModel(dir.filePath(QStringLiteral("embedding")), precision);
    const std::vector<float> audio = meeting(int64_t(minutes * 60 * 16000));

    {
        // One thread, a few windows: where a window's time goes.
        // Segmented four at a time, as the pipeline's tasks do.
        const int n = 12;
        std::vector<float> logProbs(size_t(n) * SegmentationNetwork::kFrames * SegmentationNetwork::kClasses);
        // n windows of the meeting one after the other, however short the run.
        const std::vector<float> windows = meeting(int64_t(n) * SegmentationNetwork::kWindowSamples);
        compute::ScratchBuffer segmentationArena;
        double t0 = threadSeconds();
        for (int i = 0; i < n; i += 4)
            segmentation->forward(windows.data() + size_t(i) * SegmentationNetwork::kWindowSamples, 4,
                                  SegmentationNetwork::kWindowSamples,
                                  logProbs.data() + size_t(i) * SegmentationNetwork::kFrames * SegmentationNetwork::kClasses,
                                  &segmentationArena);
        const double seg = (threadSeconds() - t0) / n;
        t0 = threadSeconds();
        std::vector<double> layers;
        SpeakerEmbeddingNetwork::Workspace workspace;
        // One workspace for every window, as each task of the pipeline keeps one.
        for (int i = 0; i < n; ++i)
            (void)embedding->run(windows.data() + size_t(i) * 160000, 160000, workspace, i == 0 ? nullptr : &layers);
        const double emb = (threadSeconds() - t0) / n;
        std::printf("kernels tier %s (%s), embedding network in %s mode\n", compute::tierName(compute::activeTier()),
                    cpuModel().c_str(), precision == EmbeddingPrecision::Fast ? "fast" : "reference");
        std::printf("per window, one thread (CPU time): segmentation %.1f ms, embedding network %.1f ms\n", seg * 1e3,
                    emb * 1e3);
        // The convolutions in order (the stem, then each block's conv1, shortcut
        // and conv2), the first window, which warms the caches, left out.
        std::printf("embedding convolutions (ms a window):");
        for (size_t l = 0; l < layers.size(); ++l)
            std::printf(" %.1f", layers[l] * 1e3 / (n - 1));
        std::printf("\n");
        if (windowsOnly)
            return 0;
    }

    auto pool = std::make_shared<compute::ThreadPool>(threads);
    PyannoteDiarizationPipeline pipeline(segmentation, embedding, {}, pool, threads);
    const double c0 = bench::cpuSeconds(), t0 = seconds();
    int windows = 0;
    double networks = 0;
    const auto segments = pipeline.diarize(audio, 16000, [&](int done, int total) {
        windows = total;
        if (done == total)
            networks = seconds() - t0;
    });
    const double wall = seconds() - t0, cpu = bench::cpuSeconds() - c0;
    const double audioSeconds = double(audio.size()) / 16000;
    std::printf("%.0f min of audio, %d windows, %d threads: %.1f s wall (networks %.1f s, clustering and timeline %.1f s; "
                "%.1fx real time), %.1f s CPU; %zu segments; peak RSS %.0f MiB\n",
                minutes, windows, threads, wall, networks, wall - networks, audioSeconds / wall, cpu, segments.size(),
                double(peakKiB()) / 1024);
    return 0;
}
