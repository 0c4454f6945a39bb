// Times the engine on a random checkpoint with the shapes of the 0.6B 4-bit
// model: log-mel, encoder, prefill and a fixed number of decoded tokens (random
// weights never say when to stop), for 11 s and 35 s of audio.
//
// Then the fast path's accuracy: teacher-forced agreement of the default
// (integer) path's greedy tokens with the fp32 path's, with the output head on
// int8 inputs and on fp32 inputs, and what the fp32 head costs per token.
//
//   bench_qwen3_asr [--dir DIR] [--bits 4|8] [--large] [--seconds S] [--tokens N] [--int-dot NAME]
//                   [--clips N] [--steps N] [--encode-repeat N] [--decode-repeat N] [--step-times]
//
// Beside each clip's line, the bytes its steps read with the cache's rows at
// the middle step and the least time to read them, measured right after the
// steps. --step-times runs the clip's token loop again with each step timed,
// then once more with a plain read of its bytes after each step (the decoding
// bench's --paired figure on the prefill's own cache). --decode-repeat N
// times the token loop N times right after the encoder and right after
// another token loop, in turn.
#include "bench/ProcessCpuTime.h"
#include "bench/Qwen3/KernelOptions.h"
#include "bench/Qwen3/RealShapes.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <limits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {
// High-water mark of the resident set (VmHWM), which resetPeakRss() clears so
// the bandwidth probe's passes are not counted against the engine.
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

const char *precisionName(Qwen3AsrModel::HeadPrecision p)
{
    switch (p) {
    case Qwen3AsrModel::HeadPrecision::asProducts: return "int8-input head";
    case Qwen3AsrModel::HeadPrecision::rescored: return "int8 head, best 32 rescored in fp32";
    case Qwen3AsrModel::HeadPrecision::exact: return "fp32-input head";
    }
    return "?";
}

// The argmax after each position of `forced` (the prompt's last position
// first), feeding the given tokens rather than the path's own choices. With
// gaps, the full logits are taken and the top two's distance (a share of the
// largest) is recorded too.
std::vector<int> teacherForced(const Qwen3AsrEngine &engine, const std::vector<int> &prompt,
                               const std::vector<float> &audio, const std::vector<int> &forced,
                               std::vector<double> *gaps = nullptr)
{
    const Qwen3AsrModel &m = engine.model();
    const int H = m.config().text.hidden, T = int(prompt.size());
    std::vector<float> x(size_t(T) * H), h(size_t(T) * H), logits;
    size_t row = 0;
    for (int i = 0; i < T; ++i) {
        if (prompt[size_t(i)] == m.config().audioTokenId && (row + 1) * H <= audio.size())
            std::memcpy(x.data() + size_t(i) * H, audio.data() + row++ * H, size_t(H) * 4);
        else
            m.embedToken(prompt[size_t(i)], x.data() + size_t(i) * H);
    }
    auto &pool = ThreadPool::shared();
    auto pick = [&](const float *hidden) {
        if (!gaps)
            return m.headArgmax(pool, hidden);
        logits.resize(size_t(m.headRows()));
        m.head(pool, hidden, 1, logits.data());
        const int best = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
        float second = -std::numeric_limits<float>::infinity();
        for (size_t i = 0; i < logits.size(); ++i)
            if (int(i) != best)
                second = std::max(second, logits[i]);
        gaps->push_back((logits[size_t(best)] - second) / std::max(1e-9f, std::abs(logits[size_t(best)])));
        return best;
    };
    auto cache = m.newCache(T + int(forced.size()) + 1);
    m.decode(pool, cache, x.data(), T, h.data());
    std::vector<int> out{pick(h.data() + size_t(T - 1) * H)};
    for (size_t i = 0; i + 1 < forced.size(); ++i) {
        m.embedToken(forced[i], x.data());
        m.decode(pool, cache, x.data(), 1, h.data());
        out.push_back(pick(h.data()));
    }
    return out;
}

// The logits after the prompt under one product form.
std::vector<float> firstLogits(const Qwen3AsrEngine &engine, const std::vector<int> &prompt,
                               const std::vector<float> &enc, kernels::IntDot form)
{
    kernels::setIntDot(form);
    const Qwen3AsrModel &m = engine.model();
    const int H = m.config().text.hidden;
    std::vector<float> x(prompt.size() * size_t(H)), h(x.size());
    size_t row = 0;
    for (size_t i = 0; i < prompt.size(); ++i) {
        if (prompt[i] == m.config().audioTokenId)
            std::memcpy(x.data() + i * H, enc.data() + row++ * H, size_t(H) * 4);
        else
            m.embedToken(prompt[i], x.data() + i * H);
    }
    auto cache = m.newCache(int(prompt.size()) + 1);
    m.decode(ThreadPool::shared(), cache, x.data(), int(prompt.size()), h.data());
    std::vector<float> logits(static_cast<size_t>(m.headRows()));
    m.head(ThreadPool::shared(), h.data() + (prompt.size() - 1) * H, 1, logits.data());
    return logits;
}

// Teacher-forced agreement of the default path with the fp32 path over `clips`
// random clips of 5 s, `steps` tokens each, for every head precision: fed the
// fp32 path's own greedy tokens, and fed a random token history (random
// weights tend to settle on one token, which makes the first history uniform).
void measureAgreement(Qwen3AsrEngine &engine, int clips, int steps)
{
    using P = Qwen3AsrModel::HeadPrecision;
    if (kernels::activeIntDot() == kernels::IntDot::Off) {
        std::printf("agreement: the integer forms are off (fp32 path only), nothing to compare\n");
        return;
    }
    const kernels::IntDot fast = kernels::activeIntDot();
    const P modes[] = {P::asProducts, P::rescored, P::exact};
    auto &pool = ThreadPool::shared();
    const int V = engine.model().headRows();
    struct Tally {
        int agree[3] = {0, 0, 0};
        int total = 0, nearTies = 0;
        std::vector<int> distinct;
    } tally[2];
    double worstFirstStep = 0;
    for (int clip = 0; clip < clips; ++clip) {
        std::mt19937 rng(100 + uint32_t(clip));
        std::normal_distribution<float> noise(0.f, 0.1f);
        std::vector<float> audio(5 * 16000);
        for (auto &v : audio)
            v = noise(rng);
        const auto mel = engine.frontEnd().compute(audio.data(), int(audio.size()), &pool);
        const int frames = int(audio.size()) / 160;
        const auto enc = engine.model().encodeAudio(pool, mel.data(), frames); // shared: only the decoder differs
        const auto prompt = engine.buildPrompt(engine.model().audioTokenCount(frames), QString(), QString());

        kernels::setIntDot(kernels::IntDot::Off);
        engine.setHeadPrecision(P::asProducts);
        std::vector<int> histories[2];
        histories[0] = engine.generate(prompt, enc, steps, true);
        std::uniform_int_distribution<int> anyToken(0, std::min(V, 151643) - 1);
        for (int i = 0; i < steps; ++i)
            histories[1].push_back(anyToken(rng));
        for (int k = 0; k < 2; ++k) {
            kernels::setIntDot(kernels::IntDot::Off);
            engine.setHeadPrecision(P::asProducts);
            std::vector<double> gaps;
            const auto reference = teacherForced(engine, prompt, enc, histories[k], &gaps);
            kernels::setIntDot(fast);
            if (k == 0) {
                // First-step logits of both paths, as a share of the largest.
                const auto a = firstLogits(engine, prompt, enc, kernels::IntDot::Off);
                const auto b = firstLogits(engine, prompt, enc, fast);
                float peak = 0, diff = 0;
                for (int i = 0; i < V; ++i) {
                    peak = std::max(peak, std::abs(a[size_t(i)]));
                    diff = std::max(diff, std::abs(a[size_t(i)] - b[size_t(i)]));
                }
                worstFirstStep = std::max(worstFirstStep, double(diff / peak));
            }
            Tally &t = tally[k];
            for (int m = 0; m < 3; ++m) {
                engine.setHeadPrecision(modes[m]);
                const auto got = teacherForced(engine, prompt, enc, histories[k]);
                for (size_t i = 0; i < reference.size(); ++i)
                    t.agree[m] += got[i] == reference[i];
            }
            for (size_t i = 0; i < reference.size(); ++i) {
                t.nearTies += gaps[i] < 0.015;
                if (std::find(t.distinct.begin(), t.distinct.end(), reference[i]) == t.distinct.end())
                    t.distinct.push_back(reference[i]);
            }
            t.total += int(reference.size());
        }
    }
    engine.setHeadPrecision(P::asProducts);
    std::printf("first-step logits, %s vs fp32 (int8-input head): largest difference %.1f %% of the largest logit\n",
                kernels::intDotName(fast), worstFirstStep * 100);
    const char *what[2] = {"fed the fp32 path's greedy tokens", "fed a random token history"};
    for (int k = 0; k < 2; ++k) {
        const Tally &t = tally[k];
        std::printf("teacher-forced agreement with the fp32 path (%s), %d clips x %d steps, %zu distinct fp32 tokens, "
                    "%d steps with the top two within 1.5 %%:\n",
                    what[k], clips, steps, t.distinct.size(), t.nearTies);
        for (int m = 0; m < 3; ++m)
            std::printf("  %s: %d/%d = %.1f %%\n", precisionName(modes[m]), t.agree[m], t.total,
                        100.0 * t.agree[m] / std::max(1, t.total));
    }
}

// The whole clip's token loop again, as the engine runs it (prefill, then
// one step a token on the threads the load leaves), with every step timed:
// where a step after the prompt's prefill loses against the decoding bench's.
// The first pass runs the steps back to back; the second follows each step
// with one plain read of what it read (the weights and the cache's rows so
// far), the decoding bench's --paired measure on the prefill's own cache.
void stepTimeline(const Qwen3AsrEngine &engine, const std::vector<int> &prompt, const std::vector<float> &audio,
                  int tokens, const std::vector<int> &expected)
{
    const Qwen3AsrModel &m = engine.model();
    const auto &c = m.config();
    const int H = c.text.hidden, T = int(prompt.size());
    auto &pool = ThreadPool::shared();
    const auto weights = m.decodeWeightRanges();
    const double weightBytes = double(brintovale::bench::rangeBytes(weights));
    for (int paired = 0; paired < 2; ++paired) {
        std::vector<float> x(size_t(T) * H), h(size_t(T) * H), e(static_cast<size_t>(H)), o(static_cast<size_t>(H));
        size_t row = 0;
        for (int i = 0; i < T; ++i) {
            if (prompt[size_t(i)] == c.audioTokenId && (row + 1) * H <= audio.size())
                std::memcpy(x.data() + size_t(i) * H, audio.data() + row++ * H, size_t(H) * 4);
            else
                m.embedToken(prompt[size_t(i)], x.data() + size_t(i) * H);
        }
        auto cache = m.newCache(T + tokens + 1, &pool);
        m.decode(pool, cache, x.data(), T, h.data(), 1);
        int tok = m.headArgmax(pool, h.data() + size_t(T - 1) * H);
        std::vector<int> out{tok};
        std::vector<double> step, ratio, read;
        std::vector<int> threadsTaken;
        LoadFollowingThreads follow(pool);
        const auto t00 = std::chrono::steady_clock::now();
        for (int s = 0; s + 1 < tokens; ++s) {
            m.embedToken(tok, e.data());
            const int n = follow.next();
            const auto t0 = std::chrono::steady_clock::now();
            tok = m.decodeNext(pool, cache, e.data(), o.data(), n);
            const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            out.push_back(tok);
            step.push_back(dt);
            threadsTaken.push_back(n);
            if (paired) {
                auto ranges = weights;
                brintovale::bench::appendCacheRanges(ranges, m, cache, cache.length);
                const double r = brintovale::bench::streamReadSeconds(pool, ranges, 1);
                read.push_back(r);
                ratio.push_back(dt / r);
            }
        }
        const double loop = std::chrono::duration<double>(std::chrono::steady_clock::now() - t00).count();
        if (out != expected)
            std::printf("  (the timeline's tokens differ from generate()'s)\n");
        const size_t n = step.size();
        if (n == 0)
            return;
        double sum = 0;
        for (double v : step)
            sum += v;
        auto sorted = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        const auto st = sorted(step);
        double fewer = 0;
        for (int t : threadsTaken)
            fewer += t < pool.size();
        const double cacheMiB = double(c.text.layers) * c.text.kvHeads * c.text.headDim * 4.0 * (T + tokens / 2) / 1048576;
        std::printf("  steps%s after a prefill of %d: mean %.2f ms, median %.2f, fastest %.2f, slowest %.2f; the loop "
                    "%.2f ms a token with the embedding; fewer threads than %d in %.0f of %zu steps; cache %.0f MiB "
                    "at the middle step (weights %.0f MiB)\n",
                    paired ? " (each with a read)" : "", T, sum / n * 1e3, st[n / 2] * 1e3, st.front() * 1e3,
                    st.back() * 1e3, loop / n * 1e3, pool.size(), fewer, n, cacheMiB, weightBytes / 1048576);
        std::printf("  step ms, 1-8:");
        for (size_t i = 0; i < std::min<size_t>(8, n); ++i)
            std::printf(" %.2f", step[i] * 1e3);
        std::printf("; by tenths of the steps (median):");
        for (int d = 0; d < 10; ++d) {
            const size_t a = n * size_t(d) / 10, b = std::max(a + 1, n * size_t(d + 1) / 10);
            std::vector<double> part(step.begin() + long(a), step.begin() + long(std::min(b, n)));
            std::printf(" %.2f", sorted(part)[part.size() / 2] * 1e3);
        }
        std::printf("\n");
        if (paired) {
            const auto ra = sorted(ratio), rd = sorted(read);
            std::printf("  paired: each step ÷ the plain read after it: median %.2fx (quartiles %.2fx, %.2fx), fastest "
                        "%.2fx; the reads %.2f ms median, %.2f fastest; load %.1f\n",
                        ra[n / 2], ra[n / 4], ra[n * 3 / 4], ra.front(), rd[n / 2] * 1e3, rd.front() * 1e3,
                        brintovale::bench::loadAverage());
        }
    }
}

// Decode time per token for each head precision, on one prompt (best of three).
void measureHeadCost(Qwen3AsrEngine &engine, const std::vector<int> &prompt, const std::vector<float> &enc, int tokens)
{
    using P = Qwen3AsrModel::HeadPrecision;
    const P modes[] = {P::asProducts, P::rescored, P::exact};
    double ms[3] = {1e9, 1e9, 1e9};
    const P before = engine.model().headPrecision();
    for (int rep = 0; rep < 3; ++rep)
        for (int m = 0; m < 3; ++m) {
            engine.setHeadPrecision(modes[m]);
            double decodeS = 0;
            const auto out = engine.generate(prompt, enc, tokens, true, nullptr, &decodeS);
            ms[m] = std::min(ms[m], decodeS * 1000 / std::max<size_t>(1, out.size() - 1));
        }
    engine.setHeadPrecision(before);
    for (int m = 0; m < 3; ++m)
        std::printf("decode with the %s: %.2f ms/token (%+.1f %%)\n", precisionName(modes[m]), ms[m],
                    (ms[m] / ms[0] - 1) * 100);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString dir;
    SyntheticSpec shape = brintovale::bench::realShapes06B();
    std::vector<double> secondsList{11.0, 35.0};
    std::vector<int> tokensList{40, 120};
    int clips = 4, steps = 32, encodeRepeat = 0;
    bool stepTimes = false;
    int decodeRepeat = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            secondsList = {std::atof(argv[++i])};
        else if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc)
            tokensList = {std::atoi(argv[++i])};
        else if (!std::strcmp(argv[i], "--weight-scale") && i + 1 < argc)
            shape.weightScale = float(std::atof(argv[++i]));
        else if (!std::strcmp(argv[i], "--clips") && i + 1 < argc)
            clips = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--encode-repeat") && i + 1 < argc) // the encoder alone again, N times
            encodeRepeat = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--decode-repeat") && i + 1 < argc) // again N times: after the encoder, and not
            decodeRepeat = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--step-times")) // each step of the token loop timed, then paired with a read
            stepTimes = true;
        else if (!std::strcmp(argv[i], "--steps") && i + 1 < argc)
            steps = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            dir = QString::fromLocal8Bit(argv[++i]);
        else if (const int taken = brintovale::bench::takeKernelOption(argc, argv, i)) { // --isa, --int-dot
            if (taken < 0)
                return 1;
        }
        else if (!std::strcmp(argv[i], "--quantize-audio")) // the encoder's linears quantised too (--bits)
            shape.quantizeAudio = true;
        else if (!std::strcmp(argv[i], "--bits") && i + 1 < argc)
            shape.bits = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--large")) { // 1.7B shapes
            shape.audioDModel = 1024;
            shape.audioLayers = 24;
            shape.audioHeads = 16;
            shape.audioFfn = 4096;
            shape.hidden = 2048;
            shape.intermediate = 6144;
        } else
            return brintovale::bench::refuseArgument(
                argv[0], argv[i],
                "[--dir DIR] [--seconds S] [--tokens N] [--clips N] [--steps N] [--encode-repeat N] [--decode-repeat N] "
                "[--step-times] [--weight-scale X] "
                "[--isa TIER] [--int-dot FORM] [--float-dot FORM] [--quantize-audio] [--bits N] [--large]");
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
    std::printf("load %.2f s, file %.0f MiB, kernels %s, threads %d, RSS after load %.0f MiB\n",
                lt.elapsed() / 1000.0, fileMiB, kernels::phaseKernels().c_str(), ThreadPool::shared().size(), peakRssMiB());

    // The least time these threads take to read a step's weight bytes themselves.
    const auto ranges = engine->model().decodeWeightRanges();
    const double bytesPerToken = double(brintovale::bench::rangeBytes(ranges));
    const double readS = brintovale::bench::streamReadSeconds(ThreadPool::shared(), ranges);
    resetPeakRss();
    std::printf("weights read per token %.0f MiB; read at %.1f GB/s -> limit %.1f ms/token; load %.1f\n",
                bytesPerToken / 1048576, bytesPerToken / readS / 1e9, readS * 1000, brintovale::bench::loadAverage());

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
            {
                // The steps read the cache's rows beside the weights (at 35 s some
                // 60 MiB beside 320): the least time these threads take to read
                // both as the middle step does, measured now, beside the steps.
                auto ranges = engine->model().decodeWeightRanges();
                const auto cache = engine->model().newCache(int(prompt.size()) + tokens + 1, &ThreadPool::shared());
                const int middle = int(prompt.size()) + int(out.size()) / 2;
                brintovale::bench::appendCacheRanges(ranges, engine->model(), cache, middle);
                const double bytes = double(brintovale::bench::rangeBytes(ranges));
                const double readS = brintovale::bench::streamReadSeconds(ThreadPool::shared(), ranges);
                const double msToken = decodeS * 1000 / std::max<size_t>(1, out.size() - 1);
                std::printf("  a step's bytes with the cache's %d positions at the middle step: %.0f MiB (%.0f of them "
                            "the cache); read now at %.1f GB/s -> limit %.2f ms/token; the steps %.2fx that\n",
                            middle, bytes / 1048576, (bytes - bytesPerToken) / 1048576, bytes / readS / 1e9,
                            readS * 1000, msToken / (readS * 1000));
            }
            if (stepTimes)
                stepTimeline(*engine, prompt, enc, tokens, out);
            if (decodeRepeat > 0) {
                // The token loop right after the encoder (as in a transcript) and
                // right after another token loop, in turn: ms a token.
                std::vector<double> afterEncoder, afterDecode;
                for (int r = 0; r < decodeRepeat; ++r) {
                    const auto again = engine->model().encodeAudio(ThreadPool::shared(), mel.data(), frames);
                    double p = 0, d = 0;
                    engine->generate(prompt, again, tokens, true, &p, &d);
                    afterEncoder.push_back(d * 1000 / std::max(1, tokens - 1));
                    engine->generate(prompt, again, tokens, true, &p, &d);
                    afterDecode.push_back(d * 1000 / std::max(1, tokens - 1));
                }
                std::printf("  decode ms/token after the encoder:");
                for (double v : afterEncoder)
                    std::printf(" %.2f", v);
                std::printf("\n  decode ms/token after a decode:");
                for (double v : afterDecode)
                    std::printf(" %.2f", v);
                std::sort(afterEncoder.begin(), afterEncoder.end());
                std::sort(afterDecode.begin(), afterDecode.end());
                std::printf("\n  after the encoder %.2f / %.2f ms/token (fastest / median), after a decode %.2f / %.2f; load %.1f\n",
                            afterEncoder.front(), afterEncoder[afterEncoder.size() / 2], afterDecode.front(),
                            afterDecode[afterDecode.size() / 2], brintovale::bench::loadAverage());
            }
            if (encodeRepeat > 0) {
                // Passes of the encoder alone after the first: min and median of
                // the wall and CPU seconds (one clip's figure moves with the machine).
                std::vector<double> wall, cpu;
                for (int r = 0; r < encodeRepeat; ++r) {
                    t.restart();
                    const double c0 = brintovale::bench::cpuSeconds();
                    const auto again = engine->model().encodeAudio(ThreadPool::shared(), mel.data(), frames);
                    wall.push_back(t.nsecsElapsed() / 1e9);
                    cpu.push_back(brintovale::bench::cpuSeconds() - c0);
                }
                // The convolution stems alone, the same number of times.
                std::vector<double> stems, layers;
                for (int r = 0; r < encodeRepeat; ++r) {
                    t.restart();
                    const auto st = engine->model().encoderStems(ThreadPool::shared(), mel.data(), frames);
                    stems.push_back(t.nsecsElapsed() / 1e9);
                    t.restart();
                    const auto rows = engine->model().encodeStems(ThreadPool::shared(), st.data(), audioTokens, frames);
                    layers.push_back(t.nsecsElapsed() / 1e9);
                }
                std::sort(wall.begin(), wall.end());
                std::sort(cpu.begin(), cpu.end());
                std::sort(stems.begin(), stems.end());
                std::sort(layers.begin(), layers.end());
                std::printf("  encode again %d times: %.3f s fastest, %.3f s median; CPU s %.2f least, %.2f median; "
                            "the stems alone %.3f / %.3f s, the layers alone %.3f / %.3f s\n",
                            encodeRepeat, wall.front(), wall[wall.size() / 2], cpu.front(), cpu[cpu.size() / 2],
                            stems.front(), stems[stems.size() / 2], layers.front(), layers[layers.size() / 2]);
            }
        }
    }
    if (clips > 0) {
        const kernels::IntDot chosen = kernels::activeIntDot();
        std::vector<float> audio(11 * 16000);
        for (auto &v : audio)
            v = noise(rng);
        const auto mel = engine->frontEnd().compute(audio.data(), int(audio.size()), &ThreadPool::shared());
        const int frames = int(audio.size()) / 160;
        const auto enc = engine->model().encodeAudio(ThreadPool::shared(), mel.data(), frames);
        measureHeadCost(*engine, engine->buildPrompt(engine->model().audioTokenCount(frames), QString(), QString()), enc,
                        tokensList.front());
        measureAgreement(*engine, clips, steps);
        kernels::setIntDot(chosen);
    }
    return 0;
}
