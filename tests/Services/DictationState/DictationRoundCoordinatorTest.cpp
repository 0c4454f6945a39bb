/*
 * Follows dictation rounds through the coordinator from reservation to their end, with a fake
 * executor and a fake durability check in place of the real work. A round is reserved, then
 * committed, which waits for the durability check, and then stands in line until the worker runs
 * it; cancel has a different outcome at each of these stages. Commits and the worker advance
 * through the event loop, so the tests pump events with waitUntil or drainEvents before they look
 * at results. The callbacks write to one shared log, which shows their order.
 */
#include <gtest/gtest.h>

#include "CoroTestSupport.h"
#include "RoundFakes.h"
#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationRoundCoordinator.h"
#include "tests/Support/TestSupport.h"

using namespace brintovale;
using C = DictationRoundCoordinator;
using Kind = C::CommitOutcome::Kind;

namespace {

// The executor and durability fakes are declared before the coordinator because members are
// initialised in declaration order and its constructor takes both. The callbacks capture this, so
// a fixture must stay where it was built: in a copy they would still write to the old object's
// log.
struct Fixture {
    std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
    std::shared_ptr<FakeDurability> durability = std::make_shared<FakeDurability>();
    C coordinator{20, executor, durability};
    std::vector<QString> log;
    std::vector<quint64> abandoned;

    Fixture()
    {
        coordinator.onRoundAbandoned = [this](C::RoundToken t) {
            abandoned.push_back(t.rawValue);
            log.push_back(QStringLiteral("abandoned %1").arg(t.rawValue));
        };
        coordinator.onRoundUnprojectedTerminal = [this](C::RoundToken t, const DictationResult &) {
            log.push_back(QStringLiteral("unprojected %1").arg(t.rawValue));
        };
        // The one callback here that returns a task. It never suspends, so its log entry is
        // written before whoever awaits it goes on.
        coordinator.onRoundTerminal = [this](C::RoundToken t, DictationResult) -> QCoro::Task<> {
            log.push_back(QStringLiteral("terminal %1").arg(t.rawValue));
            co_return;
        };
        coordinator.onRoundFinished = [this](C::RoundToken t, const DictationResult &) {
            log.push_back(QStringLiteral("finished %1").arg(t.rawValue));
        };
    }

    // The selection doesn't depend on the mode, so a dictate round can already carry what a later
    // upgrade to askAnything needs.
    static DictationCaptureIntent intent(DictationMode mode = DictationMode::dictate, bool selection = false)
    {
        DictationCaptureIntent i;
        i.mode = mode;
        if (selection)
            i.askSelection = DictationCapturedAskContext{QStringLiteral("选中的文字"), QStringLiteral("Editor")};
        return i;
    }
    // Each call makes a new source event ID, so two artifacts with the same number share a path
    // but not an event. Keep the artifact in a variable when its ID is to be compared later.
    static RecordingArtifact artifact(quint64 n)
    {
        RecordingArtifact a;
        a.url = QStringLiteral("/archive/%1/rec.wav").arg(n);
        a.sourceEventID = QUuid::createUuid();
        return a;
    }
    // Pumps events until the commit has an outcome, so it can't be used while the durability check
    // is held. If the wait fails, the failure is recorded and a default outcome is returned,
    // rather than reading an empty optional.
    C::CommitOutcome commitNow(C::RoundToken t)
    {
        auto out = test::start(coordinator.commit(t, artifact(t.rawValue), DictationRequest::Origin::finished(), {}));
        EXPECT_TRUE(test::waitUntil([&] { return out->has_value(); }));
        return out->value_or(C::CommitOutcome{});
    }
};

} // namespace

TEST(DictationRoundCoordinator, ReservationsAndModeUpgrades)
{
    Fixture f;
    const auto t = f.coordinator.reserve(Fixture::intent());
    ASSERT_TRUE(t);
    EXPECT_FALSE(f.coordinator.reserve(Fixture::intent())); // another round is reserved

    EXPECT_EQ(f.coordinator.upgradeCaptureMode(*t, DictationMode::translate), C::ModeUpgradeOutcome::upgraded);
    // Refused because this intent was captured without a selection. The round stays reserved, as
    // the commit that follows shows.
    EXPECT_EQ(f.coordinator.upgradeCaptureMode(*t, DictationMode::askAnything),
              C::ModeUpgradeOutcome::askSelectionMissing);
    EXPECT_EQ(f.commitNow(*t).kind, Kind::queued);
    EXPECT_EQ(f.coordinator.upgradeCaptureMode(*t, DictationMode::dictate), C::ModeUpgradeOutcome::notReserved);
    ASSERT_TRUE(test::waitUntil([&] { return !f.coordinator.hasRounds(); }));
    // A finished round is forgotten, so its token no longer finds anything.
    EXPECT_EQ(f.coordinator.round(*t), std::nullopt);

    // Twenty rounds held (one running, the rest waiting or reserved) refuse the next.
    f.executor->hold(2);
    // The first round took token 1, so the hold on 2 stops the first round of this loop. While it
    // runs none of the others can finish and free a place.
    for (quint64 i = 0; i < 20; ++i) {
        const auto r = f.coordinator.reserve(Fixture::intent());
        ASSERT_TRUE(r) << i;
        // Rounds 0 to 18 are committed, each before the next reserve because only one reservation
        // may be open at a time. The twentieth stays reserved and still counts towards the limit.
        if (i < 19) {
            EXPECT_EQ(f.commitNow(*r).kind, Kind::queued);
        }
    }
    EXPECT_FALSE(f.coordinator.reserve(Fixture::intent()));
}

TEST(DictationRoundCoordinator, AskRoundCarriesItsSelectionAndSourceEventAsRequest)
{
    Fixture f;
    // Keeps the round running, since it could no longer be looked up by its token once finished.
    f.executor->hold(1);
    const auto t = f.coordinator.reserve(Fixture::intent(DictationMode::dictate, true));
    ASSERT_EQ(f.coordinator.upgradeCaptureMode(*t, DictationMode::askAnything), C::ModeUpgradeOutcome::upgraded);
    const auto art = Fixture::artifact(1);
    auto out = test::start(f.coordinator.commit(*t, art, DictationRequest::Origin::finished(), QStringLiteral("English")));
    ASSERT_TRUE(test::waitUntil([&] { return out->has_value(); }));
    const auto round = f.coordinator.round(*t);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->mode, DictationMode::askAnything);
    ASSERT_TRUE(round->askContext);
    // The request takes over the recording's event ID instead of getting one of its own, which
    // ties the question to its audio.
    EXPECT_EQ(round->askContext->requestID, art.sourceEventID);
    EXPECT_EQ(round->askContext->selectedText, QStringLiteral("选中的文字"));
    EXPECT_EQ(round->targetLanguageOverride, QStringLiteral("English"));
}

TEST(DictationRoundCoordinator, UndurableRecordingIsAbandonedAndFreesTheReservation)
{
    Fixture f;
    const auto t = f.coordinator.reserve(Fixture::intent());
    // Has to be set before the commit, because the check runs as part of it.
    f.durability->missing.insert(t->rawValue);
    EXPECT_EQ(f.commitNow(*t).kind, Kind::notDurable);
    EXPECT_EQ(f.abandoned, std::vector<quint64>{t->rawValue});
    EXPECT_FALSE(f.coordinator.hasRounds());
    EXPECT_FALSE(f.coordinator.round(*t));
    EXPECT_TRUE(f.coordinator.reserve(Fixture::intent()));
    EXPECT_TRUE(f.executor->started.empty());
}

TEST(DictationRoundCoordinator, CancelDuringTheDurabilityCheck)
{
    Fixture f;
    const auto t = f.coordinator.reserve(Fixture::intent());
    *f.durability->held = true;
    // Started without waiting for its outcome, which can't arrive until held is set to false. The
    // wait for the first check then makes sure that the calls below meet a commit that is really
    // under way.
    auto first = test::start(f.coordinator.commit(*t, Fixture::artifact(1), DictationRequest::Origin::finished(), {}));
    ASSERT_TRUE(test::waitUntil([&] { return f.durability->checks == 1; }));

    EXPECT_FALSE(f.coordinator.reserve(Fixture::intent())); // still reserved while checking
    auto second = test::start(f.coordinator.commit(*t, Fixture::artifact(1), DictationRequest::Origin::finished(), {}));
    auto cancelled = test::start(
        f.coordinator.commitCancelled(*t, Fixture::artifact(1), DictationRequest::Origin::finished(), {}));
    // Asserted without pumping events: both calls must be refused at once, not queued behind the
    // running check. The two refusals differ, alreadyCommitted for a second commit and
    // commitInProgress for a cancelled capture.
    ASSERT_TRUE(second->has_value() && cancelled->has_value());
    EXPECT_EQ((*second)->kind, Kind::alreadyCommitted);
    EXPECT_EQ((*cancelled)->kind, Kind::commitInProgress);

    // The round can't be dropped in the middle of its check, so the cancel is only noted here and
    // takes effect when the check returns, as the first commit's outcome shows.
    EXPECT_EQ(f.coordinator.cancel(*t), C::CancelOutcome::deferredUntilCommitted);
    *f.durability->held = false;
    ASSERT_TRUE(test::waitUntil([&] { return first->has_value(); }));
    EXPECT_EQ((*first)->kind, Kind::cancelledDuringCommit);
    EXPECT_EQ(f.abandoned.size(), 1u);
    EXPECT_FALSE(f.coordinator.hasRounds());
    // Gives a round that was queued by mistake the chance to start; without this the empty list
    // below would prove little.
    test::drainEvents();
    EXPECT_TRUE(f.executor->started.empty());
    EXPECT_TRUE(f.coordinator.reserve(Fixture::intent()));
}

TEST(DictationRoundCoordinator, CancelledCaptureIsConfirmedThenLetGo)
{
    Fixture f;
    for (bool durable : {true, false}) {
        const auto t = f.coordinator.reserve(Fixture::intent());
        if (!durable)
            f.durability->missing.insert(t->rawValue);
        auto out = test::start(
            f.coordinator.commitCancelled(*t, Fixture::artifact(1), DictationRequest::Origin::finished(), {}));
        ASSERT_TRUE(test::waitUntil([&] { return out->has_value(); }));
        EXPECT_EQ((*out)->kind, durable ? Kind::cancelled : Kind::notDurable);
        EXPECT_FALSE(f.coordinator.hasRounds());
    }
    // Both captures are reported as abandoned, the durable one as well as the missing one; only
    // the outcome tells them apart.
    EXPECT_EQ(f.abandoned.size(), 2u);
    // A token cancelled while reserved is gone for commit.
    const auto t = f.coordinator.reserve(Fixture::intent());
    EXPECT_EQ(f.coordinator.cancel(*t), C::CancelOutcome::cancelledReservation);
    EXPECT_EQ(f.commitNow(*t).kind, Kind::notFound);
    test::drainEvents();
    EXPECT_TRUE(f.executor->started.empty());
}

TEST(DictationRoundCoordinator, RoundsRunOneAtATimeInCommitOrder)
{
    Fixture f;
    f.executor->emitTerminal = false; // every round reaches the unprojected-terminal callback first
    auto hold1 = f.executor->hold(1);
    const auto r1 = f.coordinator.reserve(Fixture::intent());
    EXPECT_EQ(f.commitNow(*r1), (C::CommitOutcome{Kind::queued, 0}));
    // Round 1 must have left the line and be running before the others are committed, as the
    // positions below count only the rounds still waiting.
    ASSERT_TRUE(test::waitUntil([&] { return f.executor->started.size() == 1; }));

    std::vector<int> positions;
    for (int i = 0; i < 3; ++i) {
        const auto r = f.coordinator.reserve(Fixture::intent());
        positions.push_back(f.commitNow(*r).position);
    }
    // The position is the number of waiting rounds ahead, without the running one: round 2 gets 0,
    // round 3 gets 1 and round 4 gets 2.
    EXPECT_EQ(positions, (std::vector<int>{0, 1, 2}));
    // A queued round leaves the line on cancel.
    const auto extra = f.coordinator.reserve(Fixture::intent());
    // Gets token 5 and stands last, so its removal doesn't shift the others.
    f.commitNow(*extra);
    EXPECT_EQ(f.coordinator.cancel(*extra), C::CancelOutcome::removedFromLine);

    *hold1 = false;
    ASSERT_TRUE(test::waitUntil([&] { return f.executor->started.size() == 4 && !f.coordinator.hasRounds(); }));
    EXPECT_EQ(f.executor->started, (std::vector<quint64>{1, 2, 3, 4}));
    EXPECT_EQ(f.executor->maxRunning, 1);
    // The extra round was abandoned while round 1 ran; each round then ends in callback order.
    std::vector<QString> expected{QStringLiteral("abandoned 5")};
    // Thirteen entries in all: the abandoned one, then three for each of the four rounds. A
    // round's three entries stay together, so its callbacks are done before those of the next
    // begin.
    for (int r = 1; r <= 4; ++r)
        for (const char *step : {"unprojected", "terminal", "finished"})
            expected.push_back(QStringLiteral("%1 %2").arg(QLatin1String(step)).arg(r));
    EXPECT_EQ(f.log, expected);
}

TEST(DictationRoundCoordinator, WaitsWhileTheWorkerMayNotStart)
{
    Fixture f;
    bool allowed = false;
    f.coordinator.canStartWorker = [&] { return allowed; };
    const auto t = f.coordinator.reserve(Fixture::intent());
    f.commitNow(*t);
    test::drainEvents();
    EXPECT_TRUE(f.executor->started.empty());
    allowed = true;
    // Changing the captured bool signals nothing by itself; this call makes the coordinator ask
    // canStartWorker again.
    f.coordinator.startDrainIfNeeded();
    ASSERT_TRUE(test::waitUntil([&] { return !f.coordinator.hasRounds(); }));
    EXPECT_EQ(f.executor->started.size(), 1u);
}

TEST(DictationRoundCoordinator, CancellingTheRunningRoundAsksTheSessionToStopIt)
{
    Fixture f;
    auto hold = f.executor->hold(1);
    // Keyed by the token of the first reservation, and set before the commit so that it is in
    // place when the round is released.
    f.executor->results.emplace(1, DictationResult::cancelled());
    const auto t = f.coordinator.reserve(Fixture::intent());
    f.commitNow(*t);
    // Without this wait the cancel could find the round still in line and simply remove it.
    ASSERT_TRUE(test::waitUntil([&] { return f.coordinator.activeRound() == t; }));
    // Read while the round is still held, as it can't be looked up after it ends.
    const QUuid op = f.coordinator.round(*t)->operationID;

    EXPECT_EQ(f.coordinator.cancel(*t), C::CancelOutcome::cancellingActive);
    EXPECT_EQ(f.coordinator.cancel(*t), C::CancelOutcome::alreadyCancelling);
    // A single entry after two cancels: the repeated one isn't passed on to the executor.
    EXPECT_EQ(f.executor->cancelled, std::vector<QUuid>{op});
    *hold = false;
    ASSERT_TRUE(test::waitUntil([&] { return !f.coordinator.hasRounds(); }));
    EXPECT_EQ(f.log.back(), QStringLiteral("finished 1"));
    // A round cancelled while running still ends through the finished callback; it isn't reported
    // as abandoned, unlike one that is cancelled in the line.
    EXPECT_TRUE(f.abandoned.empty());
}
