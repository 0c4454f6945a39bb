// The realtime preview's passes as the application runs them, on a random
// checkpoint of the 0.6B 4-bit shapes: a pass every 0.65 s of a recording of
// speech bursts (3.2 s) and short pauses (0.5 s); each pass decodes the window
// the preview takes (from just before the current utterance, at most the last
// 6 s) through the voice-activity regions and the recognition model, once with
// the work kept between passes (the preview's road) and once from zero every
// pass. Reported: the mean cost of the passes over the last 4 s before 5, 30
// and 120 s of recording, and how many regions went on from kept work. Random
// weights never say when to stop, so every region decodes its budget of tokens.
//
//   bench_qwen3_preview [--dir DIR] [--at SECONDS]... [--tokens N]
// Pin it (taskset) to choose the threads.
#include "bench/Qwen3/KernelOptions.h"
#include "bench/Qwen3/RealShapes.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3RecognitionModel.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/SpeechModels/VadStreamingTranscription.h"
#include "Platform/SpeechModels/VoiceActivityModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

using namespace brintovale;

namespace {

constexpr double kBurst = 3.2, kPause = 0.5, kPassEvery = 0.65, kMaxWindow = 6.0, kLookBack = 0.4;

std::vector<float> speechWithPauses(double seconds)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.f, 1.f);
    std::vector<float> x(size_t(seconds * 16000));
    for (size_t i = 0; i < x.size(); ++i) {
        const float t = float(i) / 16000.f;
        const bool voiced = std::fmod(double(t), kBurst + kPause) < kBurst;
        const float env = voiced ? 0.3f * (0.6f + 0.4f * std::sin(5.f * t)) : 0.f;
        x[i] = env * (std::sin(2 * 3.14159f * 170.f * t) + 0.5f * std::sin(2 * 3.14159f * 510.f * t))
            + 0.003f * noise(rng);
    }
    return x;
}

// The preview's window at `total` seconds: from just before the utterance under
// way (the earlier ones are committed by then), at most the last 6 s.
std::pair<size_t, size_t> window(double total)
{
    const double utterance = std::floor(total / (kBurst + kPause)) * (kBurst + kPause);
    const double start = std::max({0.0, utterance - kLookBack, total - kMaxWindow});
    return {size_t(start * 16000), size_t(total * 16000)};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString dir;
    std::vector<double> ats;
    int tokens = 20;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            dir = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--at") && i + 1 < argc)
            ats.push_back(std::atof(argv[++i]));
        else if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc)
            tokens = std::max(1, std::atoi(argv[++i]));
        else
            return brintovale::bench::refuseArgument(argv[0], argv[i], "[--dir DIR] [--at SECONDS]... [--tokens N]");
    }
    if (ats.empty())
        ats = {5, 30, 120};
    QTemporaryDir tmp;
    if (dir.isEmpty())
        dir = tmp.path();
    if (!QFileInfo::exists(QDir(dir).filePath(QStringLiteral("model.safetensors")))) {
        qwen3::SyntheticCheckpoint ckpt;
        QString error;
        if (!ckpt.write(dir, bench::realShapes06B(), &error)) {
            std::fprintf(stderr, "cannot write the checkpoint: %s\n", qPrintable(error));
            return 1;
        }
    }
    Qwen3SpeechModelLibrary lib;
    auto loaded = lib.loadRecognitionModel({dir, QStringLiteral("owner/Qwen3-ASR-0.6B-4bit")});
    auto *model = dynamic_cast<Qwen3RecognitionModel *>(loaded.get());
    auto vad = lib.loadVoiceActivityModel({});
    if (!model || !vad) {
        std::fprintf(stderr, "the checkpoint did not load as the engine\n");
        return 1;
    }
    std::printf("threads %d, load average %.1f; a pass every %.2f s, window at most %.0f s, %d tokens per region\n",
                compute::ThreadPool::shared().size(), bench::loadAverage(), kPassEvery, kMaxWindow, tokens);
    const double longest = *std::max_element(ats.begin(), ats.end());
    const auto audio = speechWithPauses(longest + 1);
    for (double at : ats) {
        double cost[2] = {0, 0};
        int passes = 0;
        Qwen3RecognitionModel::KeptStats before = model->keptStats(), after{};
        for (int keep = 1; keep >= 0; --keep) {
            passes = 0;
            if (keep)
                before = model->keptStats();
            for (double total = std::max(kPassEvery, at - 4.0); total <= at + 1e-9; total += kPassEvery) {
                const auto [from, to] = window(total);
                StreamingTranscriptionConfig config;
                config.maxTokens = tokens;
                config.emitPartialResults = true;
                config.partialResultInterval = 0.4;
                config.context = QStringLiteral("Transcribe the speech exactly, as plain text; names: Alice, Bob, Brintovale.");
                config.keepWork = keep == 1;
                QElapsedTimer t;
                t.start();
                VadStreamingTranscription::run(*model, *vad, std::span<const float>(audio).subspan(from, to - from), 16000,
                                               config, [](const StreamingSegment &) {});
                cost[keep] += t.nsecsElapsed() / 1e9;
                ++passes;
            }
            if (keep)
                after = model->keptStats();
        }
        std::printf("preview near %5.0f s: %d passes, %.3f s a pass with kept work (regions: %d went on, %d started "
                    "anew, %d repeated), %.3f s a pass from zero; load %.1f\n",
                    at, passes, cost[1] / passes, after.continued - before.continued, after.fresh - before.fresh,
                    after.repeats - before.repeats, cost[0] / passes, bench::loadAverage());
    }
    return 0;
}
