/*
 * Exercises the two queues of live dictation: the PCM feed that takes captured audio, and the
 * scheduler that passes sentences to a refiner. Feed cases push events through yield(), then read
 * watermarks(), where the first failure stays, or wait in next() for what comes out. Scheduler
 * cases use a scripted refiner whose hold flag parks a call on a gate, so a test can act while a
 * task is in flight and release it later. Outcomes are then read back as records under the same id
 * the task was submitted with.
 */
#include "TwoStageFakes.h"

#include "Services/TwoStageDictation/Run/TwoStagePCMFeed.h"
#include "tests/Support/TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace brintovale {
namespace {

using namespace test;

TwoStageLimits roomyLimits()
{
    // The 4000 here is what the "too long" case below exceeds by one sample with block(4001).
    return TwoStageLimits{8, 4000, 16000 * 30, 16000 * 60, 16000 * 600};
}

std::vector<float> block(int n, float value = 0.1f) { return std::vector<float>(std::size_t(n), value); }

TEST(TwoStagePCMFeed, BlocksMustFollowEachOtherAndStayInRange)
{
    struct Case {
        const char *name;
        std::vector<float> third;
        qint64 thirdStart;
        bool fails;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Two blocks of 1600 samples go in first, so the only valid start for the third is 0 + 1600 +
    // 1600 = 3200. Starting at 3000 overlaps 200 samples, and 3300 leaves a gap of 100. Full scale
    // is inclusive: 1.0 and -1.0 pass, 1.0001 does not.
    const std::vector<Case> cases = {
        {"contiguous", block(100), 3200, false},
        {"overlap", block(100), 3000, true},
        {"gap", block(100), 3300, true},
        {"full scale", {1.0f, -1.0f}, 3200, false},
        {"over full scale", {1.0001f}, 3200, true},
        {"infinity", {inf}, 3200, true},
        {"nan", {std::nanf("")}, 3200, true},
        {"too long", block(4001), 3200, true},
    };
    for (const Case &c : cases) {
        TwoStagePCMFeed feed(roomyLimits());
        feed.yield(TwoStageCaptureEvent::pcm(0, block(1600)));
        feed.yield(TwoStageCaptureEvent::pcm(1600, block(1600)));
        feed.yield(TwoStageCaptureEvent::pcm(c.thirdStart, c.third));
        const auto marks = feed.watermarks();
        EXPECT_EQ(marks.failure.has_value(), c.fails) << c.name;
        if (c.fails) {
            EXPECT_EQ(*marks.failure, TwoStagePCMFeed::invalidBlock) << c.name;
        }
    }

    // An empty block at the right start is accepted and delivers nothing.
    TwoStagePCMFeed feed(roomyLimits());
    feed.yield(TwoStageCaptureEvent::pcm(0, {}));
    EXPECT_EQ(feed.queuedCount(), 0u);
    EXPECT_FALSE(feed.watermarks().failure);
}

TEST(TwoStagePCMFeed, QueueBoundAndEndedWatermarkRules)
{
    TwoStageLimits small = roomyLimits();
    small.queueBlocks = 2;
    TwoStagePCMFeed feed(small);
    int ends = 0;
    feed.setOnEnd([&] { ++ends; });
    feed.yield(TwoStageCaptureEvent::pcm(0, block(10)));
    feed.yield(TwoStageCaptureEvent::pcm(10, block(10)));
    // This block is contiguous and in range, so only the bound of two queued blocks can refuse it.
    // Nothing consumes the feed here, and the failure itself fires the end callback once.
    feed.yield(TwoStageCaptureEvent::pcm(20, block(10)));
    EXPECT_EQ(feed.watermarks().failure, TwoStagePCMFeed::invalidBlock);
    EXPECT_EQ(ends, 1);
    // The refused block did not advance the count, so 20 is the matching watermark. The queue then
    // holds two blocks plus the end, which is let in past the bound of two.
    feed.yield(TwoStageCaptureEvent::ended(20));
    EXPECT_EQ(feed.queuedCount(), 3u); // the end is still queued after the failure
    EXPECT_EQ(ends, 2);

    struct Case {
        const char *name;
        std::vector<TwoStageCaptureEvent> ends;
        std::optional<QString> failure;
    };
    // Each case follows 3200 accepted samples. In "first failure wins" the second end is both a
    // duplicate and carries a capture failure, yet the mismatch from 3000 against 3200 must
    // remain.
    const std::vector<Case> cases = {
        {"exact", {TwoStageCaptureEvent::ended(3200)}, std::nullopt},
        {"mismatch", {TwoStageCaptureEvent::ended(3000)}, TwoStagePCMFeed::endedMismatch},
        {"duplicate",
         {TwoStageCaptureEvent::ended(3200), TwoStageCaptureEvent::ended(3200)},
         TwoStagePCMFeed::duplicateEnded},
        {"first failure wins",
         {TwoStageCaptureEvent::ended(3000), TwoStageCaptureEvent::ended(3200, QStringLiteral("mic lost"))},
         TwoStagePCMFeed::endedMismatch},
        {"capture failure", {TwoStageCaptureEvent::ended(3200, QStringLiteral("mic lost"))}, QStringLiteral("mic lost")},
    };
    for (const Case &c : cases) {
        TwoStagePCMFeed f(roomyLimits());
        f.yield(TwoStageCaptureEvent::pcm(0, block(1600)));
        f.yield(TwoStageCaptureEvent::pcm(1600, block(1600)));
        for (const auto &e : c.ends)
            f.yield(e);
        EXPECT_EQ(f.watermarks().failure, c.failure) << c.name;
    }
}

TEST(TwoStagePCMFeed, AParkedConsumerGetsTheEndAndStopEndsIt)
{
    auto feed = std::make_shared<TwoStagePCMFeed>(roomyLimits());
    // The outer optional tells whether next() has returned at all; the inner one is empty when the
    // feed was stopped and has no more events.
    std::optional<std::optional<TwoStageCaptureEvent>> got;
    // The lambda captures nothing and takes the feed by value, because the coroutine frame
    // outlives the call: the parked frame then keeps its own reference to the feed. The result
    // goes out through a pointer, so got must outlive the wait.
    auto wait = [](std::shared_ptr<TwoStagePCMFeed> f, std::optional<std::optional<TwoStageCaptureEvent>> *out)
        -> QCoro::Task<> { *out = co_await f->next(); };
    wait(feed, &got);
    feed->yield(TwoStageCaptureEvent::ended(0));
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
    ASSERT_TRUE(*got && (*got)->asEnded());

    auto stopped = std::make_shared<TwoStagePCMFeed>(roomyLimits());
    got.reset();
    wait(stopped, &got);
    stopped->stop();
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
    EXPECT_FALSE(*got);
    stopped->yield(TwoStageCaptureEvent::pcm(0, block(10)));
    EXPECT_EQ(stopped->watermarks().received, 0); // pcm after stop changes nothing
}

SentenceRefinementTask taskOf(const QUuid &session, int sequence, QString draft = QStringLiteral("hello"))
{
    SentenceRefinementTask t;
    // The record() lookups below repeat this triple, including the final 1.
    t.id = {session, sequence, 1};
    t.draft = std::move(draft);
    return t;
}

TEST(SentenceRefinementScheduler, RefinesInOrderAndCancelsOnlyItsSession)
{
    auto refiner = std::make_shared<ScriptedRefiner>();
    auto scheduler = std::make_shared<SentenceRefinementScheduler>(refiner, 4);
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    scheduler->beginSession(a);
    ASSERT_TRUE(scheduler->submit(taskOf(a, 0), nullptr));
    await(scheduler->waitUntilIdle());
    EXPECT_EQ(scheduler->record({a, 0, 1})->state, SentenceRefinementRecord::State{SentenceRefinementRecord::Candidate{QStringLiteral("HELLO")}});

    refiner->hold = true;
    scheduler->beginSession(b);
    EXPECT_FALSE(scheduler->submit(taskOf(a, 1), nullptr)); // not the current session
    ASSERT_TRUE(scheduler->submit(taskOf(b, 0), nullptr));
    ASSERT_TRUE(scheduler->submit(taskOf(b, 1), nullptr));
    // Cancelling before the refiner is entered would test only queued tasks. One gate means b's
    // first task is in flight while its second still waits.
    ASSERT_TRUE(waitUntil([&] { return refiner->gates.size() == 1; }));
    bool idle = false;
    auto waitIdle = [](std::shared_ptr<SentenceRefinementScheduler> s, bool *flag) -> QCoro::Task<> {
        co_await s->waitUntilIdle();
        *flag = true;
    };
    waitIdle(scheduler, &idle);
    // Both tasks of b are marked cancelled at once, but the scheduler stays busy until the held
    // refiner call returns.
    scheduler->cancelSession();
    drainEvents();
    EXPECT_FALSE(idle); // a task is still active until its worker returns
    using R = SentenceRefinementRecord;
    EXPECT_TRUE(scheduler->record({b, 0, 1})->is<R::Cancelled>());
    EXPECT_TRUE(scheduler->record({b, 1, 1})->is<R::Cancelled>());
    EXPECT_EQ(scheduler->record({b, 1, 1})->delivery, R::Delivery::revoked);
    EXPECT_EQ(scheduler->record({a, 0, 1})->delivery, R::Delivery::eligible); // another session's record
    refiner->release();
    ASSERT_TRUE(waitUntil([&] { return idle; }));
    EXPECT_TRUE(scheduler->record({b, 0, 1})->is<R::Cancelled>()); // the late outcome is dropped
    EXPECT_FALSE(scheduler->record({b, 9, 1}));
    // One call for a's first task and one for b's first. The refused submission and the cancelled
    // waiting task never reached the refiner.
    EXPECT_EQ(refiner->calls, 2);
}

TEST(SentenceRefinementScheduler, AFullQueueFailsTheSentenceAndCancelWithoutSessionStillWakes)
{
    auto refiner = std::make_shared<ScriptedRefiner>();
    refiner->hold = true;
    auto scheduler = std::make_shared<SentenceRefinementScheduler>(refiner, 1);
    const QUuid s = QUuid::createUuid();
    scheduler->beginSession(s);
    scheduler->submit(taskOf(s, 0), nullptr); // taken by the worker
    // Without this wait the first task might still occupy the single queue place, and the second
    // submission would be the one without room.
    ASSERT_TRUE(waitUntil([&] { return refiner->gates.size() == 1; }));
    scheduler->submit(taskOf(s, 1), nullptr); // waits
    scheduler->submit(taskOf(s, 2), nullptr); // no room
    EXPECT_EQ(scheduler->record({s, 2, 1})->state,
              SentenceRefinementRecord::State{SentenceRefinementRecord::Failed{SentenceRefinementScheduler::queueFullMessage}});
    refiner->release();
    refiner->hold = false;
    await(scheduler->waitUntilIdle());

    auto idle = std::make_shared<SentenceRefinementScheduler>(refiner, 1);
    idle->cancelSession(); // no session: no record changes, still idle
    EXPECT_TRUE(idle->isIdle());
}

} // namespace
} // namespace brintovale
