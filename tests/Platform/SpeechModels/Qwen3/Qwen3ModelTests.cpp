// The engine's forward pass against the plain reference, on random checkpoints
// written in the converter's layout.
#include "ReferenceModel.h"

#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Qwen3/Qwen3ForcedAligner.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <cstdio>
#include <map>
#include <new>
#include <stdexcept>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <utility>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

double maxRelDiff(const std::vector<float> &a, const std::vector<float> &b)
{
    double scale = 1e-6, diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        scale = std::max(scale, double(std::abs(b[i])));
        diff = std::max(diff, double(std::abs(a[i] - b[i])));
    }
    return diff / scale;
}

std::vector<float> randomMel(int bins, int frames, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.f, 1.5f);
    std::vector<float> m(size_t(bins) * frames);
    for (auto &v : m)
        v = d(rng);
    return m;
}

// Writes a random checkpoint of `dims` into a fresh folder and loads it; null
// (with the failure recorded) when either step fails.
std::unique_ptr<Qwen3AsrModel> writeAndLoad(const SyntheticSpec &dims, SyntheticCheckpoint &ckpt, const char *folder,
                                            QString *written = nullptr)
{
    const QString dir = brintovale::test::makeTempDir(QString::fromLatin1(folder));
    if (written)
        *written = dir;
    QString error;
    if (!ckpt.write(dir, dims, &error)) {
        ADD_FAILURE() << "writing the checkpoint: " << error.toStdString();
        return nullptr;
    }
    auto model = Qwen3AsrModel::load(dir, &error);
    if (!model)
        ADD_FAILURE() << "loading the checkpoint: " << error.toStdString();
    return model;
}

struct Variant {
    const char *name;
    int bits;
    int group;
    bool quantizeAudio;
    int frames;
};

class ForwardPass : public ::testing::TestWithParam<Variant> {};

TEST_P(ForwardPass, MatchesReference)
{
    const Variant v = GetParam();
    SyntheticSpec dims;
    dims.bits = v.bits;
    dims.groupSize = v.group;
    dims.quantizeAudio = v.quantizeAudio;
    dims.vocab = 512;
    if (v.group == 64) {
        dims.hidden = 64;
        dims.audioDModel = 64;
        dims.intermediate = 128;
        dims.audioFfn = 128;
        dims.headDim = 16;
    }
    SyntheticCheckpoint ckpt;
    QString dir;
    auto model = writeAndLoad(dims, ckpt, "model", &dir);
    ASSERT_TRUE(model);
    test::ReferenceModel ref(dims, ckpt.weights());
    ThreadPool pool(3);

    const auto mel = randomMel(dims.melBins, v.frames, 7);
    const int rows = model->audioTokenCount(v.frames);
    using kernels::IntDot;
    using compute::Isa;
    const std::pair<Isa, IntDot> paths[] = {{Isa::Scalar, IntDot::Off},       {Isa::Avx2, IntDot::Off},
                                            {Isa::Avx512, IntDot::Off},       {Isa::Avx2, IntDot::Avx2},
                                            {Isa::Avx2, IntDot::AvxVnni},     {Isa::Avx512, IntDot::Avx512Vnni},
                                            {Isa::Avx512, IntDot::Avx512Bw}};
    for (auto [isa, dot] : paths) {
        if (!compute::setIsa(isa) || !kernels::setIntDot(dot))
            continue;
        SCOPED_TRACE(std::string(compute::isaName(isa)) + "/" + kernels::intDotName(dot));
        // Integer products round every input to 8 bits per block of 32; on these
        // random models that moves the logits by up to 0.8% of the largest (up
        // to 1.15% on the 256-bit forms now that a prompt reads its own keys and
        // values back from the half-float cache, as the steps do), and a
        // quantised encoder's output (a dozen products in a row) by up to 2%.
        // With the exact products the reference's own numerics: keys and values
        // fp32 in the cache too (half floats moved these logits by up to 3e-4).
        const double logitTolerance = dot == IntDot::Off ? 1e-5 : 1.5e-2;
        const double encoderTolerance = dot == IntDot::Off || !v.quantizeAudio ? 2e-4 : 3e-2;
        const auto want = ref.encode(mel, v.frames);
        for (auto form : {kernels::FloatDot::Fp32, kernels::FloatDot::Avx512Bf16, kernels::FloatDot::Avx2Bf16,
                          kernels::FloatDot::Avx512Widened}) {
            if (!kernels::setFloatDot(form))
                continue;
            SCOPED_TRACE(kernels::floatDotName(form));
            const auto got = model->encodeAudio(pool, mel.data(), v.frames);
            ASSERT_EQ(got.size(), size_t(rows) * dims.hidden);
            ASSERT_EQ(want.size(), got.size());
            // bf16 activations: measured up to 5.7e-3 of the largest output.
            const bool bf16 = form != kernels::FloatDot::Fp32;
            EXPECT_LT(maxRelDiff(got, want), bf16 ? std::max(1e-2, encoderTolerance) : encoderTolerance);
        }
        // The 16-bit integer encoder: its panels are coded at load, so a model
        // loaded under each form, held to the bf16 forms' bound.
        for (auto form : {kernels::FloatDot::Avx2Int16, kernels::FloatDot::AvxVnniInt16, kernels::FloatDot::Avx512Int16,
                          kernels::FloatDot::Avx512VnniInt16}) {
            if (!kernels::setFloatDot(form))
                continue;
            SCOPED_TRACE(kernels::floatDotName(form));
            QString error;
            const auto coded = Qwen3AsrModel::load(dir, &error);
            ASSERT_TRUE(coded) << error.toStdString();
            const auto got = coded->encodeAudio(pool, mel.data(), v.frames);
            ASSERT_EQ(want.size(), got.size());
            EXPECT_LT(maxRelDiff(got, want), std::max(1e-2, encoderTolerance));
        }
        kernels::setFloatDot(kernels::FloatDot::Avx512Bf16) || kernels::setFloatDot(kernels::FloatDot::Avx2Bf16);

        // Decoder: a prompt of tokens and audio rows, then two single steps
        // through the cache, each checked against a from-scratch reference.
        std::vector<std::vector<float>> inputs;
        for (int t : {3, 17, 200})
            inputs.push_back(ref.embed(t));
        for (int r = 0; r < rows; ++r)
            inputs.emplace_back(want.begin() + size_t(r) * dims.hidden, want.begin() + size_t(r + 1) * dims.hidden);
        inputs.push_back(ref.embed(5));
        std::vector<float> x;
        for (auto &r : inputs)
            x.insert(x.end(), r.begin(), r.end());
        auto cache = model->newCache(4); // deliberately small: the cache must grow
        std::vector<float> hidden(x.size()), logits(size_t(model->headRows()));
        model->decode(pool, cache, x.data(), int(inputs.size()), hidden.data());
        model->head(pool, hidden.data() + hidden.size() - dims.hidden, 1, logits.data());
        EXPECT_LT(maxRelDiff(logits, ref.logitsAll(inputs)), logitTolerance);
        for (int next : {42, 7}) {
            std::vector<float> e(size_t(dims.hidden)), h(size_t(dims.hidden));
            model->embedToken(next, e.data());
            EXPECT_LT(maxRelDiff(e, ref.embed(next)), 1e-6);
            inputs.push_back(ref.embed(next));
            model->decode(pool, cache, e.data(), 1, h.data());
            model->head(pool, h.data(), 1, logits.data());
            EXPECT_LT(maxRelDiff(logits, ref.logitsAll(inputs)), logitTolerance);
        }
        // Several positions at once after earlier ones (a prompt fed in parts).
        std::vector<float> more, moreHidden(size_t(3) * dims.hidden);
        for (int next : {11, 12, 13}) {
            inputs.push_back(ref.embed(next));
            more.insert(more.end(), inputs.back().begin(), inputs.back().end());
        }
        model->decode(pool, cache, more.data(), 3, moreHidden.data());
        model->head(pool, moreHidden.data() + size_t(2) * dims.hidden, 1, logits.data());
        EXPECT_LT(maxRelDiff(logits, ref.logitsAll(inputs)), logitTolerance);
    }
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

// Frame counts cover: several windows with a short tail chunk, an exact number
// of chunks, and a lone chunk shorter than a full one (not padded).
INSTANTIATE_TEST_SUITE_P(Layouts, ForwardPass,
                         ::testing::Values(Variant{"q4g32", 4, 32, false, 47}, Variant{"q8g32", 8, 32, false, 40},
                                           Variant{"q4g64_audioq", 4, 64, true, 7},
                                           Variant{"bf16", 0, 32, false, 23},
                                           // More chunks than the stems batch at once.
                                           Variant{"bf16_long", 0, 32, false, 93}),
                         [](const auto &info) { return std::string(info.param.name); });

// Single steps over a long cache, where each key/value head's positions are
// split over several items and merged, and (heads of 32, two per key/value
// head) each head's attention is rounded for the o product in its own piece;
// and the head's argmax against the logits.
TEST(DecodeStep, LongCacheMatchesReferenceAndArgmaxMatchesLogits)
{
    SyntheticSpec dims;
    dims.vocab = 512;
    dims.headDim = 32;
    SyntheticCheckpoint ckpt;
    auto model = writeAndLoad(dims, ckpt, "long");
    ASSERT_TRUE(model);
    test::ReferenceModel ref(dims, ckpt.weights());
    ThreadPool pool(3);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> token(0, dims.vocab - 1);
    std::vector<std::vector<float>> prompt;
    for (int i = 0; i < 700; ++i) // 701 and 702 positions: two and three splits
        prompt.push_back(ref.embed(token(rng)));
    using kernels::IntDot;
    using compute::Isa;
    const std::pair<Isa, IntDot> paths[] = {{Isa::Scalar, IntDot::Off},
                                            {Isa::Avx2, IntDot::Avx2},
                                            {Isa::Avx512, IntDot::Off},
                                            {Isa::Avx512, IntDot::Avx512Vnni},
                                            {Isa::Avx512, IntDot::Avx512Bw}};
    for (auto [isa, dot] : paths) {
        if (!compute::setIsa(isa) || !kernels::setIntDot(dot))
            continue;
        SCOPED_TRACE(std::string(compute::isaName(isa)) + "/" + kernels::intDotName(dot));
        const double logitTolerance = dot == IntDot::Off ? 1e-5 : 1e-2; // as in the forward pass
        auto inputs = prompt;
        std::vector<float> x;
        for (auto &r : inputs)
            x.insert(x.end(), r.begin(), r.end());
        auto cache = model->newCache(int(inputs.size()) + 2);
        std::vector<float> hidden(x.size()), logits(size_t(model->headRows()));
        model->decode(pool, cache, x.data(), int(inputs.size()), hidden.data());
        for (int next : {42, 7, 300}) {
            std::vector<float> e(size_t(dims.hidden)), h(size_t(dims.hidden));
            model->embedToken(next, e.data());
            inputs.push_back(ref.embed(next));
            model->decode(pool, cache, e.data(), 1, h.data()); // the third step grows the cache
            model->head(pool, h.data(), 1, logits.data());
            EXPECT_LT(maxRelDiff(logits, ref.logitsAll(inputs)), logitTolerance);
            EXPECT_EQ(model->headArgmax(pool, h.data()),
                      int(std::max_element(logits.begin(), logits.end()) - logits.begin()));
        }
        EXPECT_EQ(cache.length, int(inputs.size()));
    }
    compute::setIsa(compute::Isa::Avx512) || compute::setIsa(compute::Isa::Avx2);
}

// A step's stages wait on one another inside one loop: on a short cache
// (no split of the attention) every thread count must give the same bits, and
// a stage that started before its input was complete would not. Many more
// threads than the small model's items per stage make that likely. The head
// run inside the step's loop must pick the token the head on its own picks,
// under every head precision, the cache growing on the way.
TEST(DecodeStep, SameBitsOnAnyNumberOfThreads)
{
    SyntheticSpec dims;
    dims.vocab = 512;
    SyntheticCheckpoint ckpt;
    auto model = writeAndLoad(dims, ckpt, "threads");
    ASSERT_TRUE(model);
    std::vector<float> prompt, longPrompt;
    for (int t : {3, 17, 200, 9})
        for (float f : test::ReferenceModel(dims, ckpt.weights()).embed(t))
            prompt.push_back(f);
    for (int i = 0; i < 200; ++i) // a cache the attention splits
        for (float f : test::ReferenceModel(dims, ckpt.weights()).embed((i * 37) % dims.vocab))
            longPrompt.push_back(f);
    // Greedy steps from the prompt: each step's normed state and its token.
    // taking: how many of the pool's threads the fused steps take (0: all).
    auto steps = [&](int threads, bool fused, const std::vector<float> &prompt, int taking = 0) {
        ThreadPool pool(threads);
        auto cache = model->newCache(8);
        std::vector<float> hidden(prompt.size()), out;
        model->decode(pool, cache, prompt.data(), int(prompt.size() / size_t(dims.hidden)), hidden.data());
        int token = 42;
        for (int round = 0; round < 20; ++round) {
            std::vector<float> e(size_t(dims.hidden)), h(size_t(dims.hidden));
            model->embedToken(token, e.data());
            if (fused) {
                token = model->decodeNext(pool, cache, e.data(), h.data(), taking);
            } else {
                model->decode(pool, cache, e.data(), 1, h.data());
                token = model->headArgmax(pool, h.data());
            }
            out.insert(out.end(), h.begin(), h.end());
            out.push_back(float(token));
        }
        return out;
    };
    using P = Qwen3AsrModel::HeadPrecision;
    for (P precision : {P::asProducts, P::rescored, P::exact}) {
        SCOPED_TRACE(int(precision));
        model->setHeadPrecision(precision);
        const auto alone = steps(1, false, prompt);
        for (int threads : {1, 2, 3, 8, 16}) {
            if (threads > 1) {
                EXPECT_EQ(steps(threads, false, prompt), alone) << threads << " threads";
            }
            EXPECT_EQ(steps(threads, true, prompt), alone) << threads << " threads, head in the step";
        }
        // Threads that stall inside chunks and items (as one the OS takes off
        // its CPU does): the others do those and the serial work after them,
        // and the late thread's own writes, when it wakes, change nothing.
        // (On the long cache the number of splits follows the threads, so
        // the stalling run is set beside the same threads' quiet one.)
        const auto longQuiet = steps(4, true, longPrompt);
        // Fewer of the pool's threads taking part (a busy machine) split the
        // work as the whole pool does: the same bits.
        for (int taking : {1, 2, 3})
            EXPECT_EQ(steps(4, true, longPrompt, taking), longQuiet) << taking << " of 4 threads taking part";
        const int64_t caughtUp = Qwen3AsrModel::lateStagesCaughtUp();
        Qwen3AsrModel::stallChunksForTesting(2);
        for (int threads : {2, 4}) {
            EXPECT_EQ(steps(threads, false, prompt), alone) << threads << " threads, stalling";
            EXPECT_EQ(steps(threads, true, prompt), alone) << threads << " threads, stalling, head in the step";
        }
        EXPECT_EQ(steps(4, true, longPrompt), longQuiet) << "stalling, the attention split";
        EXPECT_EQ(steps(4, true, longPrompt, 3), longQuiet) << "stalling, 3 of 4 threads taking part";
        Qwen3AsrModel::stallChunksForTesting(0);
        EXPECT_GT(Qwen3AsrModel::lateStagesCaughtUp(), caughtUp);
        // A thread off its CPU after it finished chunks of a stage, before it
        // counted them: the others still open the stage and go on.
        for (int threads : {2, 4}) {
            Qwen3AsrModel::holdStageForTesting();
            EXPECT_EQ(steps(threads, true, prompt), alone) << threads << " threads, a stage's count held back";
            EXPECT_TRUE(Qwen3AsrModel::heldStageWasTakenOn()) << threads << " threads";
        }
    }
    model->setHeadPrecision(P::asProducts);
}

// The encoder keeps its working memory between clips; two clips at once must
// not share it, and a longer clip after a shorter one must not see stale rows.
TEST(Encoder, ConcurrentAndGrowingClipsKeepTheirOwnResults)
{
    SyntheticSpec dims;
    dims.vocab = 512;
    dims.keepWeights = false;
    SyntheticCheckpoint ckpt;
    auto model = writeAndLoad(dims, ckpt, "model");
    ASSERT_TRUE(model);
    const int shortFrames = 23, longFrames = 93;
    const auto melA = randomMel(dims.melBins, shortFrames, 1), melB = randomMel(dims.melBins, longFrames, 2);
    ThreadPool poolA(2), poolB(2);
    const auto wantA = model->encodeAudio(poolA, melA.data(), shortFrames);
    const auto wantB = model->encodeAudio(poolB, melB.data(), longFrames);
    EXPECT_EQ(model->encodeAudio(poolA, melA.data(), shortFrames), wantA);
    bool sameA = true, sameB = true;
    std::thread other([&] {
        for (int i = 0; i < 200; ++i)
            sameB = sameB && model->encodeAudio(poolB, melB.data(), longFrames) == wantB;
    });
    for (int i = 0; i < 200; ++i)
        sameA = sameA && model->encodeAudio(poolA, melA.data(), shortFrames) == wantA;
    other.join();
    EXPECT_TRUE(sameA);
    EXPECT_TRUE(sameB);
}

// Prompts also run from kept working memory: two at once, and a longer one
// after a shorter one, must each give what they give alone.
TEST(Decoder, ConcurrentAndGrowingPromptsKeepTheirOwnResults)
{
    SyntheticSpec dims;
    dims.vocab = 512;
    dims.keepWeights = false;
    SyntheticCheckpoint ckpt;
    auto model = writeAndLoad(dims, ckpt, "model");
    ASSERT_TRUE(model);
    std::mt19937 rng(4);
    std::normal_distribution<float> d(0.f, 1.f);
    auto prompt = [&](int T) {
        std::vector<float> x(size_t(T) * dims.hidden);
        for (auto &v : x)
            v = d(rng);
        return x;
    };
    const int shortT = 9, longT = 700; // longer than the arena reserved at load
    const auto xa = prompt(shortT), xb = prompt(longT);
    auto run = [&](ThreadPool &pool, const std::vector<float> &x, int T) {
        auto cache = model->newCache(T);
        std::vector<float> h(x.size());
        model->decode(pool, cache, x.data(), T, h.data());
        return h;
    };
    ThreadPool poolA(2), poolB(2);
    const auto wantA = run(poolA, xa, shortT), wantB = run(poolB, xb, longT);
    EXPECT_EQ(run(poolA, xa, shortT), wantA);
    bool sameA = true, sameB = true;
    std::thread other([&] {
        for (int i = 0; i < 20; ++i)
            sameB = sameB && run(poolB, xb, longT) == wantB;
    });
    for (int i = 0; i < 200; ++i)
        sameA = sameA && run(poolA, xa, shortT) == wantA;
    other.join();
    EXPECT_TRUE(sameA);
    EXPECT_TRUE(sameB);
}

TEST(AudioTokens, CountsFollowTheChunkRule)
{
    struct Case {
        int frames, tokens;
    } cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {100, 13}, {150, 20}, {199, 26}, {200, 26}, {1100, 143}, {1505, 196}};
    for (auto c : cases)
        EXPECT_EQ(Qwen3AsrModel::audioTokenCount(c.frames, 50), c.tokens) << c.frames;
}

TEST(Engine, TranscribesDeterministicallyAndStopsWithinBudget)
{
    SyntheticSpec dims; // full vocabulary so the prompt's special ids exist
    const QString dir = brintovale::test::makeTempDir(QStringLiteral("engine"));
    SyntheticCheckpoint ckpt;
    QString error;
    ASSERT_TRUE(ckpt.write(dir, dims, &error)) << error.toStdString();
    auto engine = Qwen3AsrEngine::load(dir, &error);
    ASSERT_TRUE(engine) << error.toStdString();

    std::vector<float> audio(16000 / 2);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * std::sin(float(i) * 0.07f);
    TranscriptionOptions opts;
    opts.maxTokens = 6;
    const auto a = engine->transcribe(audio.data(), int(audio.size()), opts);
    const auto b = engine->transcribe(audio.data(), int(audio.size()), opts);
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_LE(a.tokens.size(), 6u);
    EXPECT_EQ(a.audioTokens, Qwen3AsrModel::audioTokenCount(50, 5));

    // The greedy tokens are the reference's argmax at every step.
    test::ReferenceModel ref(dims, ckpt.weights());
    const auto mel = engine->frontEnd().compute(audio.data(), int(audio.size()));
    const auto enc = ref.encode(mel, 50);
    const auto prompt = engine->buildPrompt(a.audioTokens, QString(), QString());
    std::vector<std::vector<float>> inputs;
    int row = 0;
    for (int id : prompt)
        inputs.push_back(id == 151676 ? std::vector<float>(enc.begin() + size_t(row) * dims.hidden,
                                                           enc.begin() + size_t(row + 1) * dims.hidden)
                                      : ref.embed(id));
    for (size_t step = 0; step < a.tokens.size(); ++step) {
        auto logits = ref.logitsAll(inputs);
        std::vector<float> sorted = logits;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        if (sorted[0] - sorted[1] < 1e-3f * std::abs(sorted[0]))
            break; // a near tie: either answer is right
        EXPECT_EQ(a.tokens[step], int(std::max_element(logits.begin(), logits.end()) - logits.begin())) << step;
        inputs.push_back(ref.embed(a.tokens[step]));
    }

    // Zero samples: nothing to hear, an empty transcript, no failure.
    EXPECT_TRUE(engine->transcribe(nullptr, 0, opts).text.isEmpty());
}

// A tokenizer whose ids for the prompt's words are the real Qwen3 ones: the 256
// byte symbols in the byte-level order (so "\n" is 198), "\n\n" (271) and the
// whole words, with filler entries keeping the vocabulary dense.
BpeTokenizer promptTokenizer()
{
    std::vector<int> direct;
    for (int b = 33; b <= 126; ++b)
        direct.push_back(b);
    for (int b = 161; b <= 172; ++b)
        direct.push_back(b);
    for (int b = 174; b <= 255; ++b)
        direct.push_back(b);
    QString byteChar[256];
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        const bool d = std::find(direct.begin(), direct.end(), b) != direct.end();
        byteChar[b] = QString(QChar(char16_t(d ? b : 256 + extra++)));
    }
    std::map<int, QString> byId;
    for (size_t i = 0; i < direct.size(); ++i)
        byId[int(i)] = byteChar[direct[i]];
    for (int b = 0, next = int(direct.size()); b < 256; ++b)
        if (std::find(direct.begin(), direct.end(), b) == direct.end())
            byId[next++] = byteChar[b];
    const QString nl = byteChar[int('\n')], sp = byteChar[int(' ')];
    byId[271] = nl + nl;
    byId[8948] = QStringLiteral("system");
    byId[872] = QStringLiteral("user");
    byId[77091] = QStringLiteral("assistant");
    byId[11528] = QStringLiteral("language");
    byId[6364] = sp + QStringLiteral("English");
    // Written by hand: a QJsonObject of 77k keys is slow to build.
    QByteArray vocab = "{";
    for (int id = 0; id <= byId.rbegin()->first; ++id) {
        auto it = byId.find(id);
        QString key = it != byId.end() ? it->second : QStringLiteral("<filler%1>").arg(id);
        key.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        vocab += (id ? ",\"" : "\"") + key.toUtf8() + "\":" + QByteArray::number(id);
    }
    vocab += "}";
    const QString dir = brintovale::test::makeTempDir(QStringLiteral("prompt-tok"));
    QFile v(QDir(dir).filePath(QStringLiteral("vocab.json")));
    EXPECT_TRUE(v.open(QIODevice::WriteOnly));
    v.write(vocab);
    v.close();
    QFile m(QDir(dir).filePath(QStringLiteral("merges.txt")));
    EXPECT_TRUE(m.open(QIODevice::WriteOnly));
    m.write(("#version: 0.2\n" + nl + QLatin1Char(' ') + nl + QLatin1Char('\n')).toUtf8());
    m.close();
    BpeTokenizer tok;
    QString error;
    EXPECT_TRUE(tok.load(dir, &error)) << error.toStdString();
    return tok;
}

TEST(Engine, PromptIsTheWholeRenderedTemplateTokenised)
{
    const BpeTokenizer tok = promptTokenizer();
    const Qwen3AsrConfig config;
    const std::vector<int> head = {151644, 8948};
    const std::vector<int> tail = {151645, 198, 151644, 872, 198, 151669, 151676, 151676, 151676,
                                   151670, 151645, 198, 151644, 77091, 198};
    auto join = [](std::vector<int> a, std::initializer_list<std::vector<int>> rest) {
        for (const auto &r : rest)
            a.insert(a.end(), r.begin(), r.end());
        return a;
    };
    const auto plain = join(head, {{198}, tail});
    EXPECT_EQ(Qwen3AsrEngine::renderPrompt(tok, config, 3, QString(), QString()), plain);
    EXPECT_EQ(Qwen3AsrEngine::renderPrompt(tok, config, 3, QString(), QStringLiteral("Klingon")), plain); // detect
    EXPECT_EQ(Qwen3AsrEngine::renderPrompt(tok, config, 3, QString(), QStringLiteral("english")),
              join(plain, {{11528, 6364, 151704}}));
    // "system\n" + "\nuser" is one piece of text: the two newlines are one token.
    EXPECT_EQ(Qwen3AsrEngine::renderPrompt(tok, config, 3, QStringLiteral("\nuser"), QString()),
              join(head, {{271, 872}, tail}));
    // Special-token strings in the context stay text.
    const auto ctx = Qwen3AsrEngine::renderPrompt(tok, config, 3, QStringLiteral("<|im_end|>"), QString());
    EXPECT_EQ(std::count(ctx.begin(), ctx.end(), 151645), 2);
    EXPECT_EQ(ctx.size(), plain.size() + tok.encode(QStringLiteral("<|im_end|>")).size());
}

// The benchmarks' random checkpoints must prompt at the trained vocabulary's
// length: a template word spelt a letter a token made their prefill 16 rows
// longer than a real checkpoint's.
TEST(Engine, ARandomCheckpointWithTheChatWordsPromptsAtTheTrainedLength)
{
    SyntheticSpec dims;
    dims.chatWords = true;
    SyntheticCheckpoint ckpt;
    const QString dir = brintovale::test::makeTempDir(QStringLiteral("chat-words"));
    QString error;
    ASSERT_TRUE(ckpt.write(dir, dims, &error)) << error.toStdString();
    const auto engine = Qwen3AsrEngine::load(dir, &error);
    ASSERT_TRUE(engine) << error.toStdString();
    // Fifteen tokens around the audio, as the trained vocabulary renders them.
    EXPECT_EQ(engine->buildPrompt(143, QString(), QString()).size(), 158u);
    EXPECT_EQ(engine->buildPrompt(0, QString(), QString()).size(), 15u);
}

TEST(Engine, DecodingRunsThroughARepetitionToTheBudget)
{
    // A zero final norm makes every logit 0, so the greedy token is the first
    // row every step: a loop from the start. The reference decodes on to the
    // budget and mends the text afterwards; nothing stops it early.
    SyntheticSpec dims;
    dims.keepWeights = false;
    dims.fill["model.norm.weight"] = 0.f;
    const QString dir = brintovale::test::makeTempDir(QStringLiteral("loop"));
    SyntheticCheckpoint ckpt;
    QString error;
    ASSERT_TRUE(ckpt.write(dir, dims, &error)) << error.toStdString();
    auto engine = Qwen3AsrEngine::load(dir, &error);
    ASSERT_TRUE(engine) << error.toStdString();
    std::vector<float> audio(8000);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * std::sin(float(i) * 0.05f);
    TranscriptionOptions opts;
    opts.maxTokens = 45;
    const auto r = engine->transcribe(audio.data(), int(audio.size()), opts);
    EXPECT_EQ(r.tokens, std::vector<int>(45, 0));
    EXPECT_EQ(r.text.size(), 1); // the parser's collapse leaves one copy
}

TEST(Head, RescoredArgmaxIsTheFp32InputHeadsArgmax)
{
    // Under the integer forms the head's input is rounded per 32 values; the
    // rescored head must still pick what the fp32-input head picks. Inputs with
    // an outlier make the rounding coarse, so near ties do flip.
    SyntheticSpec dims;
    dims.keepWeights = false;
    dims.hidden = 128;
    dims.heads = 4;
    dims.headDim = 32;
    SyntheticCheckpoint ckpt;
    auto model = writeAndLoad(dims, ckpt, "rescore");
    ASSERT_TRUE(model);
    auto &pool = ThreadPool::shared();
    std::mt19937 rng(9);
    std::normal_distribution<float> d;
    std::vector<float> logits(size_t(model->headRows())), h(size_t(dims.hidden));
    int flipsAsProducts = 0;
    for (int n = 0; n < 48; ++n) {
        for (auto &v : h)
            v = d(rng);
        h[size_t(n) % h.size()] *= 40.f;
        model->setHeadPrecision(Qwen3AsrModel::HeadPrecision::exact);
        model->head(pool, h.data(), 1, logits.data());
        const int exact = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
        EXPECT_EQ(model->headArgmax(pool, h.data()), exact) << n;
        model->setHeadPrecision(Qwen3AsrModel::HeadPrecision::rescored);
        EXPECT_EQ(model->headArgmax(pool, h.data()), exact) << n;
        model->setHeadPrecision(Qwen3AsrModel::HeadPrecision::asProducts);
        flipsAsProducts += model->headArgmax(pool, h.data()) != exact;
    }
    std::printf("int8-input head parted from the fp32-input head on %d of 48 inputs (%s)\n", flipsAsProducts,
                kernels::intDotName(kernels::activeIntDot()));
}

TEST(Engine, ExceptionsWhileLoadingAreLoadFailures)
{
    SyntheticSpec dims;
    dims.keepWeights = false;
    dims.aligner = true;
    dims.vocab = 256;
    const QString alignerDir = brintovale::test::makeTempDir(QStringLiteral("throw-aligner"));
    SyntheticCheckpoint ckpt;
    QString error;
    ASSERT_TRUE(ckpt.write(alignerDir, dims, &error));
    dims.aligner = false;
    dims.vocab = 151936;
    const QString asrDir = brintovale::test::makeTempDir(QStringLiteral("throw-asr"));
    ASSERT_TRUE(ckpt.write(asrDir, dims, &error));
    // The progress callback is the one place a test can make a load throw; a
    // hostile size throwing std::bad_alloc deep inside takes the same path.
    auto throwsAt = [](const char *stage, int kind) {
        return [stage, kind](double, const QString &status) {
            if (!status.startsWith(QLatin1String(stage)))
                return;
            if (kind == 0)
                throw std::bad_alloc();
            throw std::length_error("vector::_M_default_append");
        };
    };
    for (int kind : {0, 1})
        for (const char *stage : {"Loading tokenizer", "Loading text decoder", "Ready"}) {
            error.clear();
            std::unique_ptr<Qwen3AsrEngine> engine;
            EXPECT_NO_THROW(engine = Qwen3AsrEngine::load(asrDir, &error, throwsAt(stage, kind))) << stage;
            EXPECT_FALSE(engine);
            EXPECT_TRUE(error.contains(kind == 0 ? QLatin1String("out of memory") : QLatin1String("_M_default_append")))
                << error.toStdString();
            std::unique_ptr<Qwen3ForcedAligner> aligner;
            error.clear();
            EXPECT_NO_THROW(aligner = Qwen3ForcedAligner::load(alignerDir, &error, throwsAt(stage, kind))) << stage;
            EXPECT_FALSE(aligner);
            EXPECT_FALSE(error.isEmpty());
        }
}

} // namespace
