/*
 * Checks that recordings and audio cleanup cannot use the audio storage at the same time, and that
 * cleanup passes come due when they should. The gate tests hold a cleanup lease from the shared
 * storage object to make a start request wait, then end that wait by releasing the lease, running
 * out of time, cancelling or failing the sleep. Time is simulated: the gate gets its clock and its
 * sleep as callbacks, so waits of seconds finish without real delay. The schedule test passes
 * explicit instants instead.
 */
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/RecordingStartGate.h"
#include "Services/History/AudioRetentionSchedule.h"
#include <QTimeZone>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace std::chrono_literals;
using Kind = RecordingStartGate::Admission::Kind;

TEST(AudioStorageAccess, ReadersAndCleanerExcludeEachOther)
{
    AudioStorageAccess access;
    EXPECT_TRUE(access.isIdle());
    auto r1 = access.beginWork();
    auto r2 = access.beginWork();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(access.beginCleanup());
    r1->release();
    r1->release(); // only the first release counts
    // Still refused because r2 is out. If the second r1 release had counted, two releases would
    // have cancelled two leases and the cleaner would get in here.
    EXPECT_FALSE(access.beginCleanup());
    r2.reset(); // dropping an unreleased lease gives it back
    EXPECT_TRUE(access.isIdle());
    auto cleaner = access.beginCleanup();
    ASSERT_TRUE(cleaner);
    EXPECT_TRUE(access.isCleaning());
    EXPECT_FALSE(access.beginWork());
    EXPECT_FALSE(access.beginCleanup());
    cleaner->release();
    EXPECT_FALSE(access.isCleaning());
    EXPECT_TRUE(access.beginWork());
}

namespace {
// Simulated time that moves only when the gate sleeps. The hook lets a test change state in the
// middle of a wait.
struct FakeClock {
    std::chrono::nanoseconds t{0};
    int sleeps = 0;
    std::function<void()> duringSleep;
};

// The callbacks capture the clock by reference, so it must outlive the gate; the tests declare it
// first for that reason.
RecordingStartGate makeGate(AudioStorageAccess &access, FakeClock &clock)
{
    return RecordingStartGate(
        access, [&clock] { return clock.t; },
        [&clock](QUuid, std::chrono::nanoseconds d) -> QCoro::Task<bool> {
            clock.t += d;
            ++clock.sleeps;
            // The hook runs after the counter goes up, so it sees 1 during the first sleep.
            // Calling an empty std::function would throw, hence the check.
            if (clock.duringSleep) clock.duringSleep();
            co_return true;
        });
}
} // namespace

TEST(RecordingStartGate, RequestsOpenOnceAndCompleteByIdentifier)
{
    AudioStorageAccess access;
    FakeClock clock;
    auto gate = makeGate(access, clock);
    const auto a = gate.begin();
    ASSERT_TRUE(a);
    EXPECT_FALSE(gate.begin());
    EXPECT_FALSE(gate.complete(QUuid::createUuid()));
    EXPECT_TRUE(gate.isCurrent(*a));
    EXPECT_TRUE(gate.complete(*a));
    EXPECT_FALSE(gate.isPending());
    const auto b = gate.begin();
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);
}

TEST(RecordingStartGate, AdmitsAtOnceWithoutClean)
{
    AudioStorageAccess access;
    FakeClock clock;
    auto gate = makeGate(access, clock);
    const QUuid id = *gate.begin();
    int waiting = 0;
    auto admission = QCoro::waitFor(gate.acquire(id, 5s, [&] { ++waiting; }));
    EXPECT_EQ(admission.kind, Kind::admitted);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_TRUE(gate.isPending()); // the caller completes it
    // The lease is separate from the pending request and keeps the storage busy until it is
    // released.
    EXPECT_FALSE(access.isIdle());
    admission.lease->release();
    EXPECT_TRUE(access.isIdle());
}

TEST(RecordingStartGate, TimesOutWhileCleaningAndReportsWaitingOnce)
{
    AudioStorageAccess access;
    // Kept in a local for the whole test, because dropping the lease would end the cleanup and let
    // the request in.
    auto cleaner = access.beginCleanup();
    FakeClock clock;
    auto gate = makeGate(access, clock);
    const QUuid id = *gate.begin();
    int waiting = 0;
    auto admission = QCoro::waitFor(gate.acquire(id, 5s, [&] { ++waiting; }));
    EXPECT_EQ(admission.kind, Kind::timedOut);
    EXPECT_EQ(waiting, 1);
    // Matches steps of 40 ms: 125 * 40 ms = 5 s. A different polling step changes this count.
    EXPECT_EQ(clock.sleeps, 125);
    EXPECT_FALSE(gate.isPending());

    const QUuid id2 = *gate.begin();
    clock.sleeps = 0;
    // A zero timeout still tries and reports waiting, but never sleeps. The waiting counter is not
    // reset, so it reaches 2.
    admission = QCoro::waitFor(gate.acquire(id2, 0s, [&] { ++waiting; }));
    EXPECT_EQ(admission.kind, Kind::timedOut);
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_EQ(waiting, 2);
}

TEST(RecordingStartGate, CleanEndingDuringTheWaitAdmits)
{
    AudioStorageAccess access;
    auto cleaner = access.beginCleanup();
    FakeClock clock;
    clock.duringSleep = [&] {
        // Releasing in the third sleep means the next attempt succeeds, so the count stays at 3.
        if (clock.sleeps == 3) cleaner->release();
    };
    auto gate = makeGate(access, clock);
    const QUuid id = *gate.begin();
    auto admission = QCoro::waitFor(gate.acquire(id, 5s, {}));
    EXPECT_EQ(admission.kind, Kind::admitted);
    EXPECT_EQ(clock.sleeps, 3);
}

TEST(RecordingStartGate, CancelDuringTheWaitLeavesANewRequestAlone)
{
    AudioStorageAccess access;
    auto cleaner = access.beginCleanup();
    FakeClock clock;
    // The hook needs the gate before it exists, so it goes through a pointer that must be set
    // before acquire runs.
    RecordingStartGate *gatePtr = nullptr;
    std::optional<QUuid> second;
    clock.duringSleep = [&] {
        if (clock.sleeps == 2) {
            gatePtr->cancel();
            // A new request can open only because cancel has just closed the first. The first
            // acquire then resumes with an outdated identifier and must not close this one.
            second = gatePtr->begin();
        }
    };
    auto gate = makeGate(access, clock);
    gatePtr = &gate;
    const QUuid id = *gate.begin();
    auto admission = QCoro::waitFor(gate.acquire(id, 5s, {}));
    EXPECT_EQ(admission.kind, Kind::cancelled);
    ASSERT_TRUE(second);
    EXPECT_TRUE(gate.isCurrent(*second));
}

TEST(RecordingStartGate, FailedSleepOrCancelledTaskCancels)
{
    AudioStorageAccess access;
    auto cleaner = access.beginCleanup();
    // This clock stands still, so the 5 s limit can never be reached and only the failed sleep can
    // end the first wait.
    RecordingStartGate gate(access, [] { return std::chrono::nanoseconds(0); },
                            [](QUuid, std::chrono::nanoseconds) -> QCoro::Task<bool> { co_return false; });
    QUuid id = *gate.begin();
    EXPECT_EQ(QCoro::waitFor(gate.acquire(id, 5s, {})).kind, Kind::cancelled);
    EXPECT_FALSE(gate.isPending());

    CancellationSource source;
    source.cancel();
    id = *gate.begin();
    EXPECT_EQ(QCoro::waitFor(gate.acquire(id, 5s, {}, source.token())).kind, Kind::cancelled);
    EXPECT_FALSE(gate.isPending());
}

TEST(AudioRetentionSchedule, DueTimesFollowThePeriodAndThePassOutcome)
{
    using P = AudioRetentionPeriod;
    AudioRetentionSchedule schedule;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'800'000'000, QTimeZone::utc());

    EXPECT_FALSE(schedule.isDue(P::forever, t0)); // never due, even from the distant past
    EXPECT_EQ(schedule.period, P::forever);
    EXPECT_TRUE(schedule.isDue(P::sevenDays, t0)); // switching away from forever is due at once

    schedule.recordPass(true, t0);
    EXPECT_FALSE(schedule.isDue(P::sevenDays, t0.addSecs(21599)));
    // The due time itself counts as due: 21600 s is 6 hours after a successful pass, whatever the
    // retention period is.
    EXPECT_TRUE(schedule.isDue(P::sevenDays, t0.addSecs(21600)));

    schedule.recordPass(true, t0);
    EXPECT_TRUE(schedule.isDue(P::twoDays, t0.addSecs(1))); // a changed period does not wait for the old due time

    schedule.recordPass(false, t0); // could not run, or left failures: retry in a minute
    // The isDue call above already made twoDays the remembered period, since recordPass takes
    // none. Without it, the changed period would be due at once and hide the one-minute retry.
    EXPECT_FALSE(schedule.isDue(P::twoDays, t0.addSecs(59)));
    EXPECT_TRUE(schedule.isDue(P::twoDays, t0.addSecs(60)));
}
