/*
 * Tests RealtimeDictationCoordinator from start to its one closing event. Most tests feed sample
 * blocks, queue answers in a scripted recognizer and move a manual clock, which fires the preview,
 * watchdog and finalizing timers. Text then goes from the recognizer through the coordinator to
 * the delivery handler, and Events records what the sink reports. An answer must be queued before
 * the clock reaches its decode, or that decode stays pending until the test answers it. The last
 * test replays synthesized speech through the real streaming transcriber with real timers.
 */
#include "Errors/TranscriptionError.h"
#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "Platform/SpeechModels/EnergyVoiceActivityDetector.h"
#include "RecognitionFakes.h"
#include "Services/Delivery/DirectWriteAttemptResult.h"
#include "Platform/Logging/AppLogger.h"
#include "Services/Recognition/RealtimeDictationCoordinator.h"
#include "Services/Recognition/RealtimeDictationError.h"
#include "Services/Recognition/RealtimeSegmentSource.h"
#include "Services/Recognition/RealtimeStreamingTranscriber.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/ReadyFuture.h"
#include "tests/Support/TestSupport.h"
#include <QPromise>
#include <QTest>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

using Coordinator = RealtimeDictationCoordinator;
using Segments = std::vector<StreamingSegment>;

// Manual time: timers fire only when the test advances the clock.
class ManualScheduler {
public:
    // The returned function keeps a pointer to this object, so the scheduler must outlive the
    // coordinators that use it. Fixture members do, since each coordinator is local to a test.
    Coordinator::Scheduler scheduler()
    {
        return [this](int ms, std::function<void()> fn) -> Coordinator::TimerHandle {
            // Shared between the entry and its handle. The handle may be released after the timer
            // has fired and its entry is gone, and the write to the flag must still be valid then.
            auto alive = std::make_shared<bool>(true);
            m_entries.push_back({m_now + ms, m_seq++, std::move(fn), alive});
            // The int only gives the handle something to own. Releasing the handle runs the
            // deleter, which marks the timer dead, and advance() then skips it.
            return Coordinator::TimerHandle(new int(0), [alive](void *p) {
                *alive = false;
                delete static_cast<int *>(p);
            });
        };
    }

    // Fires every live timer due within ms, in order, letting queued continuations run.
    void advance(qint64 ms)
    {
        const qint64 target = m_now + ms;
        // Continuations already queued may schedule timers of their own. Running them first lets
        // those timers count within this step, and makes advance(0) useful for letting pending
        // work finish.
        drainEvents();
        for (;;) {
            // The list is searched again after each timer, since a callback may add or cancel
            // timers. The earliest due time wins, and equal times fire in the order they were
            // scheduled.
            auto next = m_entries.end();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
                if (*it->alive && it->due <= target
                    && (next == m_entries.end() || std::tie(it->due, it->seq) < std::tie(next->due, next->seq)))
                    next = it;
            if (next == m_entries.end())
                break;
            // The clock moves to the timer's own due time, so a timer scheduled inside the
            // callback counts from there. A 650 ms timer that rearms itself fires at 650 and 1300
            // within one advance(1300).
            m_now = next->due;
            // The callback is moved out and its entry erased before it runs. It may schedule a new
            // timer, and that push_back could invalidate the iterator and the stored function.
            auto fn = std::move(next->fn);
            m_entries.erase(next);
            fn();
            drainEvents();
        }
        m_now = target;
    }

    qint64 now() const { return m_now; }

private:
    struct Entry {
        qint64 due;
        quint64 seq;
        std::function<void()> fn;
        std::shared_ptr<bool> alive;
    };
    std::vector<Entry> m_entries;
    qint64 m_now = 0;
    quint64 m_seq = 0;
};

// A recognizer the test scripts: each decode gets the next answer, or waits for the test
// to answer it when none is queued.
class ScriptedSegmentSource : public RealtimeSegmentSource {
public:
    struct Call {
        size_t samples;
        std::optional<QString> context;
        bool emitPartialResults;
        double interval;
    };
    std::vector<Call> calls;
    std::deque<std::function<Segments()>> answers;
    // Holds only the latest unanswered decode. A second one arriving before answerPending would
    // replace it.
    std::shared_ptr<QPromise<Segments>> pending;

    QFuture<Segments> transcribe(std::vector<float> audio, std::optional<QString> context, bool emitPartialResults,
                                 double partialResultInterval) override
    {
        // Only the sample count is kept, not the audio, which is enough to check which window was
        // decoded.
        calls.push_back({audio.size(), context, emitPartialResults, partialResultInterval});
        auto promise = std::make_shared<QPromise<Segments>>();
        promise->start();
        QFuture<Segments> future = promise->future();
        if (answers.empty()) {
            pending = promise;
            return future;
        }
        auto answer = std::move(answers.front());
        answers.pop_front();
        // An answer that throws becomes the future's exception, so a test can script a recognizer
        // error the same way as a result.
        try {
            promise->addResult(answer());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
        return future;
    }

    void answerPending(Segments segments)
    {
        // A failed ASSERT returns from this helper only, not from the calling test. The reset at
        // the end makes a second call without a new pending decode fail here.
        ASSERT_TRUE(pending);
        pending->addResult(std::move(segments));
        pending->finish();
        pending.reset();
    }
};

Segments finalText(const QString &text, float end = 1.0f, int index = 0) { return {{text, 0, end, true, index}}; }
Segments partialText(const QString &text, float end = 1.0f) { return {{text, 0, end, false, 0}}; }

// The sink callbacks write to this object through a pointer, so it must stay in place while a
// coordinator holds them. Emptying it by assignment between runs is fine.
struct Events {
    std::vector<std::pair<RealtimeDictationPhase, RealtimeDictationSessionState>> states;
    int inputFrames = 0;
    int firstOutputs = 0;
    std::vector<std::pair<QString, RealtimeDictationDeliveryMethod>> completions;
    std::vector<RealtimeFallbackReason> degrades;
    QStringList failures;
    int cancels = 0;

    RealtimeDictationEventSink sink()
    {
        RealtimeDictationEventSink s;
        s.stateChanged = [this](RealtimeDictationPhase p, const RealtimeDictationSessionState &st) { states.push_back({p, st}); };
        s.inputFrameDetected = [this] { ++inputFrames; };
        s.firstTranscriptOutput = [this] { ++firstOutputs; };
        s.completed = [this](const QString &t, RealtimeDictationDeliveryMethod m) { completions.push_back({t, m}); };
        s.degraded = [this](RealtimeFallbackReason r) { degrades.push_back(r); };
        s.failed = [this](const QString &m) { failures << m; };
        s.cancelled = [this] { ++cancels; };
        return s;
    }
    // Adds up the four ways a run can end. A finished run must bring this to exactly 1, and a
    // second closing event would show as 2.
    int terminalCount() const { return int(completions.size() + degrades.size()) + int(failures.size()) + cancels; }
};

std::vector<float> block(size_t n, float level) { return std::vector<float>(n, level); }

class RealtimeCoordinatorTest : public ::testing::Test {
protected:
    // The timings used in most tests, 650 ms between passes and at least 12,800 samples, belong to
    // the stable setting, so it is fixed here.
    RealtimeCoordinatorTest() { tuning.previewAggressiveness = RealtimePreviewAggressiveness::stable; }

    std::unique_ptr<Coordinator> make(DictationMode mode = DictationMode::dictate)
    {
        // The tuning is passed as a function that reads the member, so a test may change tuning
        // after the fixture is built and before its run starts.
        return std::make_unique<Coordinator>(
            mode, RealtimeDictateEngine::qwen3ASR, source, events.sink(), [this] { return tuning; },
            [this](const QString &text, Coordinator::DirectWrite write) {
                deliveredTexts << text;
                // Runs the direct write once, as a delivery handler would, and keeps its result so
                // a test can check that nothing was written that way.
                directWrite = write();
                auto promise = std::make_shared<QPromise<RealtimeDictationDeliveryMethod>>();
                promise->start();
                // Kept so that a test with deliverAtOnce off can finish the delivery later, and
                // even after the coordinator is gone.
                deliveryPromise = promise;
                if (deliverAtOnce) {
                    promise->addResult(RealtimeDictationDeliveryMethod::pasteCGEvent);
                    promise->finish();
                }
                return promise->future();
            },
            clock.scheduler());
    }

    void feed(Coordinator &c, double seconds, float level)
    {
        // Feeds whole blocks of 2,048 samples (0.128 s), so lengths round up: 1.0 s becomes 8
        // blocks or 16,384 samples. The small margin keeps rounding error in the sum from adding a
        // 26th block to 3.2 s, which is exactly 25.
        for (double fed = 0; fed < seconds - 1e-9; fed += 2048.0 / 16000)
            c.appendAudioSamples(block(2048, level));
    }

    ManualScheduler clock;
    std::shared_ptr<ScriptedSegmentSource> source = std::make_shared<ScriptedSegmentSource>();
    Events events;
    RealtimeRunTuning tuning;
    QStringList deliveredTexts;
    std::optional<DirectWriteAttemptResult> directWrite;
    std::shared_ptr<QPromise<RealtimeDictationDeliveryMethod>> deliveryPromise;
    bool deliverAtOnce = true;
};

} // namespace

TEST_F(RealtimeCoordinatorTest, OnlyDictationStartsAndARunStartsListeningInFallbackMode)
{
    for (DictationMode mode : {DictationMode::translate, DictationMode::askAnything}) {
        auto c = make(mode);
        EXPECT_THROW(c->start(), RealtimeDictationError);
        // Two seconds is well past the no-input watchdog, so one armed before the refusal would
        // have ended the run by now.
        clock.advance(2000);
        EXPECT_TRUE(events.states.empty());
        EXPECT_EQ(events.terminalCount(), 0) << "a refused start leaves no watchdog behind";
    }
    auto c = make();
    c->start();
    ASSERT_EQ(events.states.size(), 1u);
    EXPECT_EQ(events.states[0].first, RealtimeDictationPhase::listening);
    const RealtimeDictationSessionState &s = events.states[0].second;
    EXPECT_TRUE(s.isFallbackMode);
    EXPECT_FALSE(s.hasProducedPartial);
    EXPECT_EQ(s.fallbackReason, RealtimeFallbackReason::directWriteUnavailable);
    EXPECT_FALSE(s.sessionID.isNull());
}

TEST_F(RealtimeCoordinatorTest, InputAndSignalCounting)
{
    auto c = make();
    c->start();
    c->appendAudioSamples({});
    EXPECT_EQ(events.inputFrames, 0) << "an empty block is no input";
    c->appendAudioSamples(block(2048, 0.01f));
    EXPECT_EQ(c->inputFrameCount(), 2048);
    EXPECT_EQ(c->signalSampleCount(), 0) << "level 0.01 is input but not signal";
    c->appendAudioSamples(block(2048, 0.1f));
    EXPECT_EQ(c->inputFrameCount(), 4096);
    EXPECT_EQ(c->signalSampleCount(), 2048);
    // Two non-empty blocks arrived but the event is raised once, for the first of them.
    EXPECT_EQ(events.inputFrames, 1);
    clock.advance(800);
    EXPECT_TRUE(events.degrades.empty()) << "input arrived before the watchdog";
}

TEST_F(RealtimeCoordinatorTest, NoInputWithinTheWatchdogDegradesAndLateSamplesAreIgnored)
{
    auto c = make();
    c->start();
    // The run must survive 799 ms without input and be given up by 1,000 ms.
    clock.advance(799);
    EXPECT_TRUE(events.degrades.empty());
    clock.advance(201);
    ASSERT_EQ(events.degrades, std::vector{RealtimeFallbackReason::noInputFrames});
    // After the end, samples are not buffered and a stop starts no final pass. The long advance
    // would reveal any timer left running.
    c->appendAudioSamples(block(2048, 0.1f));
    c->stop();
    clock.advance(10000);
    EXPECT_EQ(c->bufferedSampleCount(), 0);
    EXPECT_EQ(events.inputFrames, 0);
    EXPECT_EQ(events.terminalCount(), 1);
    EXPECT_TRUE(source->calls.empty());
    EXPECT_EQ(c->sessionState().fallbackReason, RealtimeFallbackReason::noInputFrames);
}

TEST_F(RealtimeCoordinatorTest, PreviewWaitsForTheMinimumUncommittedAudio)
{
    struct Case {
        RealtimePreviewAggressiveness aggressiveness;
        int pauseMs;
        size_t minimum;
        double interval;
    };
    // The minimums are 0.8 s, 0.6 s and 0.4 s of audio at 16 kHz. The interval is the
    // partial-result spacing in seconds that is handed to the recognizer, separate from the pause
    // between passes.
    for (const Case &k : {Case{RealtimePreviewAggressiveness::stable, 650, 12800, 0.55},
                          Case{RealtimePreviewAggressiveness::balanced, 500, 9600, 0.40},
                          Case{RealtimePreviewAggressiveness::fast, 350, 6400, 0.25}}) {
        SCOPED_TRACE(rawValue(k.aggressiveness).toStdString());
        source->calls.clear();
        tuning.previewAggressiveness = k.aggressiveness;
        auto c = make();
        c->start();
        // One sample under the minimum, so the first pass must not decode. The single sample added
        // afterwards reaches the minimum exactly, which shows that the limit is inclusive.
        c->appendAudioSamples(block(k.minimum - 1, 0.1f));
        clock.advance(k.pauseMs);
        EXPECT_TRUE(source->calls.empty());
        c->appendAudioSamples(block(1, 0.1f));
        // An empty answer is enough here. Without one the decode would stay pending.
        source->answers.push_back([] { return Segments{}; });
        clock.advance(k.pauseMs - 1);
        EXPECT_TRUE(source->calls.empty()) << "the next pass waits for its pause";
        clock.advance(1);
        ASSERT_EQ(source->calls.size(), 1u);
        EXPECT_EQ(source->calls[0].samples, k.minimum);
        EXPECT_TRUE(source->calls[0].emitPartialResults);
        EXPECT_DOUBLE_EQ(source->calls[0].interval, k.interval);
        EXPECT_EQ(source->calls[0].context, tuning.previewDecodeContext);
        c->cancel(false);
    }
}

TEST(RealtimeCoordinatorWindowTest, PreviewWindowRule)
{
    RealtimeRunTuning stable;
    stable.previewAggressiveness = RealtimePreviewAggressiveness::stable;
    RealtimeRunTuning fast;
    fast.previewAggressiveness = RealtimePreviewAggressiveness::fast;
    using W = std::pair<qint64, qint64>;
    // The pair is start and length. The window starts 6,400 samples (0.4 s) before the committed
    // point, 240,000 - 6,400 = 233,600, and runs to the end of the audio, 86,400 samples.
    EXPECT_EQ(Coordinator::previewWindow(320000, 240000, stable), W(233600, 86400)) << "20 s, committed at 15 s";
    // Starting from the committed point would take in almost 18 s, so the cap of 96,000 samples
    // applies and the start moves to 320,000 - 96,000 = 224,000.
    EXPECT_EQ(Coordinator::previewWindow(320000, 32000, stable), W(224000, 96000)) << "only the last 6 s";
    // The fast setting overlaps less: 240,000 - 236,800 = 3,200 samples, or 0.2 s.
    EXPECT_EQ(Coordinator::previewWindow(320000, 240000, fast), W(236800, 83200));
    // Here 3,000 - 6,400 would be negative, so the start is held at 0 and the whole buffer is
    // decoded.
    EXPECT_EQ(Coordinator::previewWindow(50000, 3000, stable), W(0, 50000));
    EXPECT_EQ(Coordinator::previewWindow(0, 0, stable), W(0, 0));
}

TEST_F(RealtimeCoordinatorTest, PreviewShowsTextThenTheFinalPassDeliversIt)
{
    // Two different contexts, so the calls show which one each kind of pass used.
    tuning.finalDecodeContext = QStringLiteral("final ctx");
    tuning.previewDecodeContext = QStringLiteral("preview ctx");
    auto c = make();
    c->start();
    feed(*c, 1.0, 0.1f);
    source->answers.push_back([] { return partialText(QStringLiteral("你好")); });
    clock.advance(650);
    ASSERT_EQ(source->calls.size(), 1u);
    ASSERT_EQ(events.firstOutputs, 1);
    // One state for listening and one for the first text. The phase is streamingFallback because
    // the run began in fallback mode.
    ASSERT_EQ(events.states.size(), 2u);
    EXPECT_EQ(events.states[1].first, RealtimeDictationPhase::streamingFallback);
    EXPECT_EQ(Coordinator::displayText(events.states[1].second), QStringLiteral("你好"));
    EXPECT_TRUE(events.states[1].second.hasProducedPartial);
    EXPECT_TRUE(c->snapshotDiagnostics().firstSnapshotStartedAt);
    EXPECT_TRUE(c->snapshotDiagnostics().firstPartialAt);
    const QString published = AppLogger::shared().latestRealtimeSnapshotSummary();
    EXPECT_TRUE(published.contains(QStringLiteral("lastSegmentCount=1, totalBuffered=16384, decodeWindow=16384")))
        << published.toStdString();

    // Another 8,192 samples, which brings the buffer to 24,576. The final pass later has to decode
    // all of them, including audio the previews already covered.
    feed(*c, 0.5, 0.1f);
    source->answers.push_back([] { return partialText(QStringLiteral("你好世界"), 1.4f); });
    clock.advance(650);
    EXPECT_EQ(events.firstOutputs, 1) << "raised once per run";

    c->stop();
    // The answer can still be queued after stop(), because stop() does not start the decode
    // itself: the final pass begins when the clock's queued work runs.
    source->answers.push_back([] { return finalText(QStringLiteral("你好，世界。"), 1.5f); });
    clock.advance(0);
    ASSERT_EQ(source->calls.size(), 3u);
    EXPECT_EQ(source->calls[2].samples, size_t(c->bufferedSampleCount())) << "the final pass decodes everything";
    EXPECT_FALSE(source->calls[2].emitPartialResults);
    EXPECT_EQ(source->calls[2].context, QStringLiteral("final ctx"));
    ASSERT_EQ(deliveredTexts.size(), 1);
    ASSERT_EQ(events.completions.size(), 1u);
    // The completion event must carry the same text that was handed to the delivery handler.
    EXPECT_EQ(events.completions[0].first, deliveredTexts[0]);
    EXPECT_FALSE(deliveredTexts[0].isEmpty());
    EXPECT_EQ(events.completions[0].second, RealtimeDictationDeliveryMethod::pasteCGEvent);
    EXPECT_EQ(directWrite, DirectWriteAttemptResult::notAttempted()) << "the coordinator writes nothing itself";
    EXPECT_TRUE(c->snapshotDiagnostics().firstFinalAt);
    clock.advance(10000);
    EXPECT_EQ(events.terminalCount(), 1) << "the finalizing time-out went with completion";
    EXPECT_EQ(source->calls.size(), 3u) << "the preview loop ended at the stop";
}

TEST_F(RealtimeCoordinatorTest, NoPartialDegradeNeedsVoicedAudio)
{
    // Silence at the signal threshold: empty decodes pile up but never degrade the run.
    {
        auto c = make();
        c->start();
        // About 12 s of audio and a dozen empty decodes, far more than the voiced run below needs
        // to give up. Only the lack of signal keeps this run alive.
        for (int i = 0; i < 12; ++i) {
            feed(*c, 1.0, 0.02f);
            source->answers.push_back([] { return Segments{}; });
            clock.advance(650);
        }
        EXPECT_GE(source->calls.size(), 10u);
        EXPECT_TRUE(events.degrades.empty());
        // Empty decodes are still counted in the diagnostics, although they do not end the run.
        EXPECT_EQ(c->snapshotDiagnostics().zeroSegmentRunCount, qint64(source->calls.size()));
        c->cancel(false);
    }
    // Voice: the third empty decode after 3 s of signal gives up.
    source->calls.clear();
    auto c = make();
    c->start();
    // 3.2 s of clear signal passes the 3 s condition from the start, so the number of empty
    // decodes alone decides when the run degrades.
    feed(*c, 3.2, 0.1f);
    for (int i = 0; i < 2; ++i) {
        source->answers.push_back([] { return Segments{}; });
        clock.advance(650);
    }
    EXPECT_TRUE(events.degrades.empty());
    source->answers.push_back([] { return Segments{}; });
    clock.advance(650);
    EXPECT_EQ(events.degrades, std::vector{RealtimeFallbackReason::noPartialTimeout});
    EXPECT_TRUE(c->isStopped());
    clock.advance(5000);
    EXPECT_EQ(source->calls.size(), 3u);
}

TEST_F(RealtimeCoordinatorTest, StopDuringAPreviewDecodeRunsTheFinalPassAfterIt)
{
    auto c = make();
    c->start();
    feed(*c, 1.0, 0.1f);
    clock.advance(650); // the preview decode is now waiting for its answer
    ASSERT_EQ(source->calls.size(), 1u);
    // The second stop must change nothing. Exactly one final pass follows the pending preview.
    c->stop();
    c->stop();
    clock.advance(0);
    EXPECT_EQ(source->calls.size(), 1u) << "no final pass while the preview decode runs";
    // The final answer is queued before the preview is released, because finishing the preview
    // lets the final pass start as soon as the clock runs.
    source->answers.push_back([] { return finalText(QStringLiteral("好的"), 1.0f); });
    source->answerPending(partialText(QStringLiteral("好")));
    clock.advance(0);
    ASSERT_EQ(source->calls.size(), 2u) << "one final pass, however many stops";
    EXPECT_FALSE(source->calls[1].emitPartialResults);
    ASSERT_EQ(events.completions.size(), 1u);
    EXPECT_EQ(events.completions[0].first, QStringLiteral("好的"));
}

TEST_F(RealtimeCoordinatorTest, AnEmptyFinalPassIsRetriedOnceThenDegradesEvenAfterAPreview)
{
    auto c = make();
    c->start();
    feed(*c, 1.0, 0.1f);
    source->answers.push_back([] { return finalText(QStringLiteral("预览文本")); });
    clock.advance(650);
    ASSERT_EQ(events.firstOutputs, 1);
    c->stop();
    // Two empty answers: one for the final pass and one for its single retry. A third decode
    // attempt would stay pending and show in the call count.
    source->answers.push_back([] { return Segments{}; });
    source->answers.push_back([] { return Segments{}; });
    clock.advance(0);
    ASSERT_EQ(source->calls.size(), 3u);
    EXPECT_EQ(source->calls[2].samples, source->calls[1].samples) << "the same window again";
    EXPECT_FALSE(source->calls[2].emitPartialResults);
    EXPECT_EQ(events.degrades, std::vector{RealtimeFallbackReason::noPartialTimeout});
    // Text already shown in the preview does not stand in for the missing final result: nothing is
    // delivered and the unstable tail is emptied.
    EXPECT_TRUE(deliveredTexts.isEmpty());
    EXPECT_TRUE(c->sessionState().unstableTail.isEmpty());
}

TEST_F(RealtimeCoordinatorTest, ASlowFinalPassDegradesAndItsLateResultRaisesNothing)
{
    auto c = make();
    c->start();
    feed(*c, 1.0, 0.1f);
    c->stop();
    // No answer is queued, so the final decode stays pending. The time-out comes at 4,000 ms after
    // the stop, checked one millisecond on either side.
    clock.advance(3999);
    ASSERT_EQ(source->calls.size(), 1u);
    EXPECT_TRUE(events.degrades.empty());
    clock.advance(1);
    EXPECT_EQ(events.degrades, std::vector{RealtimeFallbackReason::finalizingTimeout});
    // The recognizer still finishes after the run has ended. Its text must be ignored, or the user
    // would get a delivery after the fallback was announced.
    source->answerPending(finalText(QStringLiteral("太晚了")));
    clock.advance(0);
    EXPECT_TRUE(deliveredTexts.isEmpty());
    EXPECT_EQ(events.terminalCount(), 1);
}

TEST_F(RealtimeCoordinatorTest, CancelEndsTheRunWithOrWithoutItsEvent)
{
    for (bool emitting : {false, true}) {
        // Both rounds add to the same events object, so the checks compare against a copy taken
        // before the round.
        Events before = events;
        auto c = make();
        c->start();
        feed(*c, 1.0, 0.1f);
        c->cancel(emitting);
        const qint64 buffered = c->bufferedSampleCount();
        c->appendAudioSamples(block(2048, 0.1f));
        c->stop();
        // A cancelled run stays closed: this call asks for an event but must raise none, even in
        // the round whose first cancel was silent.
        c->cancel(true);
        clock.advance(10000);
        EXPECT_EQ(c->terminalState(), Coordinator::TerminalState::cancelled);
        EXPECT_EQ(c->bufferedSampleCount(), buffered) << "the samples are kept, nothing more is taken";
        EXPECT_EQ(events.cancels - before.cancels, emitting ? 1 : 0);
        EXPECT_EQ(events.degrades.size(), before.degrades.size());
        EXPECT_TRUE(source->calls.empty());
    }
}

TEST_F(RealtimeCoordinatorTest, ARecognizerErrorFailsTheRun)
{
    auto c = make();
    c->start();
    feed(*c, 1.0, 0.1f);
    source->answers.push_back([]() -> Segments {
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 模型状态尚未准备好"));
    });
    clock.advance(650);
    // The failure text is the error's localized description, not its bare reason.
    EXPECT_EQ(events.failures,
              QStringList{TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 模型状态尚未准备好")).localizedDescription()});
    // A stop after the failure must neither start a final pass nor raise a second closing event.
    c->stop();
    clock.advance(10000);
    EXPECT_EQ(source->calls.size(), 1u);
    EXPECT_EQ(events.terminalCount(), 1);
}

TEST_F(RealtimeCoordinatorTest, CompletionWaitsForTheDeliveryHandlerAndDiesWithTheCoordinator)
{
    deliverAtOnce = false;
    for (bool release : {false, true}) {
        // Resets the records in place. The previous round's coordinator is already destroyed, so
        // nothing else is writing to them.
        events = {};
        auto c = make();
        c->start();
        feed(*c, 1.0, 0.1f);
        c->stop();
        source->answers.push_back([] { return finalText(QStringLiteral("交付")); });
        clock.advance(0);
        ASSERT_TRUE(deliveryPromise);
        EXPECT_TRUE(events.completions.empty()) << "not before the handler returns";
        // The run counts as completed as soon as the text is handed over, although the completion
        // event waits for the delivery to finish.
        EXPECT_EQ(c->terminalState(), Coordinator::TerminalState::completed);
        if (release)
            c.reset();
        // In the second round the coordinator no longer exists when the delivery finishes. The
        // result must then be dropped without calling the sink.
        deliveryPromise->addResult(RealtimeDictationDeliveryMethod::clipboardOnly);
        deliveryPromise->finish();
        clock.advance(0);
        if (release) {
            EXPECT_TRUE(events.completions.empty());
        } else {
            ASSERT_EQ(events.completions.size(), 1u);
            EXPECT_EQ(events.completions[0].second, RealtimeDictationDeliveryMethod::clipboardOnly);
        }
    }
}

TEST(RealtimeCoordinatorTextTest, EditDistanceCountsCharacters)
{
    EXPECT_EQ(Coordinator::editDistance(QString(), QStringLiteral("abc")), 3);
    // Three edits: k becomes s, e becomes i, and a g is added.
    EXPECT_EQ(Coordinator::editDistance(QStringLiteral("kitten"), QStringLiteral("sitting")), 3);
    EXPECT_EQ(Coordinator::editDistance(QStringLiteral("你好世界"), QStringLiteral("你好，世界")), 1);
    // The thumb with a skin tone is two code points, so counting code units would give 2. Counted
    // as one character, it is a single substitution.
    EXPECT_EQ(Coordinator::editDistance(QStringLiteral("a👍🏽"), QStringLiteral("a👍")), 1) << "one user-perceived character";
}

// The self-check's way of driving a preview: a spoken recording replayed in 2,048-sample
// blocks through the real streaming transcriber on the stand-in library, real timers.
TEST(RealtimeCoordinatorReplayTest, SpokenRecordingReplayedInBlocksCompletes)
{
    const QString dir = makeTempDir();
    const QString raw = dir + QStringLiteral("/raw.wav");
    const QString wav = dir + QStringLiteral("/speech.wav");
    // The synthesized file is converted to 16 kHz mono 32-bit float before it is read, the rate
    // used by the detector and the block replay.
    const bool tools = runProgram(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), raw, QStringLiteral("hello there, this is a test of the live preview")}) == 0
        && runProgram(QStringLiteral("sox"), {raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                                              QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("-e"), QStringLiteral("floating-point"), wav}) == 0;
    BRINTOVALE_REQUIRE_SERVICE("espeak-ng and sox", tools);
    std::vector<float> speech = AudioFileReader::readMono(wav, 16000);
    ASSERT_GT(speech.size(), 16000u);
    const std::vector<float> recording = concat({silence(0.3), speech, silence(0.5)});

    // The final pass decodes the whole recording: give each of its speech regions a text.
    StandInTranscriptRegistry::clear();
    StandInTranscriptRegistry::setPlaceholderEnabled(true); // preview windows cut regions anywhere
    EnergyVoiceActivityDetector vad;
    QStringList expected;
    int n = 0;
    // Regions are detected in the padded recording and not in the bare speech, because their
    // sample offsets index the audio that is replayed. Each region gets its own numbered text, so
    // a lost region can be named.
    for (const SpeechRegion &r : vad.detect(recording, 16000, 12.0)) {
        const QString text = QStringLiteral("第%1句").arg(++n);
        StandInTranscriptRegistry::registerTranscript(
            std::span(recording).subspan(size_t(r.startSample), size_t(r.endSample - r.startSample)), text);
        expected << text;
    }
    ASSERT_FALSE(expected.isEmpty());

    const QString folder = writeRecognitionModelFolder(dir + QStringLiteral("/model"));
    auto env = testEnvironment(std::make_shared<StandInSpeechModelLibrary>(), folder);
    auto transcriber = std::make_shared<RealtimeStreamingTranscriber>(TranscriptionModel::qwen3ASR06B4Bit,
                                                                      QStringLiteral("test/model"), env);
    Events events;
    RealtimeRunTuning tuning;
    tuning.previewAggressiveness = RealtimePreviewAggressiveness::fast;
    // No scheduler argument is passed here, unlike in the fixture, so the run uses real timers and
    // needs a running event loop.
    Coordinator c(DictationMode::dictate, RealtimeDictateEngine::qwen3ASR, transcriber, events.sink(),
                  [tuning] { return tuning; }, [](const QString &, Coordinator::DirectWrite) {
                      return readyFuture(RealtimeDictationDeliveryMethod::clipboardOnly);
                  });
    c.start();
    // Four times real time: the preview loop still gets several passes in.
    for (size_t at = 0; at < recording.size(); at += 2048) {
        // The last block is usually shorter than 2,048 samples, so its length is limited to what
        // is left.
        c.appendAudioSamples(std::span(recording).subspan(at, std::min<size_t>(2048, recording.size() - at)));
        // A block holds 128 ms of audio and waits 32 ms. qWait also processes events, without
        // which neither preview timers nor decode results would be handled during the replay.
        QTest::qWait(32);
    }
    c.stop();
    // Waits for any closing event, not just completion, so a failed or degraded run stops the wait
    // early and the checks below can print the reason.
    ASSERT_TRUE(waitUntil([&] { return events.terminalCount() > 0; }, 10000));
    // This test has no fixture to tidy up after it, so the static registry is emptied before the
    // assertions that could return early.
    StandInTranscriptRegistry::clear();
    ASSERT_TRUE(events.failures.isEmpty()) << events.failures.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(events.completions.size(), 1u) << "degraded: " << (events.degrades.empty() ? -1 : int(events.degrades[0]));
    // Checks that each region's text is present and not the exact whole, so the result does not
    // depend on how the parts are joined.
    for (const QString &t : expected)
        EXPECT_TRUE(events.completions[0].first.contains(t)) << events.completions[0].first.toStdString();
    EXPECT_EQ(events.firstOutputs, 1);
    EXPECT_EQ(events.completions[0].second, RealtimeDictationDeliveryMethod::clipboardOnly);
}
