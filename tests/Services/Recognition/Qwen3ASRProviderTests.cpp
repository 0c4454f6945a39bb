/*
 * Tests Qwen3ASRProvider against a fake speech library that records each decode and its options.
 * Tests give audio a text through the static transcript registry, change the environment, build a
 * prewarmed provider with loaded(), run it on samples or a WAV path, and then read library->calls
 * and the collected progress texts. The order matters: environment changes come before loaded(),
 * because the provider is constructed from env. The chunk-boundary and token-limit rules are
 * static functions and are tested without a provider, on synthetic 16 kHz audio.
 */
#include "Errors/TranscriptionError.h"
#include "Platform/SpeechModels/SpeakerDiarizationPipeline.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "RecognitionFakes.h"
#include "Services/Recognition/Qwen3ASRProvider.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <cmath>
#include <map>
#include <set>
#include <gtest/gtest.h>
#include <thread>

using namespace brintovale;
using namespace brintovale::test;

namespace {

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry is static and outlives a test, so entries left by an earlier test could
        // answer this one's decodes. TearDown clears it again for tests that use other fixtures.
        StandInTranscriptRegistry::clear();
        folder = writeRecognitionModelFolder(makeTempDir() + QStringLiteral("/model"));
        library = std::make_shared<RecordingSpeechLibrary>();
        env = testEnvironment(library, folder);
    }
    void TearDown() override { StandInTranscriptRegistry::clear(); }

    // Builds the provider from env as it stands now. The prewarm is needed: without it a file
    // transcription throws and an in-memory one returns an empty string, as
    // PrewarmChecksTheModelAndTheStore shows.
    std::unique_ptr<Qwen3ASRProvider> loaded()
    {
        auto p = std::make_unique<Qwen3ASRProvider>(TranscriptionModel::qwen3ASR06B4Bit, env);
        p->prewarm();
        return p;
    }
    QString wav(const std::vector<float> &samples)
    {
        const QString path = makeTempDir() + QStringLiteral("/a.wav");
        writeFloatWav(path, samples);
        return path;
    }

    QString folder;
    std::shared_ptr<RecordingSpeechLibrary> library;
    RecognitionEnvironment env;
    QStringList progress;
    // Captures this and appends in order, so tests can check texts by index as well as by
    // presence. Several calls in one test share the same list.
    RecognitionProgress record = [this](const QString &t) { progress.append(t); };
};

// Speech-like: 0.4 s of voice then 0.1 s near-silence, so quiet windows set the floor.
std::vector<float> speechLike(double seconds)
{
    // At 16 kHz each 8,000-sample period is 0.5 s: samples 0 to 6,399 keep level 0.2, and 6,400 to
    // 7,999 drop to 0.2 * 0.025 = 0.005. The dips are quiet but not zero, which keeps them
    // distinct from the pauses cut below.
    auto audio = tone(seconds, 200, 0.2f);
    for (size_t i = 0; i < audio.size(); ++i)
        if (i % 8000 >= 6400)
            audio[i] *= 0.025f;
    return audio;
}

std::vector<float> withPauseAt(double seconds, double pauseMid, double pauseLength)
{
    auto audio = speechLike(seconds);
    // The whole pause must lie inside the audio, because the fill is not clamped. A 1 s pause at
    // 16 s zeroes samples 248,000 to 264,000, that is 15.5 s to 16.5 s.
    const size_t from = size_t((pauseMid - pauseLength / 2) * 16000);
    const size_t to = size_t((pauseMid + pauseLength / 2) * 16000);
    std::fill(audio.begin() + std::ptrdiff_t(from), audio.begin() + std::ptrdiff_t(to), 0.0f);
    return audio;
}

} // namespace

TEST(Qwen3ChunkingTest, DecodeMaxTokensTable)
{
    // The rows fit 448 tokens per 30 s, held between 448 and 2048. For 31 s that is 462.9,
    // expected as 463; 60 s gives 896; 137.2 s gives 2048.9 and hits the cap. Infinity and NaN
    // take the floor, not the cap.
    const std::pair<double, int> cases[] = {{0, 448}, {-1, 448}, {INFINITY, 448}, {NAN, 448}, {30, 448},
                                            {31, 463}, {60, 896}, {137.2, 2048}, {1000, 2048}};
    for (const auto &[d, tokens] : cases)
        EXPECT_EQ(Qwen3ASRProvider::decodeMaxTokens(d), tokens) << d;
}

TEST(Qwen3ChunkingTest, BoundariesCutAtLongPausesOrTheQuietestWindow)
{
    // The fixed arguments are the 16 kHz rate, a 15 s minimum before an early cut, 0.8 s as the
    // length of a long pause, and a 3 s search radius around the target.
    auto cut = [](const std::vector<float> &a, double target = 30) {
        return Qwen3ASRProvider::findChunkBoundaries(a, 16000, target, 15, 0.8, 3);
    };
    const std::vector<float> empty;
    EXPECT_EQ(cut(empty), (std::vector<qint64>{0, 0})) << "an empty recording is one empty chunk";
    // Boundaries are sample offsets that include both ends, so one chunk is two entries and n
    // chunks are n + 1.
    EXPECT_EQ(cut(tone(30)), (std::vector<qint64>{0, 30 * 16000}));
    EXPECT_EQ(cut(tone(33)), (std::vector<qint64>{0, 33 * 16000})) << "target + radius is still one chunk";

    // The dip at 15.4 s to 15.5 s touches the pause at 15.5 s to 16.5 s, so the quiet run is 1.1 s
    // with its middle near 15.95 s. That is 800 samples before 16 s, inside the 1,600-sample
    // tolerance.
    const auto at16 = cut(withPauseAt(60, 16, 1.0));
    ASSERT_GE(at16.size(), 3u);
    EXPECT_NEAR(double(at16[1]), 16 * 16000, 1600) << "the middle of the pause (it joins the quiet window before it)";

    // This pause ends at 14.5 s, before the 15 s minimum, so the cut falls back to the search
    // around the target, 30 s plus or minus 3 s.
    const auto at14 = cut(withPauseAt(60, 14, 1.0));
    EXPECT_GE(at14[1], 27 * 16000) << "a pause before the early-cut minimum is ignored";
    EXPECT_LE(at14[1], 33 * 16000);

    // The pause runs from 19.75 s to 20.25 s and already contains the dip at 19.9 s, so the quiet
    // run stays at 0.5 s, under the 0.8 s limit.
    const auto short05 = cut(withPauseAt(60, 20, 0.5));
    EXPECT_NE(short05[1], 20 * 16000) << "0.5 s is not a long pause";

    // Every chunk stays within target + radius, and the list covers the audio.
    const auto long7 = cut(tone(7 * 60));
    EXPECT_EQ(long7.front(), 0);
    EXPECT_EQ(long7.back(), 7 * 60 * 16000);
    for (size_t i = 1; i < long7.size(); ++i)
        EXPECT_LE(long7[i] - long7[i - 1], 33 * 16000);

    // Non-positive or NaN targets end at once with one chunk.
    for (double target : {0.0, -5.0, double(NAN)})
        EXPECT_EQ(cut(tone(40), target), (std::vector<qint64>{0, 40 * 16000})) << target;
}

TEST_F(ProviderTest, PrewarmChecksTheModelAndTheStore)
{
    Qwen3ASRProvider other(TranscriptionModel::tiny, env);
    // A plain try block is used because the reason text is checked too, which EXPECT_THROW does
    // not give access to.
    try {
        other.prewarm();
        FAIL();
    } catch (const TranscriptionError &e) {
        EXPECT_EQ(e.reason(), QStringLiteral("Qwen3-ASR provider 收到不支持的模型类型"));
    }
    EXPECT_FALSE(QDir(folder + QStringLiteral("/models-root")).exists()) << "nothing touched for other models";

    // Only the model lookup is replaced, and it throws. The folder check further down then proves
    // that the models folder is created before the lookup runs.
    env.loadableQwenModelLocation = [](TranscriptionModel) -> QwenModelLocation {
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 模型尚未就绪，请先完成本地模型检查"));
    };
    Qwen3ASRProvider missing(TranscriptionModel::qwen3ASR06B4Bit, env);
    try {
        missing.prewarm();
        ADD_FAILURE();
    } catch (const TranscriptionError &e) {
        EXPECT_EQ(e.reason(), QStringLiteral("Qwen3-ASR 模型尚未就绪，请先完成本地模型检查"));
    }
    EXPECT_TRUE(QDir(folder + QStringLiteral("/models-root")).exists()) << "the models folder is made first";
    EXPECT_FALSE(missing.isLoaded()) << env.modelDirectory().toStdString() << " " << folder.toStdString();

    // A fresh environment is used because env now has the throwing lookup. Any failure here
    // therefore comes from the skipped prewarm: the file path reports it as an error, the
    // in-memory path as empty text.
    Qwen3ASRProvider before(TranscriptionModel::qwen3ASR06B4Bit, testEnvironment(library, folder));
    EXPECT_THROW(before.transcribe(wav(tone(1)), {}, {}), TranscriptionError);
    EXPECT_EQ(before.transcribeInMemory(tone(1), std::nullopt, std::nullopt), QString());
}

TEST_F(ProviderTest, OneShotContextLanguageAndCleaning)
{
    const auto speech = concat({silence(0.3), tone(1.0), silence(0.3)});
    // The spaces and newline around the text are there to be trimmed: the result must be the two
    // characters alone.
    StandInTranscriptRegistry::registerTranscript(speech, QStringLiteral("  你好 \n"));
    env.languageHint = [] { return std::optional<QString>(QStringLiteral("Chinese")); };
    auto p = loaded();
    const QString path = wav(speech);

    // The override lasts for one transcription. The second call on the same file goes back to the
    // environment's preference, "prefs prompt".
    p->setContextOverride(QStringLiteral("one pass"));
    EXPECT_EQ(p->transcribe(path, record, {}), QStringLiteral("你好"));
    EXPECT_EQ(p->transcribe(path, record, {}), QStringLiteral("你好"));
    // The progress wording depends on the one-shot context and not on whether a context is sent:
    // the second call still carries the preference but reports plain transcription.
    EXPECT_TRUE(progress[0].endsWith(QStringLiteral("转写并处理中...")));
    EXPECT_TRUE(progress[1].endsWith(QStringLiteral("转写中...")));
    ASSERT_EQ(library->calls.size(), 2u);
    EXPECT_EQ(library->calls[0].options.context, QStringLiteral("one pass"));
    EXPECT_EQ(library->calls[1].options.context, QStringLiteral("prefs prompt"));
    EXPECT_EQ(library->calls[0].options.language, QStringLiteral("Chinese"));
    // The clip is only 1.6 s long, so the limit is the 448 floor.
    EXPECT_EQ(library->calls[0].options.maxTokens, 448);

    // Leaked prompts are blank audio.
    EXPECT_EQ(Qwen3ASRProvider::sanitizeTranscription(Qwen3ASRProvider::defaultPrompt()), QString());
    // The first 20 characters of the prompt with something else after them are still dropped, so a
    // leak need not match the whole prompt.
    EXPECT_EQ(Qwen3ASRProvider::sanitizeTranscription(Qwen3ASRProvider::defaultPrompt().left(20) + QStringLiteral("x")), QString());
    StandInTranscriptRegistry::setEchoContextOnSilence(true);
    EXPECT_EQ(p->transcribeInMemory(silence(1), Qwen3ASRProvider::defaultPrompt(), std::nullopt), QString());
}

// The model does the recording's work ahead for the context its decode takes,
// or the release prefills the prompt and every block again.
TEST_F(ProviderTest, TheLiveClipBeginsWithTheContextTheRecordingsDecodeTakes)
{
    const auto speech = concat({silence(0.3), tone(1.0), silence(0.3)});
    StandInTranscriptRegistry::registerTranscript(speech, QStringLiteral("你好"));
    const QString path = wav(speech);
    // The field live is the expected context for both the live clip and the later decode. Using
    // one value for both is the point of the test.
    struct Case {
        const char *name;
        std::optional<QString> preference, oneShot;
        QString live;
    };
    const Case cases[] = {
        {"the preference", QStringLiteral("prefs prompt"), std::nullopt, QStringLiteral("prefs prompt")},
        {"the built-in prompt", Qwen3ASRProvider::defaultPrompt(), std::nullopt, Qwen3ASRProvider::defaultPrompt()},
        {"none", std::nullopt, std::nullopt, QString()},
        {"a one-pass context set before", QStringLiteral("prefs prompt"), QStringLiteral("one pass"), QStringLiteral("one pass")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the fixture's library, so its records are emptied before each one.
        // Otherwise the size checks below would count earlier cases.
        library->calls.clear();
        library->liveContexts.clear();
        env.promptContext = [c] { return c.preference; };
        auto p = loaded();
        p->setContextOverride(c.oneShot);
        // beginLive must read the one-shot context without using it up: in the last case the
        // transcription that follows still has to decode with "one pass".
        p->beginLive();
        p->transcribe(path, record, {});
        ASSERT_EQ(library->liveContexts, QStringList{c.live});
        ASSERT_EQ(library->calls.size(), 1u);
        // A missing context and an empty one count as the same, which the "none" case relies on.
        EXPECT_EQ(library->calls[0].options.context.value_or(QString()), c.live);
    }
}

TEST_F(ProviderTest, ChunkedTranscriptionKeepsOnlyChunksWithText)
{
    // Chunk edges are not known in advance, so no exact clip can be registered. Placeholder texts
    // give voiced chunks a result wherever they are cut.
    StandInTranscriptRegistry::setPlaceholderEnabled(true);
    // 70 s: speech, a long silent stretch in the middle, speech.
    const auto audio = concat({tone(20), silence(25), tone(25, 300)});
    auto p = loaded();
    const RecognitionResult r = p->transcribeChunkedStructured(wav(audio), 30, record, {});
    ASSERT_GE(r.utterances.size(), 2);
    for (qsizetype i = 0; i < r.utterances.size(); ++i) {
        // Indexes follow the returned utterances, so a chunk dropped for having no text leaves no
        // gap in the numbering.
        EXPECT_EQ(r.utterances[i].sequenceIndex, i);
        EXPECT_GE(r.utterances[i].endTime, r.utterances[i].startTime);
    }
    EXPECT_EQ(r.utterances.back().endTime, 70.0);
    EXPECT_TRUE(progress.contains(QStringLiteral("使用本地 Qwen3-ASR 0.6B (4-bit) 分段转写中...")));
    // The limit comes from each chunk's own length and not from the 70 s file.
    for (const auto &call : library->calls)
        EXPECT_EQ(call.options.maxTokens, Qwen3ASRProvider::decodeMaxTokens(double(call.samples) / 16000));

    // The token is cancelled before the call starts. Cancellation must surface as an exception and
    // not as an empty or partial result.
    CancellationSource cancel;
    cancel.cancel();
    EXPECT_THROW(p->transcribeChunked(wav(audio), 30, {}, cancel.token()), CancellationError);
}

TEST_F(ProviderTest, OneDecodeAtATimeOnOneModel)
{
    StandInTranscriptRegistry::setPlaceholderEnabled(true);
    // The delay stretches each decode to 20 ms, so decodes that were not serialized would very
    // likely overlap and set the flag checked at the end. Four threads with three calls each give
    // the 12 expected decodes.
    library->decodeDelayMs = 20;
    auto p = loaded();
    const auto speech = tone(0.5);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 3; ++j)
                p->transcribeInMemory(speech, std::nullopt, std::nullopt);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(library->calls.size(), 12u);
    EXPECT_FALSE(library->overlapped);
}

TEST_F(ProviderTest, SpeakerModeLabelsTurnsWithAlignedTimes)
{
    const auto a = tone(2.0, 220);
    const auto b = tone(3.0, 330);
    StandInTranscriptRegistry::registerTranscript(a, QStringLiteral("hello there"));
    StandInTranscriptRegistry::registerTranscript(b, QStringLiteral("こんにちは"));
    // The timeline is silence to 1 s, the first voice from 1 s to 3 s, silence to 5 s, the second
    // voice from 5 s to 8 s, then 1 s of silence. The start and end checks below use these
    // figures.
    const auto audio = concat({silence(1), a, silence(2), b, silence(1)});
    auto p = loaded();
    p->setContextOverride(QStringLiteral("ctx"));
    // How far it is: the one window fills the first half, then each of the two turns
    // is reported as it starts.
    std::vector<double> fractions;
    const RecognitionProgress measured(record, [&](double f) { fractions.push_back(f); });
    const RecognitionResult r = p->transcribeStructuredForImportedFile(wav(audio), measured, {});
    // Diarization fills 0 to 0.5, so its single window reports 0.5. Turn i of n then reports 0.5 +
    // 0.5 * i / n at its start: 0.5 for the first and 0.75 for the second. No 1.0 is sent at the
    // end.
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 0.5, 0.75}));
    ASSERT_EQ(r.utterances.size(), 2);
    EXPECT_EQ(r.utterances[0].diarizationLabel, QStringLiteral("spk_0"));
    EXPECT_EQ(r.utterances[1].diarizationLabel, QStringLiteral("spk_1"));
    EXPECT_EQ(r.utterances[0].text, QStringLiteral("hello there"));
    EXPECT_NEAR(r.utterances[0].startTime, 1.0, 0.01);
    EXPECT_NEAR(r.utterances[0].endTime, 3.0, 0.01);
    EXPECT_NEAR(r.utterances[1].startTime, 5.0, 0.01);
    EXPECT_EQ(r.utterances[1].sequenceIndex, 1);
    EXPECT_EQ(library->calls[0].options.context, QStringLiteral("ctx"));
    EXPECT_TRUE(progress.contains(QStringLiteral("正在对齐说话人片段 2/2...")));
    EXPECT_EQ(library->cacheReleases, 1);

    // Without a hint the script of the text decides. Kana alone gives Japanese, while Chinese
    // characters mixed with kana give Chinese. An explicit hint wins over the text, as the last
    // check shows.
    EXPECT_EQ(Qwen3ASRProvider::resolvedAlignmentLanguage(std::nullopt, QStringLiteral("かな")), QStringLiteral("Japanese"));
    EXPECT_EQ(Qwen3ASRProvider::resolvedAlignmentLanguage(std::nullopt, QStringLiteral("漢字かな")), QStringLiteral("Chinese"));
    EXPECT_EQ(Qwen3ASRProvider::resolvedAlignmentLanguage(std::nullopt, QStringLiteral("한국어")), QStringLiteral("Korean"));
    EXPECT_EQ(Qwen3ASRProvider::resolvedAlignmentLanguage(std::nullopt, QStringLiteral("abc")), QStringLiteral("English"));
    EXPECT_EQ(Qwen3ASRProvider::resolvedAlignmentLanguage(QStringLiteral("Japanese"), QStringLiteral("abc")), QStringLiteral("Japanese"));
}

// A meeting track as the note-taker's post-meeting run hands it over: two voices of
// different pitch take turns for a minute with pauses inside each turn. Each voice
// keeps one speaker label across its pauses, and the two are told apart.
TEST_F(ProviderTest, TwoVoicesTakingTurnsGetOneLabelEachAcrossPauses)
{
    const TwoVoiceTurns meeting = twoVoicesTakingTurns(60);
    if (meeting.audio.empty())
        GTEST_SKIP() << "espeak-ng is not installed";
    // Synthesized speech has no registered text, so voiced stretches get this fallback. An
    // utterance without text would not reach the result and its label could not be checked.
    StandInTranscriptRegistry::setVoicedFallback(QStringLiteral("words"));
    auto p = loaded();
    const RecognitionResult r = p->transcribeStructuredForImportedFile(wav(meeting.audio), record, {});
    ASSERT_GE(r.utterances.size(), qsizetype(meeting.turns.size()));
    // Maps each voice to the set of labels it received. A voice split at a pause shows up as a set
    // of two, and merged voices as the same label in both sets.
    std::map<int, std::set<QString>> labelsOfVoice;
    std::set<QString> labels;
    for (const RecognitionUtterance &u : r.utterances) {
        ASSERT_TRUE(u.diarizationLabel);
        // The midpoint is used because an utterance's edges may lie slightly outside the turn it
        // belongs to.
        labelsOfVoice[meeting.voiceAt((u.startTime + u.endTime) / 2)].insert(*u.diarizationLabel);
        labels.insert(*u.diarizationLabel);
    }
    EXPECT_EQ(labels, (std::set<QString>{QStringLiteral("spk_0"), QStringLiteral("spk_1")}));
    EXPECT_EQ(labelsOfVoice[0], std::set<QString>{QStringLiteral("spk_0")});
    EXPECT_EQ(labelsOfVoice[1], std::set<QString>{QStringLiteral("spk_1")});
}

// A diarization that reports three windows; the job is cancelled at the first.
class CancelledMidDiarization : public RecordingSpeechLibrary {
public:
    // Holds plain pointers into the library that created it, so that library must outlive the
    // pipeline. The test keeps it alive through a shared pointer.
    struct Pipeline : SpeakerDiarizationPipeline {
        CancellationSource *cancel = nullptr;
        int *reports = nullptr;
        std::vector<SpeakerSegment> diarize(std::span<const float>, int, const std::function<void(int, int)> &progress) override
        {
            for (int done = 1; done <= 3; ++done) {
                ++*reports;
                // Cancels before the callback for window 1, so that very callback sees the
                // cancelled token. It has to throw out of diarize, which leaves reports at 1
                // instead of 3.
                if (done == 1)
                    cancel->cancel();
                progress(done, 3);
            }
            return {{0.f, 1.f, 0}};
        }
    };
    std::shared_ptr<SpeakerDiarizationPipeline> loadDiarizationPipeline(const SpeechModelSource &) override
    {
        auto p = std::make_shared<Pipeline>();
        p->cancel = &cancel;
        p->reports = &reports;
        return p;
    }
    CancellationSource cancel;
    int reports = 0;
};

TEST_F(ProviderTest, CancellingDuringDiarizationStopsAtTheNextWindow)
{
    auto cancelling = std::make_shared<CancelledMidDiarization>();
    // SetUp already built env around the first library, so env must be rebuilt after the swap for
    // loaded() to use this one.
    library = cancelling;
    env = testEnvironment(library, folder);
    auto p = loaded();
    EXPECT_THROW(p->transcribeStructuredForImportedFile(wav(tone(2.0)), record, cancelling->cancel.token()), CancellationError);
    EXPECT_EQ(cancelling->reports, 1);
    // Cancellation is checked before the window's text is reported, so not even the first window's
    // message appears. The cache release below must happen on the exception path too.
    EXPECT_FALSE(progress.contains(QStringLiteral("Pyannote 分析 1/3 窗口")));
    EXPECT_EQ(library->cacheReleases, 1);
}

TEST_F(ProviderTest, LongSpeakerTurnIsCutSoNoTextIsLost)
{
    StandInTranscriptRegistry::setPlaceholderEnabled(true);
    const auto audio = concat({tone(95, 250), silence(1)}); // one unbroken turn
    auto p = loaded();
    const RecognitionResult r = p->transcribeStructuredForImportedFile(wav(audio), {}, {});
    ASSERT_EQ(r.utterances.size(), 1);
    // With cuts about 30 s apart, 95 s still leaves about 35 s after two cuts. That is over the 33
    // s limit, so a third cut makes four pieces, each adding one placeholder to the single
    // utterance.
    EXPECT_EQ(r.utterances[0].text.count(QStringLiteral("voice-")), 4) << r.utterances[0].text.toStdString();
    EXPECT_NEAR(r.utterances[0].startTime, 0.0, 0.01);
    EXPECT_NEAR(r.utterances[0].endTime, 95.0, 0.05);
    for (const auto &call : library->calls)
        EXPECT_LE(double(call.samples) / 16000, 33.0);
}

TEST_F(ProviderTest, SpeakerModeFallsBackToVoiceRegionsThenTheWholeFile)
{
    // Diarization finds turns, but none decodes to text (the prompt leaks back): the
    // voice-activity level runs, skips leaked segments, and the whole file is tried once more.
    StandInTranscriptRegistry::setEchoContextOnSilence(true);
    env.promptContext = [] { return std::optional<QString>(Qwen3ASRProvider::defaultPrompt()); };
    const auto quiet = concat({silence(1), tone(1, 200, 0.0004f), silence(1)});
    auto p = loaded();
    const RecognitionResult r = p->transcribeStructuredForImportedFile(wav(quiet), record, {});
    // When each level comes back without text the result is empty and nothing is thrown. The cache
    // is still released once for the whole job, not once per level.
    EXPECT_TRUE(r.utterances.isEmpty());
    EXPECT_TRUE(progress.contains(QStringLiteral("Pyannote 未产出可用说话人片段，回退到语音边界切分...")));
    EXPECT_EQ(library->cacheReleases, 1);
}
