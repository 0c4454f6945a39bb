// Recognition done while the user speaks, on a random checkpoint of the 0.6B
// 4-bit shapes: for each clip, release -> first and last token when the whole
// clip is recognised after the release, when a stream was fed the audio as it
// was recorded with the context the release decodes with (only the last,
// partial encoder block is left for the release), and when the stream was fed
// under another context (the encoded blocks are kept, the prompt and every
// block prefilled again); then the live preview's cost per pass at several
// recording lengths, as a whole-window pass and as a stream pass after 0.65 s
// of new audio. Every decode takes the context, by default a prompt of the
// application's usual length (the checkpoint's tokenizer is byte-level, so a
// byte is about a token). Random weights never say when to stop, so a fixed
// number of tokens is decoded.
//
// The stream is fed as the recognition model's live worker feeds it: each
// capture buffer appended, then, in the gap before the next one, one piece of
// the work left (catchUp; a piece is about as long as the gap on the slower
// tiers), and after the last buffer every piece left, as the worker does until
// the release's decode comes. The longest of those calls is what a
// recording's neighbours wait for. The release is timed once that is done;
// the last buffer's calls are what a release that came at once would find
// still to do (it takes them over after the piece in hand).
// --releases N times N releases of the same fed stream (each leaves it as it
// was), the fastest and the median, and the fastest one's pool loops by the
// function that ran them: their time and the waits at their ends.
//
//   bench_qwen3_stream [--dir DIR] [--clip SECONDS:TOKENS]... [--preview SECONDS]... [--no-preview]
//                      [--no-recontext] [--repeat N] [--releases N] [--context TEXT]
//                      [--isa NAME] [--int-dot NAME] [--float-dot NAME]
// Pin it (taskset -c 0,1) to measure on two threads.
#include "bench/Qwen3/KernelOptions.h"
#include "bench/Qwen3/RealShapes.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrStream.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cxxabi.h>
#include <map>
#include <cstdio>
#include <cstring>
#include <random>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

// A pass's pool loops by the function that ran them (the enclosing function
// of a loop's lambda, from its type's name).
struct LoopShare {
    int loops = 0;
    double seconds = 0, waited = 0;
};
using LoopShares = std::map<std::string, LoopShare>;

class LoopTally : public ThreadPool::LoopObserver {
public:
    LoopTally()
    {
        m_clock.start();
        m_loops.reserve(8192);
    }
    // The loops that ended within the first `seconds` of the tally.
    LoopShares until(double seconds) const
    {
        LoopShares shares;
        for (const Loop &l : m_loops)
            if (l.end <= seconds) {
                LoopShare &s = shares[*l.name];
                ++s.loops;
                s.seconds += l.seconds;
                s.waited += l.waited;
            }
        return shares;
    }
    void loop(const std::type_info &body, int64_t, double seconds, double waited) override
    {
        m_loops.push_back({&caller(body), seconds, waited, m_clock.nsecsElapsed() / 1e9});
    }

private:
    struct Loop {
        const std::string *name;
        double seconds, waited, end;
    };
    QElapsedTimer m_clock;
    std::vector<Loop> m_loops;
    std::map<const std::type_info *, std::string> m_names;
    const std::string &caller(const std::type_info &body)
    {
        auto it = m_names.find(&body);
        if (it != m_names.end())
            return it->second;
        int status = 0;
        char *text = abi::__cxa_demangle(body.name(), nullptr, nullptr, &status);
        std::string name = status == 0 && text ? text : body.name();
        std::free(text);
        // "ns::f<...>(args)::{lambda(long)#2}" -> "f": drop the lambda, then
        // every <...> and (...), then the scopes.
        if (const size_t at = name.find("::{lambda"); at != std::string::npos)
            name.resize(at);
        std::string flat;
        int depth = 0;
        for (char ch : name) {
            depth += ch == '<' || ch == '(';
            if (depth == 0)
                flat += ch;
            depth -= (ch == '>' || ch == ')') && depth > 0;
        }
        if (flat.size() > 6 && flat.compare(flat.size() - 6, 6, " const") == 0)
            flat.resize(flat.size() - 6);
        if (const size_t at = flat.rfind("::"); at != std::string::npos)
            flat.erase(0, at + 2);
        return m_names.emplace(&body, flat).first->second;
    }
};

struct Timing {
    double first = 0, last = 0, perToken = 0;
    double mel = 0, encode = 0, prefill = 0; // the parts of release -> first token
    int encodedAtRelease = 0;                // encoder blocks (partial ones too) encoded after the release
    LoopShares loops;                        // the release's pool loops up to its first token
    std::vector<int> tokens;
};

// Speech-like audio: bursts of harmonics over faint noise.
std::vector<float> speechLike(double seconds, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.f, 1.f);
    std::vector<float> x(size_t(seconds * 16000));
    for (size_t i = 0; i < x.size(); ++i) {
        const float t = float(i) / 16000.f;
        const float env = 0.3f * (0.6f + 0.4f * std::sin(5.f * t));
        x[i] = env * (std::sin(2 * 3.14159f * 170.f * t) + 0.5f * std::sin(2 * 3.14159f * 510.f * t))
            + 0.003f * noise(rng);
    }
    return x;
}

// The whole clip after the release, as the engine's transcribe() runs it.
Timing wholeClip(Qwen3AsrEngine &engine, const std::vector<float> &audio, int tokens, const QString &context)
{
    auto &pool = ThreadPool::shared();
    QElapsedTimer t;
    t.start();
    const int n = int(audio.size()), frames = n / 160;
    const auto mel = engine.frontEnd().compute(audio.data(), n, &pool);
    const auto enc = engine.model().encodeAudioByBlocks(pool, mel.data(), frames);
    const auto prompt = engine.buildPrompt(engine.model().audioTokenCount(frames), context, QString());
    double prefillS = 0, decodeS = 0;
    const double before = t.nsecsElapsed() / 1e9;
    const auto out = engine.generate(prompt, enc, tokens, true, &prefillS, &decodeS);
    Timing r;
    r.first = before + prefillS;
    r.last = t.nsecsElapsed() / 1e9;
    r.perToken = decodeS * 1000 / std::max<size_t>(1, out.size() - 1);
    r.tokens = out;
    return r;
}

// The longest single call while recording (an append or a catch-up piece):
// how long, the second of audio it ended at and what it did; how many took
// longer than half a second; and the calls for the last buffer, all told.
struct LongestAppend {
    double seconds = 0, at = 0;
    int encoded = 0, prefilledRows = 0, grownFrom = 0, grownTo = 0;
    int over = 0, appends = 0;
    double last = 0;
};

// Feeds the stream as the live worker does, in capture buffers of 2048
// samples (see the top).
LongestAppend feed(Qwen3AsrStream &stream, const std::vector<float> &audio, size_t from, size_t to)
{
    LongestAppend longest;
    for (size_t i = from; i < to; i += 2048) {
        const size_t n = std::min<size_t>(2048, to - i);
        const bool lastBuffer = i + n >= to;
        double both = 0;
        for (int call = 0;; ++call) {
            const auto before = stream.stats();
            QElapsedTimer t;
            t.start();
            bool more = true;
            if (call == 0)
                stream.append(audio.data() + i, int(n));
            else
                more = stream.catchUp();
            const double took = t.nsecsElapsed() / 1e9;
            if (!more)
                break;
            both += took;
            ++longest.appends;
            longest.over += took > 0.5;
            if (took > longest.seconds) {
                const auto after = stream.stats();
                longest.seconds = took;
                longest.at = double(i + n) / 16000;
                longest.encoded = after.blocksEncoded - before.blocksEncoded;
                longest.prefilledRows = after.prefilledRows - before.prefilledRows;
                longest.grownFrom = before.cacheCapacity;
                longest.grownTo = after.cacheCapacity;
            }
            if (call == 1 && !lastBuffer)
                break;
        }
        longest.last = both;
    }
    return longest;
}

Timing streamPass(Qwen3AsrStream &stream, int tokens, const QString &context, double *audioPart = nullptr)
{
    TranscriptionOptions opts;
    opts.maxTokens = tokens;
    opts.context = context;
    QElapsedTimer t;
    t.start();
    const int encodedBefore = stream.stats().blocksEncoded;
    LoopTally tally;
    ThreadPool::shared().setLoopObserver(&tally);
    const auto r = stream.transcribe(opts, -1, true);
    ThreadPool::shared().setLoopObserver(nullptr);
    Timing out;
    out.loops = tally.until(r.melSeconds + r.encodeSeconds + r.prefillSeconds);
    out.mel = r.melSeconds;
    out.encode = r.encodeSeconds;
    out.prefill = r.prefillSeconds;
    out.encodedAtRelease = stream.stats().blocksEncoded - encodedBefore;
    out.last = t.nsecsElapsed() / 1e9;
    out.first = r.melSeconds + r.encodeSeconds + r.prefillSeconds;
    out.perToken = r.decodeSeconds * 1000 / std::max<size_t>(1, r.tokens.size() - 1);
    out.tokens = r.tokens;
    if (audioPart)
        *audioPart = out.first;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString dir;
    struct Clip {
        double seconds;
        int tokens;
    };
    std::vector<Clip> clips;
    std::vector<double> previews;
    int repeat = 3, releases = 1;
    bool noPreview = false, recontext = true;
    QString context = QStringLiteral("Transcribe the speech exactly, as plain text; names: Alice, Bob, Brintovale.");
    const char *options = "[--dir DIR] [--clip SECONDS:TOKENS]... [--preview SECONDS]... [--no-preview] "
                          "[--no-recontext] [--repeat N] [--releases N] [--context TEXT] [--isa TIER] "
                          "[--int-dot NAME] [--float-dot NAME]";
    auto refuse = [&](const char *what) {
        std::fprintf(stderr, "%s\nusage: %s %s\n", what, argv[0], options);
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        if (const int taken = brintovale::bench::takeKernelOption(argc, argv, i); taken < 0)
            return 2;
        else if (taken)
            continue;
        const bool valued = i + 1 < argc;
        if (!std::strcmp(argv[i], "--dir") && valued)
            dir = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--clip") && valued) {
            double s = 0;
            int n = 0;
            if (std::sscanf(argv[++i], "%lf:%d", &s, &n) != 2 || s <= 0 || n <= 0)
                return refuse("--clip takes SECONDS:TOKENS, both above 0");
            clips.push_back({s, n});
        } else if (!std::strcmp(argv[i], "--preview") && valued) {
            const double s = std::atof(argv[++i]);
            if (s < 1)
                return refuse("--preview takes a length of at least 1 s");
            previews.push_back(s);
        } else if (!std::strcmp(argv[i], "--no-preview"))
            noPreview = true;
        else if (!std::strcmp(argv[i], "--no-recontext"))
            recontext = false;
        else if (!std::strcmp(argv[i], "--repeat") && valued)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--releases") && valued)
            releases = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--context") && valued)
            context = QString::fromLocal8Bit(argv[++i]);
        else
            return brintovale::bench::refuseArgument(argv[0], argv[i], options);
    }
    if (clips.empty())
        clips = {{11, 40}, {35, 120}, {120, 300}};
    if (previews.empty() && !noPreview)
        previews = {5, 30, 120};
    if (noPreview)
        previews.clear();
    const SyntheticSpec shape = brintovale::bench::realShapes06B();
    QTemporaryDir tmp;
    if (dir.isEmpty())
        dir = tmp.path();
    auto engine = brintovale::bench::loadOrWriteCheckpoint(dir, shape);
    if (!engine)
        return 1;
    auto &pool = ThreadPool::shared();
    // The decode's bound: the least time these threads take to read the bytes
    // of a step's weights, measured beside each clip's steps.
    const auto weightRanges = engine->model().decodeWeightRanges();
    const double weightBytes = double(brintovale::bench::rangeBytes(weightRanges));
    std::printf("threads %d, kernels %s, load average %.1f; a step reads %.0f MB of weights; context %d tokens\n",
                pool.size(), kernels::phaseKernels().c_str(),
                brintovale::bench::loadAverage(), weightBytes / 1e6,
                int(engine->buildPrompt(0, context, QString()).size() - engine->buildPrompt(0, QString(), QString()).size()));

    for (const Clip &c : clips) {
        const auto audio = speechLike(c.seconds, 7);
        Timing whole{1e9, 1e9, 1e9}, streamed{1e9, 1e9, 1e9}, recontexted{1e9, 1e9, 1e9};
        auto least = [](Timing &a, const Timing &b) {
            if (b.first < a.first) { // the parts of the fastest release
                a.mel = b.mel, a.encode = b.encode, a.prefill = b.prefill, a.encodedAtRelease = b.encodedAtRelease;
                a.loops = b.loops;
            }
            a.first = std::min(a.first, b.first);
            a.last = std::min(a.last, b.last);
            a.perToken = std::min(a.perToken, b.perToken);
        };
        LongestAppend longestAppend;
        int reencoded = 0;
        bool sameTokens = true; // every pass's tokens those of the whole clip
        std::vector<double> firsts; // every streamed release -> first token
        double lastBuffer = 1e9;    // the least work of the last buffer's two calls
        for (int rep = 0; rep < repeat; ++rep) {
            const Timing wholePass = wholeClip(*engine, audio, c.tokens, context);
            least(whole, wholePass);
            auto stream = engine->openStream(context);
            const LongestAppend longest = feed(*stream, audio, 0, audio.size());
            if (longest.seconds > longestAppend.seconds)
                longestAppend = longest;
            lastBuffer = std::min(lastBuffer, longest.last);
            reencoded = stream->stats().blocksReencoded;
            for (int r = 0; r < releases; ++r) {
                const Timing streamedPass = streamPass(*stream, c.tokens, context);
                least(streamed, streamedPass);
                firsts.push_back(streamedPass.first);
                sameTokens = sameTokens && streamedPass.tokens == wholePass.tokens;
            }
            if (recontext) {
                auto other = engine->openStream(QString());
                feed(*other, audio, 0, audio.size());
                const Timing recontextedPass = streamPass(*other, c.tokens, context);
                least(recontexted, recontextedPass);
                sameTokens = sameTokens && recontextedPass.tokens == wholePass.tokens;
            }
        }
        if (!recontext)
            recontexted = {NAN, NAN, NAN};
        std::sort(firsts.begin(), firsts.end());
        const double medianFirst = firsts[firsts.size() / 2];
        // The steps also read the cache, about as many entries as the prompt,
        // the audio and half the text on average.
        const int frames = int(audio.size()) / 160;
        const double positions = double(engine->buildPrompt(engine->model().audioTokenCount(frames), context, QString()).size())
            + c.tokens / 2.0;
        const double readS = brintovale::bench::streamReadSeconds(pool, weightRanges);
        const double bandwidth = weightBytes / readS, bound = readS * 1000;
        const double withCache = (weightBytes + brintovale::bench::cacheBytesPerToken(shape, positions)) / bandwidth * 1000;
        char grown[64] = "";
        if (longestAppend.grownTo != longestAppend.grownFrom)
            std::snprintf(grown, sizeof grown, ", grew the cache from %d to %d positions", longestAppend.grownFrom,
                          longestAppend.grownTo);
        std::printf("%5.0f s / %3d tokens: release -> first token %.3f s whole, %.3f s streamed (%.3f s fed under "
                    "another context); release -> last token %.3f s whole, %.3f s streamed (%.3f s); decode %.2f "
                    "ms/token (%.2fx the weights' bound, %.2fx with the cache's %.0f entries: %.2f ms); longest "
                    "append during recording %.3f s (at %.1f s; %d blocks encoded again as the mel's floor rose); load %.1f\n"
                    "        the longest append encoded %d blocks, prefilled %d rows%s; %d of %d calls (appends and catch-up pieces) over 0.5 s\n",
                    c.seconds, c.tokens, whole.first, streamed.first, recontexted.first, whole.last, streamed.last,
                    recontexted.last, streamed.perToken, streamed.perToken / bound, streamed.perToken / withCache,
                    positions, withCache, longestAppend.seconds, longestAppend.at, reencoded, brintovale::bench::loadAverage(),
                    longestAppend.encoded, longestAppend.prefilledRows, grown, longestAppend.over, longestAppend.appends);
        std::printf("        streamed release -> first token: mel %.3f s, encode %.3f s (%d full blocks encoded at "
                    "release, the last partial one not counted), prefill + first token %.3f s; tokens %s the whole clip's\n"
                    "        streamed release -> first token over %zu releases: %.3f s fastest, %.3f s median; the last "
                    "buffer's append and catch-up after it %.3f s\n",
                    streamed.mel, streamed.encode, std::max(0, streamed.encodedAtRelease), streamed.prefill,
                    sameTokens ? "the same as" : "NOT the same as", firsts.size(), firsts.front(), medianFirst, lastBuffer);
        // The fastest release's loops, the costliest first.
        std::vector<std::pair<std::string, LoopShare>> loops(streamed.loops.begin(), streamed.loops.end());
        std::sort(loops.begin(), loops.end(), [](const auto &a, const auto &b) { return a.second.seconds > b.second.seconds; });
        LoopShare all;
        for (const auto &[name, l] : loops)
            all.loops += l.loops, all.seconds += l.seconds, all.waited += l.waited;
        std::printf("        its pool loops to the first token: %d taking %.3f s (%.3f s of it the caller's wait at their "
                    "ends):", all.loops, all.seconds, all.waited);
        for (size_t i = 0; i < loops.size() && i < 8; ++i)
            std::printf("%s %s %.3f s in %d (%.3f s)", i ? ";" : "", loops[i].first.c_str(), loops[i].second.seconds,
                        loops[i].second.loops, loops[i].second.waited);
        std::printf("\n");
    }

    // The preview: at each length a pass over the whole recording so far, as a
    // whole-window decode and as a stream pass over 0.65 s of new audio; 20
    // tokens of text in both, so the audio part is what differs.
    const int previewTokens = 20;
    for (double seconds : previews) {
        const auto audio = speechLike(seconds + 1, 11);
        const size_t at = size_t(seconds * 16000), before = at - size_t(0.65 * 16000);
        double wholeAudio = 1e9, wholeTotal = 1e9, streamAudio = 1e9, streamTotal = 1e9;
        for (int rep = 0; rep < repeat; ++rep) {
            const std::vector<float> window(audio.begin(), audio.begin() + ptrdiff_t(at));
            const Timing w = wholeClip(*engine, window, previewTokens, context);
            wholeAudio = std::min(wholeAudio, w.first);
            wholeTotal = std::min(wholeTotal, w.last);
            auto stream = engine->openStream(context);
            feed(*stream, audio, 0, before);
            streamPass(*stream, previewTokens, context); // the pass before
            feed(*stream, audio, before, at);
            double part = 0;
            const Timing s = streamPass(*stream, previewTokens, context, &part);
            streamAudio = std::min(streamAudio, part);
            streamTotal = std::min(streamTotal, s.last);
        }
        std::printf("preview at %5.0f s: whole window %.3f s (audio part %.3f s), stream pass %.3f s (audio part "
                    "%.3f s), %d tokens each; load %.1f\n",
                    seconds, wholeTotal, wholeAudio, streamTotal, streamAudio, previewTokens, brintovale::bench::loadAverage());
    }
    return 0;
}
