// A clip fed to the engine in pieces, as a recording arrives, against the same
// clip transcribed at once, on random checkpoints in small shapes (an encoder
// block there is 20 frames, 0.2 s, so a few seconds hold many blocks).
#include "Platform/SpeechModels/Qwen3/Bf16Kernels.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrStream.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"
#include "tests/Support/TestSupport.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

// A CPU tier as the kernels are capped to it (its wider extensions hidden), with
// the integer and the encoder's float forms it picks, or others it also runs
// (the fp32 products, the reference numerics).
struct StreamPath {
    compute::Tier tier;
    std::optional<kernels::IntDot> dot;
    std::optional<kernels::FloatDot> floats;
};

std::string streamPathName(const StreamPath &)
{
    return std::string(compute::tierName(compute::activeTier())) + "/" + kernels::intDotName(kernels::activeIntDot())
        + "/" + kernels::floatDotName(kernels::activeFloatDot());
}

bool selectStreamPath(const StreamPath &p)
{
    return compute::setTier(p.tier) && (!p.dot || kernels::setIntDot(*p.dot))
        && (!p.floats || kernels::setFloatDot(*p.floats));
}

// Every tier this machine runs, each on its own forms and on the fp32 ones.
std::vector<StreamPath> streamPaths()
{
    using kernels::FloatDot;
    using kernels::IntDot;
    using compute::Tier;
    std::vector<StreamPath> out;
    for (const StreamPath &p : {StreamPath{Tier::Avx512Bf16, {}, {}}, StreamPath{Tier::Avx512Bf16, IntDot::Off, FloatDot::Fp32},
                                StreamPath{Tier::Avx512Vnni, {}, {}}, StreamPath{Tier::Avx512, {}, {}},
                                StreamPath{Tier::Avx2Vnni, {}, FloatDot::Fp32}, StreamPath{Tier::Avx2, {}, {}},
                                StreamPath{Tier::Avx2, {}, FloatDot::Fp32}, StreamPath{Tier::Avx2, IntDot::Off, FloatDot::Fp32},
                                StreamPath{Tier::Avx2, IntDot::Off, {}}})
        if (selectStreamPath(p))
            out.push_back(p);
    for (const Tier t : {Tier::Avx2Vnni, Tier::Avx512})
        if (!compute::tierSupported(t))
            std::printf("[ stream ] the %s tier is not run: this CPU lacks its instructions\n", compute::tierName(t));
    compute::resetTier();
    return out;
}

void restoreStreamPath() { compute::resetTier(); }

// Speech-like bursts over a faint noise floor, starting in digital silence and
// getting louder towards the end, so the normalisation floor rises late.
std::vector<float> speechClip(int samples, uint32_t seed, float loudest = 0.9f)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.f, 1.f);
    std::vector<float> x(size_t(samples), 0.f);
    for (int i = samples / 10; i < samples; ++i) {
        const float t = float(i) / 16000.f;
        const float env = loudest * float(i) / float(samples) * (0.5f + 0.5f * std::sin(6.f * t + float(seed)));
        x[size_t(i)] = env * std::sin(2 * 3.14159f * (180.f + 40.f * float(seed % 5)) * t) + 1e-4f * noise(rng);
    }
    return x;
}

struct StreamEngine {
    std::unique_ptr<Qwen3AsrEngine> engine;
    explicit StreamEngine(const char *folder, bool quantizedEncoder = false)
    {
        SyntheticSpec dims; // full vocabulary: the prompt's special ids exist
        dims.keepWeights = false;
        dims.weightScale = 0.3f; // a livelier network: more varied tokens
        dims.quantizeAudio = quantizedEncoder;
        dims.headDim = 32; // wide enough for every prefill attention form
        const QString dir = brintovale::test::makeTempDir(QString::fromLatin1(folder));
        SyntheticCheckpoint ckpt;
        QString error;
        if (!ckpt.write(dir, dims, &error)) {
            ADD_FAILURE() << error.toStdString();
            return;
        }
        engine = Qwen3AsrEngine::load(dir, &error);
        if (!engine)
            ADD_FAILURE() << error.toStdString();
    }
};

// What the capture's worker does between two buffers: the pieces of work left.
void catchUpAll(Qwen3AsrStream &stream)
{
    while (stream.catchUp()) {
    }
}

// Feeds samples [from, to) in pieces of random length; with idle, the worker
// catches up after each (a capture's buffers come far apart).
void feedPieces(Qwen3AsrStream &stream, const std::vector<float> &x, int from, int to, std::mt19937 &rng,
                int longest = 4000, bool idle = false)
{
    std::uniform_int_distribution<int> piece(1, longest);
    for (int at = from; at < to;) {
        const int n = std::min(to - at, piece(rng));
        stream.append(x.data() + at, n);
        if (idle)
            catchUpAll(stream);
        at += n;
    }
}

// The encoder in two steps, block by block: stems of chunks convolved apart
// (one at a time and in runs of two) and joined are those of the block at once,
// and the layers over them give the block's rows.
void expectStemsJoinByChunks(const Qwen3AsrModel &model, ThreadPool &pool, const std::vector<float> &mel, int frames,
                             const std::vector<float> &blocks)
{
    const int BF = model.encoderBlockFrames(), BR = model.encoderBlockRows(), H = model.config().text.hidden;
    const int chunk = 2 * model.config().audio.nWindow, CR = model.audioTokenCount(chunk);
    const int D = model.config().audio.dModel, bins = int(mel.size() / size_t(frames));
    for (int b0 = 0; b0 < frames; b0 += BF) {
        SCOPED_TRACE(b0);
        const int n = std::min(BF, frames - b0);
        std::vector<float> part(size_t(bins) * n);
        for (int m = 0; m < bins; ++m)
            std::copy_n(mel.begin() + ptrdiff_t(m) * frames + b0, n, part.begin() + ptrdiff_t(m) * n);
        const auto stems = model.encoderStems(pool, part.data(), n, frames);
        std::vector<float> joined;
        for (int c0 = 0, run = 1; c0 < n; c0 += run * chunk, run = 3 - run) {
            const int len = std::min(run * chunk, n - c0);
            std::vector<float> piece(size_t(bins) * len);
            for (int m = 0; m < bins; ++m)
                std::copy_n(part.begin() + ptrdiff_t(m) * n + c0, len, piece.begin() + ptrdiff_t(m) * len);
            const auto rows = model.encoderStems(pool, piece.data(), len, frames);
            ASSERT_EQ(int(rows.size()), model.audioTokenCount(len) * D);
            joined.insert(joined.end(), rows.begin(), rows.end());
        }
        EXPECT_TRUE(joined == stems);
        EXPECT_EQ(int(stems.size()), (n / chunk * CR + model.audioTokenCount(n % chunk)) * D);
        const auto fromStems = model.encodeStems(pool, stems.data(), int(stems.size()) / D, frames);
        ASSERT_LE(size_t(b0 / BF * BR * H) + fromStems.size(), blocks.size());
        EXPECT_TRUE(std::equal(fromStems.begin(), fromStems.end(), blocks.begin() + ptrdiff_t(b0 / BF) * BR * H));
    }
}

} // namespace

double largestShareOfPeak(const std::vector<float> &a, const std::vector<float> &b)
{
    double peak = 1e-9, diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        peak = std::max(peak, double(std::abs(b[i])));
        diff = std::max(diff, double(std::abs(a[i] - b[i])));
    }
    return diff / peak;
}

// The premise of the stream. A clip's whole encoder blocks encoded one at a
// time are its rows encoded whole, bit for bit, on every form; its short last
// block, encoded alone, runs its products on a handful of rows and may differ
// in the last bits (bounded here; the engine therefore encodes block by block
// itself). A prompt run through the decoder in pieces gives the states of one
// run bit for bit on every form here.
TEST(Stream, BlocksAndPromptPiecesMatchOneRun)
{
    StreamEngine f("stream-exact");
    ASSERT_TRUE(f.engine);
    const auto &model = f.engine->model();
    ThreadPool pool(3);
    const int BF = model.encoderBlockFrames(), BR = model.encoderBlockRows(), H = model.config().text.hidden;
    ASSERT_EQ(BF, 20);
    const int frames = 100 + 17; // five blocks and a short tail
    const auto audio = speechClip(frames * 160, 3);
    const auto mel = f.engine->frontEnd().compute(audio.data(), frames * 160);
    for (const StreamPath &p : streamPaths()) {
        ASSERT_TRUE(selectStreamPath(p));
        SCOPED_TRACE(streamPathName(p));
        const auto whole = model.encodeAudio(pool, mel.data(), frames);
        const auto blocks = model.encodeAudioByBlocks(pool, mel.data(), frames);
        ASSERT_EQ(blocks.size(), whole.size());
        const size_t full = size_t(5 * BR * H);
        EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + ptrdiff_t(full), blocks.begin()));
        EXPECT_LT(largestShareOfPeak(std::vector<float>(blocks.begin() + ptrdiff_t(full), blocks.end()),
                                     std::vector<float>(whole.begin() + ptrdiff_t(full), whole.end())),
                  1e-5);

        expectStemsJoinByChunks(model, pool, mel, frames, blocks);

        std::mt19937 rng(5);
        std::normal_distribution<float> d(0.f, 1.f);
        const int T = 150;
        std::vector<float> x(size_t(T) * H);
        for (auto &v : x)
            v = d(rng);
        auto once = model.newCache(T);
        std::vector<float> want(x.size()), got(x.size());
        model.decode(pool, once, x.data(), T, want.data());
        auto split = model.newCache(8); // grows on the way
        for (int at = 0, step = 3; at < T; at += step, step += 7) {
            const int n = std::min(step, T - at);
            ASSERT_GT(n, 2) << "pieces of one or two rows take the single-row kernels";
            model.decode(pool, split, x.data() + size_t(at) * H, n, got.data() + size_t(at) * H);
        }
        EXPECT_TRUE(got == want) << largestShareOfPeak(got, want);

        // Pieces run for their keys and values alone, the last wanting its
        // last row: that row, and a step after, as one run gives them (on the
        // integer forms bit for bit: the wanted row keeps the tiles; the fp32
        // one-row product sums in another order).
        auto lean = model.newCache(8);
        const size_t row = static_cast<size_t>(H);
        std::vector<float> last(row), next(row), wantNext(row);
        for (int at = 0, step = 40; at < T; at += step) {
            const int n = std::min(step, T - at);
            std::vector<float> out(size_t(n) * H);
            model.decode(pool, lean, x.data() + size_t(at) * H, n, out.data(), at + n < T ? 0 : 1);
            if (at + n == T)
                std::copy(out.end() - H, out.end(), last.begin());
        }
        const std::vector<float> wantLast(want.end() - H, want.end());
        model.decode(pool, lean, x.data(), 1, next.data());
        model.decode(pool, once, x.data(), 1, wantNext.data());
        if (kernels::activeIntDot() != kernels::IntDot::Off) {
            EXPECT_TRUE(last == wantLast) << largestShareOfPeak(last, wantLast);
            EXPECT_TRUE(next == wantNext) << largestShareOfPeak(next, wantNext);
        } else {
            EXPECT_LT(largestShareOfPeak(last, wantLast), 1e-5);
            EXPECT_LT(largestShareOfPeak(next, wantNext), 1e-5);
        }
    }
    restoreStreamPath();
}

// A quantised encoder (a third-party conversion): chunks convolved apart join
// to the block's stems on every form, bf16 stems beside fp32 products too. (Its
// conv_out here reads 16 inputs, too few for the one- and two-row kernels to
// sum in another order than the longer product's.)
TEST(Stream, QuantisedEncoderStemsJoinByChunks)
{
    StreamEngine f("stream-quantised-encoder", true);
    ASSERT_TRUE(f.engine);
    const auto &model = f.engine->model();
    ThreadPool pool(3);
    const int frames = 100 + 17;
    const auto audio = speechClip(frames * 160, 8);
    const auto mel = f.engine->frontEnd().compute(audio.data(), frames * 160);
    auto paths = streamPaths();
    const StreamPath mixed{compute::Tier::Avx512Bf16, kernels::IntDot::Off, {}};
    if (selectStreamPath(mixed))
        paths.push_back(mixed);
    for (const StreamPath &p : paths) {
        ASSERT_TRUE(selectStreamPath(p));
        SCOPED_TRACE(streamPathName(p));
        expectStemsJoinByChunks(model, pool, mel, frames, model.encodeAudioByBlocks(pool, mel.data(), frames));
    }
    restoreStreamPath();
}

// A set of clips transcribed at once and fed in arbitrary pieces: the same
// tokens, for the finished clip, for a preview pass in the middle (after which
// the stream goes on), for a shorter count, and for a context other than the
// one the stream began with.
TEST(Stream, TranscribesAsTheWholeClipDoes)
{
    StreamEngine f("stream-equal");
    ASSERT_TRUE(f.engine);
    auto &engine = *f.engine;
    TranscriptionOptions opts;
    opts.maxTokens = 10;
    struct ClipCase {
        const char *name;
        std::vector<float> samples;
    };
    std::vector<ClipCase> clips = {
        {"under one block", speechClip(2500, 1)},
        {"blocks and a tail", speechClip(16000 * 3 + 1234, 2)},
        {"whole blocks only", speechClip(3200 * 9, 3)},
        {"floor rises at the end", speechClip(16000 * 4, 4)},
    };
    {
        // One period of 160 samples (a hop), symmetric about its start, over and
        // over, and ending on a period's start: every frame is the same, so the
        // floor never moves and no block is encoded twice.
        float period[160];
        for (int k = 0; k < 160; ++k) {
            const float a = 2 * 3.14159265f * float(std::min(k, 160 - k)) / 160.f;
            period[k] = 0.5f * std::cos(a) + 0.2f * std::cos(7 * a);
        }
        std::vector<float> steady(160 * 200 + 1);
        for (size_t i = 0; i < steady.size(); ++i)
            steady[i] = period[i % 160];
        clips.push_back({"steady", steady});
    }
    {
        auto loud = speechClip(16000 * 2, 6);
        loud[20000] = 1.6f; // above full scale: the engine rescales the clip
        clips.push_back({"above full scale", loud});
    }
    // The releases the benchmark times (11, 35, 120 and 124 s of audio against
    // 8 s blocks), in blocks of this network (3,200 samples): a short tail after
    // one block and after four, fifteen whole blocks, and half a block after them.
    const int block = 3200;
    for (const auto &[name, samples] : {std::pair{"a block and a short tail", block + 1200},
                                        std::pair{"four blocks and a short tail", 4 * block + 1200},
                                        std::pair{"fifteen whole blocks", 15 * block},
                                        std::pair{"fifteen blocks and a half", 15 * block + block / 2}})
        clips.push_back({name, speechClip(samples, uint32_t(samples % 97))});
    const std::vector<StreamPath> paths = streamPaths();
    if (paths.empty()) {
        restoreStreamPath();
        GTEST_SKIP() << "this CPU runs none of the vector kernel forms";
    }
    int reencoded = 0, held = 0, spoken = 0;
    for (const StreamPath &p : paths) {
        ASSERT_TRUE(selectStreamPath(p));
        SCOPED_TRACE(streamPathName(p));
        for (const ClipCase &c : clips) {
            SCOPED_TRACE(c.name);
            const auto &x = c.samples;
            const int n = int(x.size());
            const auto whole = engine.transcribe(x.data(), n, opts);
            spoken += whole.tokens.empty() ? 0 : 1;
            std::mt19937 rng{uint32_t(n)};
            auto stream = engine.openStream(QString());
            // Appends alone up to a preview pass, then as the capture's worker
            // feeds (catching up between buffers).
            const int middle = n / 2 + 77;
            feedPieces(*stream, x, 0, middle, rng);
            EXPECT_EQ(stream->transcribe(opts).tokens, engine.transcribe(x.data(), middle, opts).tokens) << "preview";
            feedPieces(*stream, x, middle, n, rng, 4000, true);
            const auto streamed = stream->transcribe(opts);
            EXPECT_EQ(streamed.tokens, whole.tokens);
            EXPECT_EQ(streamed.text, whole.text);
            EXPECT_EQ(streamed.audioTokens, whole.audioTokens);
            const int shorter = n - 3333;
            if (shorter > 0) {
                EXPECT_EQ(stream->transcribe(opts, shorter).tokens, engine.transcribe(x.data(), shorter, opts).tokens)
                    << "first " << shorter << " samples";
            }
            EXPECT_EQ(stream->transcribe(opts).tokens, whole.tokens) << "again";
            reencoded += stream->stats().blocksReencoded;
            held += stream->stats().cachedBlocks;

            TranscriptionOptions other = opts;
            other.context = QStringLiteral("Names: Alice, Bob.");
            other.language = QStringLiteral("English");
            EXPECT_EQ(stream->transcribe(other).tokens, engine.transcribe(x.data(), n, other).tokens) << "new context";
        }
        {
            // A steady clip needs no second encoding of any block. It ends on a
            // whole block, so the worker's catch-up after its last append
            // readied the last one as well (as may one after a piece that
            // happened to end on an earlier block's end). The pieces are
            // shorter than a block, as a capture's are.
            auto stream = engine.openStream(QString());
            std::mt19937 rng(9);
            const auto &steady = clips[4].samples;
            feedPieces(*stream, steady, 0, int(steady.size()), rng, 1000, true);
            const auto fed = stream->stats();
            stream->transcribe(opts);
            EXPECT_EQ(stream->stats().blocksReencoded, 0);
            EXPECT_GE(fed.endBlocks, 1);
            EXPECT_EQ(fed.blocksEncoded - fed.endBlocks, int(steady.size()) / 3200 - 1);
            EXPECT_EQ(stream->stats().blocksEncoded, fed.blocksEncoded) << "the release encodes no block";
        }
        {
            // The steady clip in pieces of half a block: every second append
            // ends on a block's end and the catch-up after it readies that
            // block (the last one ends a sample after it and readies it
            // again), the next append drops it; a pass finds it at any of them.
            auto stream = engine.openStream(QString());
            const auto &x = clips[4].samples;
            for (int at = 0, k = 1; at < int(x.size()); at += 1600, ++k) {
                const int count = std::min(1600, int(x.size()) - at);
                stream->append(x.data() + at, count);
                catchUpAll(*stream);
                EXPECT_EQ(stream->stats().endBlocks, std::min(k / 2, 10) + (count < 1600 ? 1 : 0)) << k;
                if (k % 8 == 4) {
                    EXPECT_EQ(stream->transcribe(opts).tokens, engine.transcribe(x.data(), at + count, opts).tokens) << k;
                }
            }
            EXPECT_EQ(stream->transcribe(opts).tokens, engine.transcribe(x.data(), int(x.size()), opts).tokens);
        }
        // Opened with the context its transcription takes (the application's
        // prompt is never empty), fed as the capture's worker feeds it: the
        // release prefills what is not in the cache and the turn's end, in one
        // pass. A clip ending on a whole block (200 frames, 199 of them final)
        // finds that block encoded and prefilled by the catch-ups after its
        // last append; one ending inside a block runs the layers over the
        // partial block, its last chunk convolved by a catch-up too, or by the
        // release when its decode came at once (no catch-up after the last
        // append). Another context keeps the encoded blocks and prefills the
        // prompt and all of them again.
        struct EndCase {
            const char *name;
            int cut;         // samples left off the steady clip's end
            bool caughtUp;   // the worker caught up after the last append
            int convolved;   // chunks the release convolves
            int fullEncoded; // whole blocks the release encodes (a partial one is not counted)
        };
        for (const EndCase &e : {EndCase{"ends on a block", 0, true, 0, 0}, EndCase{"ends inside a block", 1000, true, 0, 0},
                                 EndCase{"ends inside a block, decoded at once", 1000, false, 1, 0}}) {
            SCOPED_TRACE(e.name);
            TranscriptionOptions prompted = opts;
            prompted.context = QStringLiteral("请将音频准确转写为纯文本。Names: Alice, Bob.");
            const auto &x = clips[4].samples;
            const int n = int(x.size()) - e.cut;
            auto stream = engine.openStream(prompted.context);
            std::mt19937 rng(11);
            feedPieces(*stream, x, 0, n - 300, rng, 1000, true);
            stream->append(x.data() + n - 300, 300);
            if (e.caughtUp)
                catchUpAll(*stream);
            const auto before = stream->stats();
            ASSERT_GT(before.cachedBlocks, 3);
            const auto streamed = stream->transcribe(prompted);
            EXPECT_EQ(streamed.tokens, engine.transcribe(x.data(), n, prompted).tokens);
            const auto after = stream->stats();
            EXPECT_EQ(after.keptBlocks, before.cachedBlocks + (e.cut == 0 ? 1 : 0));
            EXPECT_EQ(after.prefills, before.prefills + 1);
            const int rowsLeft = streamed.audioTokens - after.keptBlocks * engine.model().encoderBlockRows();
            const int releaseRows = after.prefilledRows - before.prefilledRows;
            EXPECT_GE(releaseRows, rowsLeft);
            EXPECT_LE(releaseRows, rowsLeft + 16) << "the turn's end is a few tokens";
            EXPECT_EQ(after.chunksConvolved - before.chunksConvolved, e.convolved);
            EXPECT_EQ(after.blocksEncoded - before.blocksEncoded, e.fullEncoded);

            TranscriptionOptions other = opts;
            other.context = QStringLiteral("Another prompt.");
            EXPECT_EQ(stream->transcribe(other).tokens, engine.transcribe(x.data(), n, other).tokens);
            const auto moved = stream->stats();
            EXPECT_EQ(moved.keptBlocks, 0);
            // Only the blocks not final yet are encoded again (the end block's
            // rows went with the old context's cache).
            EXPECT_EQ(moved.blocksEncoded - after.blocksEncoded, e.cut == 0 ? 1 : 0) << "the encoded blocks stay";
            EXPECT_GT(moved.prefilledRows - after.prefilledRows, streamed.audioTokens);
            EXPECT_EQ(stream->transcribe(other).tokens, engine.transcribe(x.data(), n, other).tokens);
            EXPECT_EQ(stream->stats().keptBlocks, before.cachedBlocks) << "the new context is cached now";
        }
    }
    EXPECT_GT(reencoded, 0) << "the clips were meant to raise the floor after some blocks";
    EXPECT_GT(held, 0);
    EXPECT_GT(spoken, 0) << "a network that says nothing shows nothing";
    restoreStreamPath();
}

// A recording long enough to outgrow the decoder cache's first room grows it
// while it is fed, never in a pass: growing copies all of it into a fresh
// mapping, the time a long recording's release can least afford. A pass after
// every block finds the cache's end at every distance from its room's.
TEST(Stream, GrowsItsCacheWhileFedNotInAPass)
{
    StreamEngine f("stream-room");
    ASSERT_TRUE(f.engine);
    auto &engine = *f.engine;
    TranscriptionOptions opts;
    opts.maxTokens = 10;
    const auto x = speechClip(16000 * 60 + 4321, 5);
    const int n = int(x.size()), block = engine.model().encoderBlockFrames() * 160;
    auto stream = engine.openStream(QString());
    stream->append(x.data(), block);
    const int first = stream->stats().cacheCapacity;
    for (int at = block; at < n; at += block) {
        stream->append(x.data() + at, std::min(block, n - at));
        const int room = stream->stats().cacheCapacity;
        stream->transcribe(opts);
        ASSERT_EQ(stream->stats().cacheCapacity, room) << "a pass at " << at << " samples grew the cache";
    }
    EXPECT_GT(stream->stats().cacheCapacity, first) << "the clip was meant to outgrow the first room";
    EXPECT_EQ(stream->transcribe(opts).tokens, engine.transcribe(x.data(), n, opts).tokens);
}

// A clip getting louder raises the floor again and again. An append encodes
// again at most one block of those the rise changed, and passes in the middle
// of catching up (some blocks redone, the cache cut back, others still under
// an older floor) still give the whole clip's tokens.
TEST(Stream, CatchesUpAfterTheFloorRoseAFewBlocksPerAppend)
{
    StreamEngine f("stream-catch-up");
    ASSERT_TRUE(f.engine);
    auto &engine = *f.engine;
    TranscriptionOptions opts;
    opts.maxTokens = 8;
    const auto x = speechClip(16000 * 4, 4);
    const int n = int(x.size());
    auto stream = engine.openStream(QString());
    int pieces = 0, stale = 0;
    for (int at = 0; at < n; at += 1000, ++pieces) {
        const int count = std::min(1000, n - at);
        const auto before = stream->stats();
        stream->append(x.data() + at, count);
        const int redone = stream->stats().blocksReencoded - before.blocksReencoded;
        EXPECT_LE(redone, 1) << "at " << at;
        stale += redone;
        if (pieces % 9 == 4) {
            const int upTo = at + count;
            EXPECT_EQ(stream->transcribe(opts).tokens, engine.transcribe(x.data(), upTo, opts).tokens) << upTo;
        }
    }
    EXPECT_GT(stale, 0) << "the clip was meant to raise the floor after some blocks";
    EXPECT_EQ(stream->transcribe(opts).tokens, engine.transcribe(x.data(), n, opts).tokens);
}
