/*
 * Drives the background transcriber with made-up 16 kHz audio and decodes that finish when the
 * test says so. Audio goes in window by window through feed(); each cut the transcriber makes
 * shows up as a pending entry in ScriptedChunks, and answer() resolves it with text or with a
 * failure. Each run calls start() first, then finalize(), and reads remainingPCM() last. The
 * common thread is that no audio gets lost: what the finished chunks do not cover must still be in
 * the tail, also after a failure, a cancellation or a time-out.
 */
#include "Services/Recognition/BackgroundChunkTranscriber.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QPromise>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Voice with a quiet 100 ms every half second, as speech has (so it ends quiet: a pause
// that follows counts from 0.1 s before the end).
std::vector<float> speech(double seconds)
{
    auto audio = tone(seconds, 200, 0.2f);
    // At 16 kHz, 8000 samples are half a second, and those from 6400 on are its last 1600, or 100
    // ms, lowered to a fiftieth.
    for (size_t i = 0; i < audio.size(); ++i)
        if (i % 8000 >= 6400)
            audio[i] *= 0.02f;
    return audio;
}

// Chunk decodes the test answers by hand.
struct ScriptedChunks {
    // One decode that has been asked for. The promise is kept here because destroying an
    // unfinished QPromise cancels its future, which would look like an answer the test never gave.
    struct Pending {
        std::vector<float> samples;
        std::shared_ptr<QPromise<std::optional<QString>>> promise;
    };
    std::vector<Pending> pending;

    BackgroundChunkTranscriber::TranscribeFunction function()
    {
        // The lambda captures this, so a ScriptedChunks has to outlive the transcribers using it
        // and is declared before them. The two optional texts are ignored.
        return [this](std::vector<float> samples, std::optional<QString>, std::optional<QString>) {
            auto promise = std::make_shared<QPromise<std::optional<QString>>>();
            promise->start();
            pending.push_back({std::move(samples), promise});
            return promise->future();
        };
    }
    // Entry i must exist, which is why tests assert the pending count first. A nullopt text plays
    // a failed decode. Events are drained last so that the transcriber can react before the caller
    // looks at it.
    void answer(size_t i, std::optional<QString> text)
    {
        pending[i].promise->addResult(text);
        pending[i].promise->finish();
        drainEvents();
    }
};

RecognitionEnvironment env()
{
    // Starts from the standard environment and fixes just the language hint, which the first test
    // reads back through asrLanguage().
    RecognitionEnvironment e = RecognitionEnvironment::standard();
    e.languageHint = [] { return std::optional<QString>(QStringLiteral("English")); };
    return e;
}

void feed(BackgroundChunkTranscriber &t, const std::vector<float> &audio)
{
    // The last window may be shorter than 2048 samples; no padding is added, so sample counts stay
    // exact.
    for (size_t i = 0; i < audio.size(); i += 2048)
        t.appendSamples(std::span<const float>(audio).subspan(i, std::min<size_t>(2048, audio.size() - i)));
}

} // namespace

// 5.05 s is too short for a cut, so no decode is requested and the whole recording comes back as
// the tail. Its 80800 samples are 39 full windows and a rest of 928, which must not be dropped.
TEST(BackgroundChunkTranscriberTest, ShortRecordingLeavesEverythingToTheTail)
{
    ScriptedChunks chunks;
    BackgroundChunkTranscriber t(chunks.function(), env());
    t.start(DictationMode::dictate);
    EXPECT_EQ(t.asrLanguage(), QStringLiteral("English"));
    const auto audio = concat({speech(5), silence(0.05)});
    feed(t, audio);
    EXPECT_TRUE(chunks.pending.empty());
    const auto result = QCoro::waitFor(t.finalize());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->chunks.isEmpty());
    EXPECT_EQ(result->processedUpToSample, 0);
    EXPECT_EQ(result->totalSamplesBuffered, qint64(audio.size()));
    EXPECT_EQ(t.remainingPCM(), audio) << "the partial last window is kept too";
    EXPECT_FALSE(QCoro::waitFor(t.finalize())) << "a second finalize has nothing";
}

// One case for each reason to cut: a long silence, a short pause once the chunk is long enough,
// and the upper limit.
TEST(BackgroundChunkTranscriberTest, CutTiers)
{
    struct Case {
        const char *name;
        std::vector<float> audio;
        double expectedSeconds;
    };
    // The first cut lands in the silence after the 7 s of voice. 17.2 s ends in the loud part of
    // its half second, so that pause starts right there and the cut comes 0.2 s into it. Unbroken
    // speech has gaps of 100 ms, too short to cut at, and runs on to 20 s.
    const Case cases[] = {
        {"long silence after 6 s", concat({speech(7), silence(1.0)}), 7.7},
        {"short pause near the target", concat({speech(17.2), silence(0.3)}), 17.4},
        {"hard cap", speech(21), 20.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChunks chunks;
        BackgroundChunkTranscriber t(chunks.function(), env());
        t.start(DictationMode::dictate);
        feed(t, c.audio);
        ASSERT_EQ(chunks.pending.size(), 1u);
        // The tolerance is about 50 ms, finer than the 128 ms of a fed window, so a cut rounded to
        // whole windows could miss it.
        EXPECT_NEAR(double(chunks.pending[0].samples.size()) / 16000, c.expectedSeconds, 0.051);
    }
}

TEST(BackgroundChunkTranscriberTest, ChunksAndTailCoverTheRecording)
{
    ScriptedChunks chunks;
    BackgroundChunkTranscriber t(chunks.function(), env());
    t.start(DictationMode::dictate);
    const auto audio = concat({speech(8), silence(1), speech(9), silence(1), speech(4)});
    // The first 9 s hold the 8 s of voice and the silence after it, enough for one cut. It is
    // answered before the rest is fed, so the second chunk follows a finished one.
    feed(t, std::vector<float>(audio.begin(), audio.begin() + 9 * 16000));
    ASSERT_EQ(chunks.pending.size(), 1u);
    chunks.answer(0, QStringLiteral("first"));
    feed(t, std::vector<float>(audio.begin() + 9 * 16000, audio.end()));
    ASSERT_EQ(chunks.pending.size(), 2u);
    chunks.answer(1, QStringLiteral("second"));
    const auto result = QCoro::waitFor(t.finalize());
    ASSERT_TRUE(result);
    ASSERT_EQ(result->chunks.size(), 2);
    EXPECT_EQ(result->chunks[1], (std::pair<int, QString>{1, QStringLiteral("second")}));
    const auto tail = t.remainingPCM();
    ASSERT_TRUE(tail);
    // Processed samples and tail must add up to the 23 s fed, without gap or overlap; the
    // comparison below then shows that the tail is the true end of the recording.
    EXPECT_EQ(result->processedUpToSample + qint64(tail->size()), qint64(audio.size()));
    EXPECT_EQ(result->totalSamplesBuffered, qint64(audio.size()));
    EXPECT_TRUE(std::equal(tail->begin(), tail->end(), audio.end() - std::ptrdiff_t(tail->size())));
    EXPECT_FALSE(result->failureMessage);
}

// A failed decode returns its audio to the pending part, and the next cut is held back until
// enough new sound has arrived.
TEST(BackgroundChunkTranscriberTest, AFailedChunkRollsBackAndBacksOff)
{
    ScriptedChunks chunks;
    BackgroundChunkTranscriber t(chunks.function(), env());
    t.start(DictationMode::dictate);
    feed(t, concat({speech(7), silence(1.0)}));
    ASSERT_EQ(chunks.pending.size(), 1u);
    chunks.answer(0, std::nullopt);
    // Needs 4 s of new audio and at least 10 s pending before the next long-silence cut.
    feed(t, concat({speech(2.5), silence(1.0)}));
    EXPECT_EQ(chunks.pending.size(), 1u);
    feed(t, concat({speech(1.5), silence(1.0)}));
    ASSERT_EQ(chunks.pending.size(), 2u);
    // 14 s have been fed in all. A chunk of 13.8 s can only start at the very beginning; without
    // the rollback about 6.3 s would be left to send.
    EXPECT_NEAR(double(chunks.pending[1].samples.size()) / 16000, 13.8, 0.051) << "the failed audio goes out again";
}

TEST(BackgroundChunkTranscriberTest, CancellationKeepsCompletedChunksAndIgnoresLateResults)
{
    ScriptedChunks chunks;
    BackgroundChunkTranscriber t(chunks.function(), env());
    t.start(DictationMode::dictate);
    feed(t, concat({speech(7), silence(1.0)}));
    chunks.answer(0, QStringLiteral("kept"));
    feed(t, concat({speech(7), silence(1.0)}));
    ASSERT_EQ(chunks.pending.size(), 2u);
    // Cancelled with the second decode still open, so its answer arrives late and must not join
    // the chunks. finalize() still hands over the first one, along with a message.
    t.cancel();
    chunks.answer(1, QStringLiteral("late"));
    const auto result = QCoro::waitFor(t.finalize());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->chunks.size(), 1);
    EXPECT_EQ(result->failureMessage, QStringLiteral("后台识别已取消，录音已保留"));

    // A chunk still in flight at the stop is given up after the wait, and its audio stays in the tail.
    ScriptedChunks slow;
    BackgroundChunkTranscriber u(slow.function(), env());
    // Shortens the wait, as this decode is left unanswered and finalize() has to run into its
    // limit.
    u.setFinalizeWaitMilliseconds(100);
    u.start(DictationMode::dictate);
    feed(u, concat({speech(7), silence(1.0)}));
    const auto timedOut = QCoro::waitFor(u.finalize());
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->failureMessage, QStringLiteral("后台识别超时，录音已保留，请稍后重试"));
    EXPECT_EQ(timedOut->processedUpToSample, 0);
    // No chunk was completed, so the tail is the full 7 + 1 s, or 128000 samples.
    EXPECT_EQ(qint64(u.remainingPCM()->size()), 8 * 16000);
}

// The two feeds straddle a limit of 60 s: 59.9 stays below it and 0.2 more exceeds it. What
// happens then depends on whether a capacity callback is set.
TEST(BackgroundChunkTranscriberTest, CapacityOverflow)
{
    ScriptedChunks chunks;
    BackgroundChunkTranscriber t(chunks.function(), env());
    int calls = 0;
    t.onCapacityExceeded = [&] { ++calls; };
    t.start(DictationMode::dictate);
    feed(t, silence(59.9));
    feed(t, silence(0.2));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(t.state(), BackgroundChunkTranscriber::State::cancelled);
    const auto result = QCoro::waitFor(t.finalize());
    EXPECT_EQ(result->failureMessage, QStringLiteral("后台识别缓存已满，录音已保留，请稍后重试"));

    // Without a callback the same overflow ends in abandoned, not cancelled, and finalize() has no
    // result, so there is no message to show either.
    BackgroundChunkTranscriber quiet(chunks.function(), env());
    quiet.start(DictationMode::dictate);
    feed(quiet, silence(60.1));
    EXPECT_EQ(quiet.state(), BackgroundChunkTranscriber::State::abandoned);
    EXPECT_FALSE(QCoro::waitFor(quiet.finalize()));
}
