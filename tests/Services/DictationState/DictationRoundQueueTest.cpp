/*
 * Drives a capacity-limited queue of dictation rounds through its whole life: a round is reserved,
 * committed to the waiting line, activated and finished, and it can be cancelled along the way.
 * The helpers bring a round to the reserved or the queued state, and the tests then check result
 * kinds, positions and order. The tests play the part of the caller, so a round stays active until
 * they call finish for it.
 */
#include <gtest/gtest.h>

#include "Services/DictationState/DictationRoundQueue.h"

using namespace brintovale;
using Q = DictationRoundQueue;

namespace {
// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refused
// reservation is reported, and the token of the refusal is still handed back.
Q::RoundToken reserveOk(Q &q)
{
    const auto a = q.reserve();
    EXPECT_EQ(a.kind, Q::Admission::Kind::reserved);
    return a.token;
}
Q::RoundToken reserveAndCommit(Q &q)
{
    const auto t = reserveOk(q);
    EXPECT_EQ(q.commit(t).kind, Q::CommitResult::Kind::queued);
    return t;
}
} // namespace

TEST(DictationRoundQueue, TokensCountFromOneAndAreNeverReused)
{
    Q q(20);
    const auto first = reserveOk(q);
    EXPECT_EQ(first.rawValue, 1u);
    EXPECT_EQ(first.description(), QStringLiteral("round#1"));
    EXPECT_EQ(q.requestCancel(first).kind, Q::CancelResult::Kind::removedReserved);
    // Being admitted here also proves that the cancel released the reservation, since an open one
    // would be answered with alreadyReserved.
    EXPECT_EQ(reserveOk(q).rawValue, 2u);
    // A cancelled reservation cannot be committed.
    EXPECT_EQ(q.commit(first).kind, Q::CommitResult::Kind::notFound);
}

TEST(DictationRoundQueue, CapacityOfTwentyCountsRecordingWaitingAndRunningRounds)
{
    Q q(20);
    const auto running = reserveAndCommit(q);
    ASSERT_EQ(q.activateNext(), running);
    // One running, 18 waiting and the reservation below make 20.
    for (int i = 0; i < 18; ++i)
        reserveAndCommit(q);
    const auto reserved = reserveOk(q);
    EXPECT_EQ(q.count(), 20);

    // While a round is reserved the refusal names it, even though the queue is full.
    const auto again = q.reserve();
    EXPECT_EQ(again.kind, Q::Admission::Kind::alreadyReserved);
    EXPECT_EQ(again.token, reserved);

    // The position counts the waiting rounds ahead and leaves out the running one, hence 18 and
    // not 19.
    EXPECT_EQ(q.commit(reserved).position, 18);
    // With no reservation open, the refusal changes to full and carries an empty token.
    EXPECT_EQ(q.reserve(), (Q::Admission{Q::Admission::Kind::full, {}, 20, 20}));

    const auto fin = q.finish(running, Q::Completion::completed);
    EXPECT_EQ(fin.kind, Q::FinishResult::Kind::finished);
    EXPECT_FALSE(fin.wasCancelling);
    EXPECT_EQ(q.reserve().kind, Q::Admission::Kind::reserved);
}

TEST(DictationRoundQueue, DrainsInCommitOrderOneAtATime)
{
    Q q(5);
    const auto a = reserveAndCommit(q);
    const auto b = reserveOk(q);
    EXPECT_EQ(q.commit(b).position, 1);
    EXPECT_EQ(q.commit(b).kind, Q::CommitResult::Kind::notReserved);
    const auto c = reserveOk(q);
    EXPECT_EQ(q.commit(c).position, 2);
    const auto d = reserveAndCommit(q);

    // Cancelling a middle waiter keeps the others in order.
    EXPECT_EQ(q.requestCancel(c).kind, Q::CancelResult::Kind::removedQueued);
    EXPECT_EQ(q.queuedOrder(), (std::vector<Q::RoundToken>{a, b, d}));

    std::vector<Q::RoundToken> ran;
    // The loop ends on the empty optional of a drained queue. Without the finish call it would
    // stop after the first round.
    while (auto t = q.activateNext()) {
        EXPECT_FALSE(q.activateNext()); // never two at once
        ran.push_back(*t);
        EXPECT_EQ(q.finish(*t, Q::Completion::completed).kind, Q::FinishResult::Kind::finished);
    }
    EXPECT_EQ(ran, (std::vector<Q::RoundToken>{a, b, d}));
    EXPECT_EQ(q.count(), 0);
}

TEST(DictationRoundQueue, FirstCommitWhileOneRunsHasPositionZero)
{
    Q q(5);
    const auto a = reserveAndCommit(q);
    q.activateNext();
    const auto b = reserveOk(q);
    EXPECT_EQ(q.commit(b).position, 0);
    (void)a;
}

TEST(DictationRoundQueue, CancellingTheRunningRoundWaitsForItsFinish)
{
    Q q(5);
    const auto a = reserveAndCommit(q);
    const auto b = reserveAndCommit(q);
    ASSERT_EQ(q.activateNext(), a);
    EXPECT_EQ(q.requestCancel(a).kind, Q::CancelResult::Kind::cancellingActive);
    EXPECT_EQ(q.requestCancel(a).kind, Q::CancelResult::Kind::alreadyCancelling);
    EXPECT_EQ(q.phase(a), Q::Phase::cancelling);
    EXPECT_FALSE(q.activateNext()); // the next round never starts before the cancelled one ends

    // Finishing a round that still waits is refused, reports its phase and leaves it in line.
    const auto notActive = q.finish(b, Q::Completion::failed);
    EXPECT_EQ(notActive.kind, Q::FinishResult::Kind::notActive);
    EXPECT_EQ(notActive.phase, Q::Phase::queued);
    EXPECT_EQ(q.queuedOrder(), std::vector<Q::RoundToken>{b});

    const auto fin = q.finish(a, Q::Completion::cancelled);
    EXPECT_EQ(fin.kind, Q::FinishResult::Kind::finished);
    EXPECT_TRUE(fin.wasCancelling);
    EXPECT_EQ(fin.completion, Q::Completion::cancelled);
    EXPECT_EQ(q.finish(a, Q::Completion::cancelled).kind, Q::FinishResult::Kind::notFound);
    EXPECT_EQ(q.activateNext(), b);
}
