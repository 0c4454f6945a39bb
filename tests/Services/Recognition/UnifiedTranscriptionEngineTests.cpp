#include "Errors/TranscriptionError.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "RecognitionFakes.h"
#include "Errors/EngineSupersededError.h"
#include "Services/Recognition/Qwen3ASRProvider.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QFuture>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Collects progress lines. The lock is needed because tests take snapshots while an asynchronous
// call may still be reporting.
struct Progress {
    std::mutex mutex;
    QStringList texts;
    RecognitionProgress callback()
    {
        // The callback keeps a pointer to this object, so the object must outlive the call it is
        // passed to.
        return [this](const QString &t) {
            std::lock_guard lock(mutex);
            texts.append(t);
        };
    }
    QStringList snapshot()
    {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// Builds engines over fake ports whose answers a test can change between calls. The ports capture
// the fixture, so an engine must not outlive the test that made it.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The transcript registry is static and shared between tests; it is cleared before and
        // after each one so that no transcript leaks into the next.
        StandInTranscriptRegistry::clear();
        folder = writeRecognitionModelFolder(makeTempDir() + QStringLiteral("/model"));
        library = std::make_shared<RecordingSpeechLibrary>();
    }
    void TearDown() override { StandInTranscriptRegistry::clear(); }

    // An engine whose providers come from the given factory (or are real Qwen3 providers).
    std::unique_ptr<UnifiedTranscriptionEngine> engine(UnifiedTranscriptionEngine::ProviderFactory factory = {})
    {
        UnifiedTranscriptionEngine::Ports ports;
        ports.environment = testEnvironment(library, folder);
        // The flag is read at call time, so a test can make the model vanish or appear after the
        // engine is built.
        ports.environment.isDownloaded = [this](TranscriptionModel) { return downloaded.load(); };
        ports.environment.refreshNow = [this] { ++refreshes; };
        ports.makeProvider = std::move(factory);
        // Stands in for the pause between attempts. The hook runs before the token is checked, so
        // a cancel made inside the hook ends this same pause.
        ports.sleep = [this](double s, const CancellationToken &token) {
            pauses.push_back(s);
            if (onPause)
                onPause();
            token.throwIfCancelled();
        };
        return std::make_unique<UnifiedTranscriptionEngine>(std::move(ports));
    }

    // Each build hands out the same provider, so its script and counters carry on if the engine
    // builds again; built tells how often that happened.
    UnifiedTranscriptionEngine::ProviderFactory scripted(std::shared_ptr<ScriptedProvider> p)
    {
        return [this, p](TranscriptionModel) {
            ++built;
            return p;
        };
    }

    QString folder;
    std::shared_ptr<RecordingSpeechLibrary> library;
    std::atomic<bool> downloaded{true};
    std::atomic<int> refreshes{0};
    std::atomic<int> built{0};
    // Has no lock, so read it only after the transcription call has ended.
    std::vector<double> pauses;
    std::function<void()> onPause;
};

// Returns the reason of a TranscriptionError, or a marker text if nothing was thrown, so a missing
// error shows up as a failed comparison. Other exception types pass through.
QString errorReason(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const TranscriptionError &e) {
        return e.reason();
    }
    return QStringLiteral("<no error>");
}

// The slice and its source are the same file here. With start and end left at 0 the times are
// neither shifted nor cut.
AudioSlice sliceOf(const QString &path, double start = 0, double end = 0) { return {path, path, 0, start, end}; }

} // namespace

TEST_F(EngineTest, AWavBecomesARecognitionResultThroughTheEngine)
{
    const auto speech = concat({silence(0.5), tone(1.5), silence(0.5)});
    StandInTranscriptRegistry::registerTranscript(speech, QStringLiteral("今天天气很好"));
    const QString path = makeTempDir() + QStringLiteral("/dictation.wav");
    writeFloatWav(path, speech);

    auto e = engine();
    EXPECT_FALSE(e->isReady(TranscriptionModel::qwen3ASR06B4Bit));
    Progress progress;
    // Initialises under a different model name on purpose; the progress line below still names the
    // Qwen3 model.
    QFuture<void> init = e->initializeEngine(TranscriptionModel::doubaoSentenceRecognition, progress.callback());
    init.waitForFinished();
    EXPECT_TRUE(e->isReady(TranscriptionModel::tiny)) << "every model name maps to the one engine model";
    EXPECT_EQ(progress.snapshot(), QStringList{QStringLiteral("初始化 Qwen3-ASR 0.6B (4-bit)...")});

    // The override must reach the next transcription and then be used up; the second call below
    // falls back to the prompt from the preferences.
    e->setQwen3ContextOverride(QStringLiteral("one-shot"));
    QFuture<RecognitionResult> f = e->transcribeStructuredWithRetry(sliceOf(path), 0, 3, false, 30, false, progress.callback());
    const RecognitionResult r = f.result();
    EXPECT_EQ(r.fullText(), QStringLiteral("今天天气很好"));
    ASSERT_EQ(r.utterances.size(), 1);
    EXPECT_EQ(library->calls.back().options.context, QStringLiteral("one-shot"));
    EXPECT_TRUE(progress.snapshot().contains(QStringLiteral("正在转写第 1 段 (尝试 1/3)...")));

    // The context was one-shot; a ready engine initialises without progress.
    e->transcribeStructuredWithRetryBlocking(sliceOf(path), 0, 3, false, 30, false, {});
    EXPECT_EQ(library->calls.back().options.context, QStringLiteral("prefs prompt"));
    const int before = int(progress.snapshot().size());
    e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, progress.callback());
    EXPECT_EQ(int(progress.snapshot().size()), before);
    // Two initialisations and two transcriptions have shared one load.
    EXPECT_EQ(library->loads, 1);

    // Unknown speech is a clear failure, never invented text.
    const QString unknown = makeTempDir() + QStringLiteral("/unknown.wav");
    // These samples were not registered, so the decoder has no text for them.
    writeFloatWav(unknown, tone(2, 500));
    EXPECT_TRUE(errorReason([&] { e->transcribeStructuredWithRetryBlocking(sliceOf(unknown), 0, 1, false, 30, false, {}); })
                    .contains(QStringLiteral("语音识别引擎")));
}

TEST_F(EngineTest, AvailabilityIsCheckedOnEveryCall)
{
    auto e = engine();
    downloaded = false;
    Progress progress;
    // A missing model gives two messages: a short one as progress and a longer one as the error.
    // It also asks the environment to refresh once.
    const QString reason = errorReason([&] { e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, progress.callback()); });
    EXPECT_EQ(reason, QStringLiteral("请先在模型页下载 Qwen3-ASR 0.6B (4-bit)"));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(progress.snapshot(), QStringList{QStringLiteral("请先下载 Qwen3-ASR 0.6B (4-bit)")});

    downloaded = true;
    e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {});
    // The model is loaded by now, yet a new initialisation must still fail: being ready does not
    // skip the download check.
    downloaded = false;
    EXPECT_THROW(e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {}), TranscriptionError);
    EXPECT_TRUE(e->isReady(TranscriptionModel::qwen3ASR06B4Bit)) << "a loaded recognizer stays loaded";
}

TEST_F(EngineTest, ConcurrentInitialisationsLoadOnceAndShareTheOutcome)
{
    auto p = std::make_shared<ScriptedProvider>();
    Latch latch;
    p->prewarmLatch = &latch;
    auto e = engine(scripted(p));
    auto first = e->initializeEngine(TranscriptionModel::qwen3ASR06B4Bit, {});
    // Once the prewarm is counted, the first call is inside the load and held there by the latch.
    ASSERT_TRUE(waitUntil([&] { return p->prewarms.load() == 1; }));
    Progress joined;
    auto second = e->initializeEngine(TranscriptionModel::qwen3ASR06B4Bit, joined.callback());
    // The second call's progress line proves that it has joined. Opening the latch earlier could
    // let the load finish first, and the second call would then just find a ready engine.
    ASSERT_TRUE(waitUntil([&] { return joined.snapshot().size() == 1; }));
    latch.open();
    first.waitForFinished();
    second.waitForFinished();
    // One build served both calls.
    EXPECT_EQ(built, 1);
    EXPECT_TRUE(e->isReady(TranscriptionModel::qwen3ASR06B4Bit));

    // A failing load reaches every caller, and the next call starts afresh.
    auto failing = std::make_shared<ScriptedProvider>();
    Latch gate;
    failing->prewarmLatch = &gate;
    failing->prewarmError = QStringLiteral("broken");
    auto e2 = engine(scripted(failing));
    auto a = e2->initializeEngine(TranscriptionModel::qwen3ASR06B4Bit, {});
    ASSERT_TRUE(waitUntil([&] { return failing->prewarms.load() == 1; }));
    Progress joinedFailing;
    auto b = e2->initializeEngine(TranscriptionModel::qwen3ASR06B4Bit, joinedFailing.callback());
    ASSERT_TRUE(waitUntil([&] { return joinedFailing.snapshot().size() == 1; })) << "the second caller never joined";
    gate.open();
    EXPECT_EQ(errorReason([&] { a.waitForFinished(); }), QStringLiteral("broken"));
    EXPECT_EQ(errorReason([&] { b.waitForFinished(); }), QStringLiteral("broken"));
    EXPECT_FALSE(e2->isReady(TranscriptionModel::qwen3ASR06B4Bit));
    // The gate stays open once opened, so the repeated load runs straight through.
    failing->prewarmError.reset();
    e2->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {});
    // One failed load shared by two callers, plus the fresh one: two prewarms, not three.
    EXPECT_EQ(failing->prewarms, 2);
}

TEST_F(EngineTest, UnloadDuringInitialisationDiscardsTheLateRecognizer)
{
    auto p = std::make_shared<ScriptedProvider>();
    Latch latch;
    p->prewarmLatch = &latch;
    auto e = engine(scripted(p));
    auto initiator = e->initializeEngine(TranscriptionModel::qwen3ASR06B4Bit, {});
    ASSERT_TRUE(waitUntil([&] { return p->prewarms.load() == 1; }));
    // Unloads while the prewarm is still held, so the recognizer arrives after the engine has
    // moved on.
    e->unload();
    latch.open();
    initiator.waitForFinished(); // the load finished: a normal return, yet nothing is held
    EXPECT_FALSE(e->isReady(TranscriptionModel::qwen3ASR06B4Bit));
    EXPECT_EQ(p->unloads, 1) << "the stale recognizer is unloaded at once";
    // Zero attempts are asked for, yet the error is the missing initialisation: that check comes
    // before the attempts are counted.
    EXPECT_EQ(errorReason([&] { e->transcribeStructuredWithRetryBlocking(sliceOf(QStringLiteral("/x.wav")), 0, 0, false, 30, false, {}); }),
              QStringLiteral("引擎尚未初始化"));
}

TEST_F(EngineTest, RetriesPauseAndReportTheLastError)
{
    auto p = std::make_shared<ScriptedProvider>();
    // Each error has its own text, so the reason below shows which attempt was reported.
    for (const char *err : {"one", "two", "three"})
        p->steps.push_back({ScriptedProvider::Step::fail, {}, QLatin1String(err)});
    auto e = engine(scripted(p));
    e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {});
    Progress progress;
    const QString reason = errorReason([&] {
        e->transcribeStructuredWithRetryBlocking(sliceOf(QStringLiteral("/a.wav")), 0, 3, false, 30, false, progress.callback());
    });
    EXPECT_EQ(reason, QStringLiteral("three"));
    // Three attempts have two gaps of 2 seconds; there is no pause after the last failure.
    EXPECT_EQ(pauses, (std::vector<double>{2.0, 2.0}));
    // Slice index 0 is shown to the user as segment 1.
    EXPECT_EQ(progress.snapshot(), (QStringList{QStringLiteral("正在转写第 1 段 (尝试 1/3)..."),
                                                QStringLiteral("正在转写第 1 段 (尝试 2/3)..."),
                                                QStringLiteral("正在转写第 1 段 (尝试 3/3)...")}));

    // A failure followed by success returns the result, placed on the slice's timeline.
    RecognitionResult timed;
    timed.utterances.append({QStringLiteral("spk_0"), 10, 12.5, QStringLiteral("x"), 0, 7});
    // The slice covers 1800 to 3600 seconds. This utterance would end at 1800 + 1805 = 3605 and is
    // cut to 3600, while the first one only moves, from 10 to 1810.
    timed.utterances.append({QStringLiteral("spk_1"), 1790, 1805, QStringLiteral("y"), 0, 9});
    p->steps.push_back({ScriptedProvider::Step::fail, {}, QStringLiteral("flaky")});
    p->steps.push_back({ScriptedProvider::Step::succeed, timed, {}});
    AudioSlice slice{QStringLiteral("/s.m4a"), QStringLiteral("/src.m4a"), 1, 1800, 3600};
    const RecognitionResult r = e->transcribeStructuredWithRetryBlocking(slice, 1, 3, false, 30, false, {});
    ASSERT_EQ(r.utterances.size(), 2);
    EXPECT_DOUBLE_EQ(r.utterances[0].startTime, 1810);
    EXPECT_DOUBLE_EQ(r.utterances[0].endTime, 1812.5);
    EXPECT_DOUBLE_EQ(r.utterances[1].endTime, 3600);
    // Index 9 became 1: utterances are numbered again by their place in the list.
    EXPECT_EQ(r.utterances[1].sequenceIndex, 1);

    // With no attempts there is no last error to report, so a fixed text is used.
    EXPECT_EQ(errorReason([&] { e->transcribeStructuredWithRetryBlocking(slice, 0, 0, false, 30, false, {}); }),
              QStringLiteral("Unknown error"));
}

TEST_F(EngineTest, ATimeOutIsFinalAndNamesTheSlice)
{
    auto p = std::make_shared<ScriptedProvider>();
    // The limit comes from the provider, in seconds. The step has no latch, so it hangs until it
    // is cancelled.
    p->timeout = 0.05;
    p->steps.push_back({ScriptedProvider::Step::hang, {}, QStringLiteral("late")});
    auto e = engine(scripted(p));
    e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {});
    const QString reason = errorReason([&] {
        e->transcribeStructuredWithRetryBlocking(sliceOf(QStringLiteral("/a.wav")), 2, 3, false, 30, false, {});
    });
    // Slice index 2 is named as segment 3, and the provider's own text "late" does not replace the
    // time-out message.
    EXPECT_EQ(reason, QStringLiteral("第 3 段转写超时，请缩短切片或改用更快模型"));
    // Two attempts were left but not used: a time-out is not repeated, and so there is no pause
    // either.
    EXPECT_EQ(p->attempts, 1);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(EngineTest, ModelSwitchWhileATranscriptionRunsStopsTheRepeats)
{
    auto p = std::make_shared<ScriptedProvider>();
    Latch latch;
    // The first attempt ends with an error, which would normally be retried.
    p->steps.push_back({ScriptedProvider::Step::hang, {}, QStringLiteral("interrupted"), &latch});
    // Would succeed if a second attempt ran, so a wrong repeat would show up as a result instead
    // of an error.
    p->steps.push_back({ScriptedProvider::Step::succeed, RecognitionResult::fromText(QStringLiteral("never")), {}});
    auto e = engine(scripted(p));
    e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {});
    auto running = e->transcribeStructuredWithRetry(sliceOf(QStringLiteral("/a.wav")), 0, 3, false, 30, false, {});
    // The unload must fall inside the attempt; before it, the call would fail as not initialised.
    ASSERT_TRUE(waitUntil([&] { return p->attempts.load() == 1; }));
    e->unload(); // another caller switches the model away mid-attempt
    latch.open();
    // The caller hears of the model switch, not of the "interrupted" error that ended the attempt.
    EXPECT_EQ(errorReason([&] { running.waitForFinished(); }), QStringLiteral("模型已切换，转写中止"));
    EXPECT_EQ(p->attempts, 1);
}

TEST_F(EngineTest, CancellationDuringThePauseEndsTheCall)
{
    auto p = std::make_shared<ScriptedProvider>();
    p->steps.push_back({ScriptedProvider::Step::fail, {}, QStringLiteral("x")});
    auto e = engine(scripted(p));
    e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {});
    CancellationSource cancel;
    // The first attempt has failed by the time this runs, so the cancel lands between two
    // attempts.
    onPause = [&] { cancel.cancel(); };
    EXPECT_THROW(e->transcribeStructuredWithRetryBlocking(sliceOf(QStringLiteral("/a.wav")), 0, 3, false, 30, false, {},
                                                          cancel.token()),
                 CancellationError);
    // The cancel wins over the two attempts that remained, and the caller gets a CancellationError
    // instead of the last failure.
    EXPECT_EQ(p->attempts, 1);
}

TEST_F(EngineTest, ARetryKeepsTheRecognitionContextOfTheFirstAttempt)
{
    // The first decode of the file fails (unknown speech), the second is known: the
    // repeat must still carry the one-pass context.
    const auto speech = tone(1.0);
    const QString path = makeTempDir() + QStringLiteral("/a.wav");
    writeFloatWav(path, speech);
    auto e = engine();
    e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {});
    e->setQwen3ContextOverride(QStringLiteral("translate to English"));
    // Registers the transcript during the pause, after the first decode has failed and before the
    // second starts.
    onPause = [&] { StandInTranscriptRegistry::registerTranscript(speech, QStringLiteral("hello")); };
    const RecognitionResult r = e->transcribeStructuredWithRetryBlocking(sliceOf(path), 0, 3, false, 30, false, {});
    EXPECT_EQ(r.fullText(), QStringLiteral("hello"));
    // The failed decode is recorded too, so index 1 is the repeat.
    ASSERT_EQ(library->calls.size(), 2u);
    EXPECT_EQ(library->calls[1].options.context, QStringLiteral("translate to English"));
}

TEST_F(EngineTest, ChunkedFallbackAndInMemoryChunks)
{
    const QString silent = makeTempDir() + QStringLiteral("/silent.wav");
    writeFloatWav(silent, silence(40));
    auto e = engine();
    // Without a loaded model an in-memory chunk gives no value rather than an error, whether or
    // not a model is named.
    EXPECT_EQ(e->transcribeInMemoryChunkBlocking(tone(1), std::nullopt, std::nullopt, TranscriptionModel::qwen3ASR06B4Bit),
              std::nullopt);
    EXPECT_EQ(e->transcribeInMemoryChunkBlocking(tone(1), std::nullopt, std::nullopt, std::nullopt), std::nullopt);
    // The chunked road does throw when nothing is loaded.
    EXPECT_EQ(errorReason([&] { e->transcribeChunkedWithFallbackBlocking(silent, 30, 3, {}); }),
              QStringLiteral("分块转写仅支持 Qwen3-ASR"));

    e->initializeEngineBlocking(TranscriptionModel::qwen3ASR06B4Bit, {});
    e->setQwen3ContextOverride(QStringLiteral("ctx"));
    Progress progress;
    // 40 seconds in chunks of 30 make two decodes. Both come back empty, so the whole file is
    // tried once more in a single pass, and an empty text there is a valid answer.
    EXPECT_EQ(e->transcribeChunkedWithFallbackBlocking(silent, 30, 3, progress.callback()), QString());
    // Two chunks, then the single pass with the same context.
    ASSERT_EQ(library->calls.size(), 3u);
    EXPECT_EQ(library->calls[2].options.context, QStringLiteral("ctx"));
    // This line comes from the retrying call, which shows that the single pass goes through it.
    EXPECT_TRUE(progress.snapshot().contains(QStringLiteral("正在转写第 1 段 (尝试 1/3)...")));

    // Registered only now, so the earlier chunk calls on the same samples could not have found it.
    StandInTranscriptRegistry::registerTranscript(tone(1), QStringLiteral("chunk"));
    EXPECT_EQ(e->transcribeInMemoryChunk(tone(1), std::nullopt, std::nullopt, TranscriptionModel::tiny).result(),
              std::optional<QString>(QStringLiteral("chunk")));
}

// The first recording after a start: its begin starts the load, the samples
// wait, and once the recognizer commits it has them all in order, before the
// release that joined the load goes on; later blocks follow straight on.
TEST_F(EngineTest, ARecordingBeforeTheLoadStartsItAndHandsItTheSamplesInOrder)
{
    const std::vector<float> a(1600, 0.1f), b(800, 0.2f), c(400, 0.3f);
    // Copies both lists under the library's lock, because the load may be feeding them from
    // another thread.
    auto fed = [&] {
        std::lock_guard lock(library->mutex);
        return std::make_pair(library->liveContexts, library->liveSamples);
    };
    Latch latch;
    // Holds the load, so the two blocks below arrive before there is a recognizer to take them.
    library->loadLatch = &latch;
    auto e = engine();
    e->beginLiveRecognition(TranscriptionModel::qwen3ASR06B4Bit);
    e->appendLiveRecognition(a);
    e->appendLiveRecognition(b);
    auto release = e->initializeEngine(TranscriptionModel::qwen3ASR06B4Bit, {});
    // Nothing can have been fed yet, since the load is still waiting.
    EXPECT_TRUE(fed().first.isEmpty());
    latch.open();
    release.waitForFinished();
    std::vector<float> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    // One start with the prompt from the preferences, then 1600 + 800 = 2400 samples in the order
    // they were appended.
    EXPECT_EQ(fed(), std::make_pair(QStringList{QStringLiteral("prefs prompt")}, expected));
    e->appendLiveRecognition(c);
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(fed().second, expected);
    // The recording's start and the release shared one load.
    EXPECT_EQ(library->loads, 1);
}

// Nothing is loaded for a cloud model or a copy that is not there (the release
// reports that), and a recording ended while the load runs is not fed to it.
TEST_F(EngineTest, ARecordingBeforeTheLoadLeavesOtherModelsMissingCopiesAndEndedRecordingsAlone)
{
    {
        auto e = engine();
        // The model is still reported as downloaded here, so it is the model's kind that prevents
        // the load.
        e->beginLiveRecognition(TranscriptionModel::doubaoSentenceRecognition);
        downloaded = false;
        auto missing = engine();
        // Now the model is the right one but its copy is missing.
        missing->beginLiveRecognition(TranscriptionModel::qwen3ASR06B4Bit);
        missing->appendLiveRecognition(std::vector<float>(160, 0.1f));
    } // the engines wait for their pools
    EXPECT_EQ(library->loads, 0);
    // The live start passes over a missing copy quietly; only an initialisation asks for a
    // refresh.
    EXPECT_EQ(refreshes, 0);
    downloaded = true;

    // Declared before the engine, so it is destroyed after it and a load still waiting on it never
    // sees a dead latch.
    Latch latch;
    library->loadLatch = &latch;
    auto e = engine();
    e->beginLiveRecognition(TranscriptionModel::qwen3ASR06B4Bit);
    e->appendLiveRecognition(std::vector<float>(160, 0.1f));
    auto release = e->initializeEngine(TranscriptionModel::qwen3ASR06B4Bit, {});
    // Ends the recording while its samples are still waiting for the held load; they must be
    // dropped, not delivered late.
    e->endLiveRecognition();
    latch.open();
    release.waitForFinished();
    // With no recording open, a block is ignored even though the recognizer is ready.
    e->appendLiveRecognition(std::vector<float>(160, 0.2f));
    {
        std::lock_guard lock(library->mutex);
        EXPECT_TRUE(library->liveContexts.isEmpty());
        EXPECT_TRUE(library->liveSamples.empty());
    }

    // A wait past five minutes of audio gives the live road up: nothing is
    // kept without bound, and the release decodes the recording whole.
    Latch slow;
    library->loadLatch = &slow;
    auto longWait = engine();
    longWait->beginLiveRecognition(TranscriptionModel::qwen3ASR06B4Bit);
    // One minute at 16 kHz is 960,000 samples. Six of them make 5,760,000, past the five-minute
    // limit of 4,800,000.
    const std::vector<float> minute(size_t(60) * 16000, 0.1f);
    for (int m = 0; m < 6; ++m)
        longWait->appendLiveRecognition(minute);
    auto late = longWait->initializeEngine(TranscriptionModel::qwen3ASR06B4Bit, {});
    slow.open();
    late.waitForFinished();
    // The recognizer is ready now, but this recording has already been given up, so a further
    // block must not start feeding from the middle.
    longWait->appendLiveRecognition(minute);
    std::lock_guard lock(library->mutex);
    EXPECT_TRUE(library->liveContexts.isEmpty());
    EXPECT_TRUE(library->liveSamples.empty());
}

TEST(NormalizeUtteranceTimesTest, PlainResultsStayUntimed)
{
    const AudioSlice late{QStringLiteral("/s"), QStringLiteral("/s"), 0, 1800, 3600};
    const RecognitionResult plain = RecognitionResult::fromText(QStringLiteral("x"));
    // An utterance with no label and zero times carries no timing, so it is left alone even though
    // the slice starts at 1800.
    EXPECT_EQ(UnifiedTranscriptionEngine::normalizeUtteranceTimes(plain, late), plain);
    RecognitionResult labelled = plain;
    // The label alone makes the utterance count as timed: 0 moves to 1800 at both ends.
    labelled.utterances[0].diarizationLabel = QStringLiteral("spk_0");
    const auto moved = UnifiedTranscriptionEngine::normalizeUtteranceTimes(labelled, late);
    EXPECT_EQ(moved.utterances[0].startTime, 1800);
    EXPECT_EQ(moved.utterances[0].endTime, 1800);

    RecognitionResult whole;
    // Starts before zero, so its start is raised to 0.
    whole.utterances.append({std::nullopt, -1, 2, QStringLiteral("a"), 0, 5});
    // Ends at 1 although it starts at 3; the end is raised to 3.
    whole.utterances.append({std::nullopt, 3, 1, QStringLiteral("b"), 0, 9});
    const auto n = UnifiedTranscriptionEngine::normalizeUtteranceTimes(whole, AudioSlice{});
    EXPECT_EQ(n.utterances[0].startTime, 0);
    EXPECT_EQ(n.utterances[1].endTime, 3) << "ends never precede starts; no slice end limits them";
    EXPECT_EQ(n.utterances[1].sequenceIndex, 1);
}
