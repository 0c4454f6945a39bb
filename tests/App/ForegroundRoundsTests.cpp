// The shell's foreground-work rules against a fake host: who owns the HUD's
// cancel through a capture's lifecycle, which capture failures reach the HUD,
// continuous rounds behind a running dictation, admission and busy predicates.
#include "App/ForegroundRounds.h"
#include "Services/Delivery/AXSelectionReader.h"
#include "Services/Delivery/PendingAskContext.h"
#include "Services/DictationState/DictationRoundCoordinator.h"
#include "tests/Services/DictationState/RoundFakes.h"
#include "tests/Support/TestSupport.h"

#include <QCoroTask>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Answers each question of the rules from a plain field and logs most commands as text, in call
// order. The fields are independent of each other: a test that wants a live capture has to set
// both activeCapture and generation itself.
class FakeHost : public ForegroundWorkHost {
public:
    // Recorder, session, forwarder and file-job state the rules read.
    bool startRequested = false, recording = false, transcribing = false, captureSession = false,
         handoffPending = false, activeCapture = false, activeCaptureIO = false, continuousCapture = false,
         sessionActive = false, activeInputPath = false, preparedClaim = false, runnerActive = false;
    std::optional<quint64> generation;
    // Present by default so that Ask Anything captures are admitted. A test resets it to provoke
    // the refusal.
    std::optional<DictationCapturedAskContext> askContext = DictationCapturedAskContext{};

    // What the rules did.
    std::vector<QString> calls;
    // Kept apart from calls, so a test can tell a failure shown to the user from mere bookkeeping
    // about the same capture.
    std::vector<QString> failuresShown;
    std::vector<QString> projected; // "event:sourceEventID-short"
    // Empty until the rules set the flag, so comparing it with false also proves that a call was
    // made.
    std::optional<bool> transcribingSet;
    // Holds the latest bound action. An empty function means that the HUD's cancel is unbound.
    std::function<void()> boundCancel;
    int binds = 0;
    // What the fake reports as the place of a preserved recording. No file is touched.
    std::optional<QString> preservedURL = QStringLiteral("/recovery/busy.wav");

    bool recorderStartRequested() const override { return startRequested; }
    bool recorderIsRecording() const override { return recording; }
    bool recorderIsTranscribing() const override { return transcribing; }
    bool recorderHasCaptureSession() const override { return captureSession; }
    bool recorderCaptureHandoffPending() const override { return handoffPending; }
    bool recorderHasActiveCapture() const override { return activeCapture; }
    bool recorderHasActiveCaptureIO() const override { return activeCaptureIO; }
    bool recorderIsContinuousCapture() const override { return continuousCapture; }
    std::optional<quint64> recorderActiveCaptureGeneration() const override { return generation; }
    // Records the value without feeding it back: recorderIsTranscribing keeps answering from its
    // own field.
    void setRecorderTranscribing(bool v) override { transcribingSet = v; }
    void cancelRecording() override { calls.push_back(QStringLiteral("cancelRecording")); }
    void cancelPendingStart(const QUuid &id) override { calls.push_back(QStringLiteral("cancelPending ") + id.toString()); }
    void cancelContinuousCapture(quint64 g) override { calls.push_back(QStringLiteral("cancelContinuous %1").arg(g)); }
    bool sessionIsActive() const override { return sessionActive; }
    void cancelSessionOperation(const QUuid &id) override { calls.push_back(QStringLiteral("cancelOp ") + id.toString()); }
    bool handoffHoldsActiveInputPath() const override { return activeInputPath; }
    bool hasPreparedClaim() const override { return preparedClaim; }
    void releaseHandoff(const QString &url) override { calls.push_back(QStringLiteral("release ") + url); }
    bool fileJobRunnerActive() const override { return runnerActive; }
    // Logs the kind of event with the recording's path, such as "terminal:/a.wav". Recovery is
    // tested before terminal, and whatever is neither becomes "other".
    void projectRoundEvent(const DictationEvent &event, const ContinuousRoundContext &context) override
    {
        const QString kind = event.as<DictationEvent::Recovery>() ? QStringLiteral("recovery")
            : event.isTerminal()                                  ? QStringLiteral("terminal")
                                                                  : QStringLiteral("other");
        projected.push_back(kind + QLatin1Char(':') + context.artifact.url);
    }
    void ownerQueued(const QUuid &) override { calls.push_back(QStringLiteral("queued")); }
    void ownerDequeued(const QUuid &) override { calls.push_back(QStringLiteral("dequeued")); }
    void capturePending(const QUuid &) override {}
    void capturePendingEnded(const QUuid &) override {}
    void captureStarted(quint64) override {}
    void captureEnded(quint64 g) override { calls.push_back(QStringLiteral("captureEnded %1").arg(g)); }
    bool captureAbandoned(quint64, const QUuid &) override { return true; }
    std::optional<QString> preserveBusyArtifact(const RecordingArtifact &, DictationMode) override { return preservedURL; }
    void projectBusyPreservedRecovery(const QString &url, const QString &label, const QUuid &) override
    {
        calls.push_back(QStringLiteral("recoveryRow ") + url + QLatin1Char(' ') + label);
    }
    void recorderDeviceProcessingFinished(const QString &, bool failed) override
    {
        calls.push_back(QStringLiteral("deviceFinished failed=%1").arg(failed));
    }
    void answerWindowBeginRequest(const QUuid &) override { calls.push_back(QStringLiteral("askBegin")); }
    void answerWindowCancelRequest(const QUuid &) override { calls.push_back(QStringLiteral("askCancel")); }
    // Replaces the previous action. A test that wants to imitate a late tap must copy the old one
    // before the next bind.
    void bindHUDCancel(std::function<void()> action) override
    {
        boundCancel = std::move(action);
        ++binds;
    }
    void showCaptureFailure(const QString &message) override { failuresShown.push_back(message); }
    // Gives the same context for whatever mode is asked, so a refusal for a missing context is the
    // decision of the rules and not of the fake.
    std::optional<DictationCapturedAskContext> captureAskContext(DictationMode) override { return askContext; }
    DictationCaptureIntent captureIntent(DictationMode, DictationCaptureIntent::InputSource,
                                         const std::optional<DictationCapturedAskContext> &) override
    {
        return {};
    }
    // Matches by prefix, so a check may leave out trailing details such as a request id.
    bool called(const QString &prefix) const
    {
        return std::any_of(calls.begin(), calls.end(), [&](const QString &c) { return c.startsWith(prefix); });
    }
};

// The order of members matters: rounds refers to the host, and its factory reads the executor, the
// durability fake and the counter. Declared last, it is built after them and destroyed before
// them.
struct Rounds : ::testing::Test {
    FakeHost host;
    std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
    std::shared_ptr<FakeDurability> durability = std::make_shared<FakeDurability>();
    // Counts factory calls, which shows whether a coordinator was made when nothing needed one.
    int coordinatorsMade = 0;
    ForegroundRounds rounds{host, [this] {
                                ++coordinatorsMade;
                                return std::make_unique<DictationRoundCoordinator>(ForegroundRounds::roundCapacity,
                                                                                   executor, durability);
                            }};

    // Fills just the fields a kind of event needs: captures go by generation, pending starts by
    // request id, and a failure also carries its message.
    CaptureLifecycleEvent event(CaptureLifecycleEvent::Kind kind, quint64 g = 0, const QUuid &id = {},
                                const QString &message = {})
    {
        CaptureLifecycleEvent e;
        e.kind = kind;
        e.generation.rawValue = g;
        e.requestID = id;
        e.message = message;
        return e;
    }
    // Admits a capture and hands its finished recording over as a round.
    quint64 admitAndClaim(const QString &url, DictationMode mode = DictationMode::dictate, bool cancelled = false)
    {
        // Admission reserves a place in the line. The token copied into the claim ties the
        // finished recording to that reservation.
        const auto decision = rounds.admitContinuousCapture(mode, DictationCaptureIntent::InputSource::computerMicrophone);
        EXPECT_EQ(decision.kind, ContinuousAdmissionDecision::Kind::admitted);
        ForegroundRounds::Claim claim;
        claim.token = decision.admission.reservationToken;
        claim.artifact.url = url;
        // The id must be unique per round, since the HUD's processing owner is identified by it.
        claim.artifact.sourceEventID = QUuid::createUuid();
        claim.mode = mode;
        claim.inputPath = url;
        claim.cancelRequested = cancelled;
        EXPECT_TRUE(rounds.startContinuousRound(claim));
        // One recording at a time: its commit ends the reservation before the next capture.
        EXPECT_TRUE(test::waitUntil([&] { return !rounds.continuousRounds().queue().reservedRound(); }));
        return claim.token;
    }
};

using K = CaptureLifecycleEvent::Kind;

} // namespace

// A failure is shown if its capture has ended, nothing newer has been pending or started since,
// and no dictation is processing. Each row of the table breaks at most one of these conditions.
TEST_F(Rounds, CaptureFailureReachesTheHUDOnlyForTheLatestEndedCaptureWithNothingProcessing)
{
    const QUuid r1 = QUuid::createUuid(), r2 = QUuid::createUuid();
    struct Case {
        const char *name;
        std::vector<CaptureLifecycleEvent> events;
        bool sessionRunsLegacy;
        bool shown;
    };
    // In the last case request r1 stops pending, then capture 3 starts and ends, so the failure of
    // 3 is shown with its message "y". In the third case the pending start of r2 after the end is
    // enough to keep the failure of 1 silent.
    const std::vector<Case> cases = {
        {"ended then failed", {event(K::started, 1), event(K::ended, 1), event(K::failed, 1, {}, "x")}, false, true},
        {"failed without ended", {event(K::started, 1), event(K::failed, 1, {}, "x")}, false, false},
        {"a pending start came between",
         {event(K::started, 1), event(K::ended, 1), event(K::pending, 0, r2), event(K::failed, 1, {}, "x")}, false,
         false},
        {"a newer capture started",
         {event(K::started, 1), event(K::ended, 1), event(K::started, 2), event(K::failed, 1, {}, "x")}, false, false},
        {"a dictation is processing", {event(K::started, 1), event(K::ended, 1), event(K::failed, 1, {}, "x")}, true,
         false},
        {"pending then started then failed after end",
         {event(K::pending, 0, r1), event(K::pendingEnded, 0, r1), event(K::started, 3), event(K::ended, 3),
          event(K::failed, 3, {}, "y")},
         false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new host and new rounds for each case, so the owner and the eligible generation of one
        // sequence cannot influence the next.
        FakeHost h;
        ForegroundRounds r(h, [this] {
            return std::make_unique<DictationRoundCoordinator>(20, executor, durability);
        });
        // The host has to report an active session before the run is announced, as it would with a
        // real dictation under way.
        if (c.sessionRunsLegacy) {
            h.sessionActive = true;
            r.foregroundRunStarted(QUuid::createUuid(), DictationRequest{});
        }
        for (const auto &e : c.events)
            r.handleCaptureLifecycle(e);
        EXPECT_EQ(!h.failuresShown.empty(), c.shown);
        if (c.shown) {
            // The last event of each case is the failure, so its message is the one that must
            // arrive unchanged.
            EXPECT_EQ(h.failuresShown.front(), c.events.back().message);
        }
        // Every failure still tells the projection the capture ended.
        EXPECT_TRUE(h.called(QStringLiteral("captureEnded %1").arg(c.events.back().generation.rawValue)));
        // Eligibility is gone after the failure whether it was shown or not, so the same capture
        // cannot be reported twice.
        EXPECT_FALSE(r.failureEligibleGeneration().has_value());
    }
}

TEST_F(Rounds, TheCancelOwnerFollowsTheCaptureAndALateTapCancelsNothingNewer)
{
    const QUuid request = QUuid::createUuid();
    rounds.handleCaptureLifecycle(event(K::pending, 0, request));
    EXPECT_EQ(rounds.lastVisualOwner(), VisualCancelOwner::pending(request));
    // Copied now, because the bind for the next owner replaces the host's action.
    auto pendingTap = host.boundCancel;
    pendingTap();
    EXPECT_EQ(host.calls.back(), QStringLiteral("cancelPending ") + request.toString());

    // Capture 7 takes the HUD over from the pending request. When the end of that request arrives
    // late, it no longer matches the owner and must not clear it.
    rounds.handleCaptureLifecycle(event(K::started, 7));
    rounds.handleCaptureLifecycle(event(K::pendingEnded, 0, request)); // late: the capture keeps the HUD
    EXPECT_EQ(rounds.lastVisualOwner(), VisualCancelOwner::capture(7));
    auto captureTap = host.boundCancel;

    // The host now reports generation 7 as live, the one this action was bound for, so the tap
    // goes through.
    host.activeCapture = true;
    host.generation = 7;
    host.calls.clear();
    captureTap();
    EXPECT_EQ(host.calls, std::vector<QString>{QStringLiteral("cancelRecording")});
    // The same copied action now takes the other route, so the kind of capture is looked up at the
    // tap and not when the action was bound.
    host.continuousCapture = true;
    captureTap();
    EXPECT_EQ(host.calls.back(), QStringLiteral("cancelContinuous 7"));

    // The ended capture hands the HUD to the dictation it started; the old
    // capture's action, tapped late, finds generation 8 recording and leaves it.
    const QUuid operation = QUuid::createUuid();
    // The dictation is announced before the end of its capture, so when generation 7 ends there is
    // already a run to pass the HUD to.
    host.activeCapture = false;
    host.sessionActive = true;
    rounds.foregroundRunStarted(operation, DictationRequest{});
    rounds.handleCaptureLifecycle(event(K::ended, 7));
    EXPECT_EQ(rounds.lastVisualOwner(), VisualCancelOwner::legacy(operation));
    host.activeCapture = true;
    host.generation = 8;
    host.calls.clear();
    captureTap();
    EXPECT_TRUE(host.calls.empty());
    // This goes through the current owner, unlike the copied tap above, and therefore reaches the
    // dictation.
    rounds.runHUDCancel();
    EXPECT_EQ(host.calls, std::vector<QString>{QStringLiteral("cancelOp ") + operation.toString()});

    // An ended capture that does not own the HUD leaves the owner alone.
    rounds.handleCaptureLifecycle(event(K::ended, 3));
    EXPECT_EQ(rounds.lastVisualOwner(), VisualCancelOwner::legacy(operation));

    // The session goes idle: the owner goes, and the HUD's cancel is unbound.
    host.sessionActive = false;
    host.activeCapture = false;
    // The refresh works from what the host reports at this moment, so the fields are lowered
    // before the call.
    rounds.refreshForegroundLifecycle();
    EXPECT_FALSE(rounds.lastVisualOwner().has_value());
    EXPECT_FALSE(host.boundCancel);
    EXPECT_EQ(host.transcribingSet, false);
}

TEST_F(Rounds, RoundsWaitBehindAForegroundRunAndDrainWhenItEnds)
{
    // Refreshing without any continuous work must stay cheap: the coordinator is created on
    // demand.
    rounds.refreshForegroundLifecycle();
    EXPECT_EQ(coordinatorsMade, 0); // nothing continuous yet: no coordinator is made

    host.sessionActive = true; // a foreground dictation runs
    EXPECT_TRUE(rounds.voiceBusy());
    // A running dictation does not stop admission or the claim. It holds back just the start of
    // the round.
    admitAndClaim(QStringLiteral("/a.wav"));
    admitAndClaim(QStringLiteral("/b.wav"));
    // Both recordings have been through their archive check by now, so the session is what still
    // holds the rounds.
    ASSERT_TRUE(test::waitUntil([&] { return durability->checks == 2; }));
    // Runs whatever is already queued, so a round started by mistake would show up before the
    // check that none did.
    test::drainEvents();
    EXPECT_TRUE(executor->started.empty());
    EXPECT_TRUE(rounds.isForegroundTranscriptionBusy());
    EXPECT_TRUE(rounds.hasDictationTask());

    // The field alone triggers nothing. The refresh notices that the session is idle and lets the
    // waiting rounds run.
    host.sessionActive = false;
    rounds.refreshForegroundLifecycle();
    ASSERT_TRUE(test::waitUntil([&] { return executor->started.size() == 2 && rounds.roundContexts().empty(); }));
    // Two rounds ran, but no two at the same time.
    EXPECT_EQ(executor->maxRunning, 1);
    // Rounds finish in the order of their claims: the first event of /b.wav comes after the
    // terminal event of /a.wav.
    EXPECT_EQ(host.projected,
              (std::vector<QString>{QStringLiteral("other:/a.wav"), QStringLiteral("terminal:/a.wav"),
                                    QStringLiteral("other:/b.wav"), QStringLiteral("terminal:/b.wav")}));
    EXPECT_FALSE(rounds.hasDictationTask());
    EXPECT_EQ(host.transcribingSet, false);
}

TEST_F(Rounds, AFileJobHoldsRoundsUntilItsRunnerLetsGo)
{
    // The claim is taken while the file job runs, and the round waits with its archive check done,
    // just as it does behind a dictation.
    host.runnerActive = true;
    admitAndClaim(QStringLiteral("/a.wav"));
    ASSERT_TRUE(test::waitUntil([&] { return durability->checks == 1; }));
    test::drainEvents();
    EXPECT_TRUE(executor->started.empty());
    host.runnerActive = false;
    rounds.continuousRounds().startDrainIfNeeded(); // what the runner's release does
    ASSERT_TRUE(test::waitUntil([&] { return executor->started.size() == 1; }));
}

TEST_F(Rounds, AnAbandonedRoundKeepsItsRecordingAndClosesItsAskRequest)
{
    durability->missing = {1}; // never proven archived: the coordinator abandons it
    admitAndClaim(QStringLiteral("/ask.wav"), DictationMode::askAnything);
    // The answer window's request opens with the claim, before any transcription, so giving the
    // round up has to close it again.
    EXPECT_TRUE(host.called(QStringLiteral("askBegin")));
    ASSERT_TRUE(test::waitUntil([&] { return rounds.roundContexts().empty(); }));
    // Abandoning has several duties: free the recording's path, end the device processing as
    // failed, cancel the ask request and list the preserved copy. The row shows the path the host
    // returned, not the original one.
    EXPECT_TRUE(host.called(QStringLiteral("release /ask.wav")));
    EXPECT_TRUE(host.called(QStringLiteral("deviceFinished failed=1")));
    EXPECT_TRUE(host.called(QStringLiteral("askCancel")));
    EXPECT_TRUE(host.called(QStringLiteral("recoveryRow /recovery/busy.wav ask")));
    EXPECT_TRUE(rounds.pendingAssistantRequestIDs().isEmpty());
    // The round was given up before it got to the executor, so all of the above came from the
    // abandonment itself.
    EXPECT_TRUE(executor->started.empty());
}

TEST_F(Rounds, AResultTheEventsNeverCarriedIsProjectedRecoveryFirst)
{
    // The executor now returns its result without sending a terminal event, so the missing events
    // have to be derived from the result.
    executor->emitTerminal = false;
    DictationRecovery recovery;
    recovery.url = QStringLiteral("/a.wav");
    executor->results[1] = DictationResult::failed(DictationStage::asr, QStringLiteral("boom"), true, recovery);
    admitAndClaim(QStringLiteral("/a.wav"));
    ASSERT_TRUE(test::waitUntil([&] { return rounds.roundContexts().empty(); }));
    // The first entry came through the event stream. The other two stem from the returned result,
    // with the recovery ahead of the terminal event that closes the round.
    EXPECT_EQ(host.projected, (std::vector<QString>{QStringLiteral("other:/a.wav"), QStringLiteral("recovery:/a.wav"),
                                                    QStringLiteral("terminal:/a.wav")}));
}

TEST_F(Rounds, OnlyTheRunningRoundIsCancelledFromTheHUD)
{
    // Keeps the first round running until the flag is cleared, so the second one stays in line
    // behind it.
    auto hold = executor->hold(1);
    admitAndClaim(QStringLiteral("/a.wav"));
    admitAndClaim(QStringLiteral("/b.wav"));
    ASSERT_TRUE(test::waitUntil([&] { return executor->started.size() == 1; }));
    // Starting a round makes it the HUD's owner without any help from the test.
    ASSERT_EQ(rounds.lastVisualOwner()->kind, VisualCancelOwner::Kind::processing);
    const QUuid runningID = rounds.lastVisualOwner()->id;
    // Two rounds are in flight, so the entry whose id differs from the running one must be the
    // waiting round.
    const auto waiting = std::find_if(rounds.roundContexts().begin(), rounds.roundContexts().end(),
                                      [&](const auto &entry) { return entry.second.artifact.sourceEventID != runningID; });
    ASSERT_NE(waiting, rounds.roundContexts().end());
    // The waiting round's owner action does nothing; the running one's cancels it.
    rounds.setVisualOwner(VisualCancelOwner::processing(waiting->second.artifact.sourceEventID));
    // Being the owner is not enough: the round must also be the one that is running, otherwise a
    // tap would stop somebody else's work.
    rounds.runHUDCancel();
    EXPECT_TRUE(executor->cancelled.empty());
    rounds.setVisualOwner(VisualCancelOwner::processing(runningID));
    rounds.runHUDCancel();
    EXPECT_EQ(executor->cancelled.size(), 1u);
    *hold = false;
    // Once released, both rounds must finish, the cancelled one included, or their contexts would
    // remain.
    ASSERT_TRUE(test::waitUntil([&] { return rounds.roundContexts().empty(); }));
}

// An Ask Anything start while a clipboard write of ours holds the keyboard focus is
// admitted with its selection read still to come, and the round carries that read to
// whatever answers it.
TEST_F(Rounds, AnAskRoundCarriesASelectionReadThatWaitsForTheFocus)
{
    // Captured by reference below, so it has to outlive the delayed read. While it is true the
    // focus counts as being elsewhere.
    bool lent = true;
    host.askContext = AXSelectionReader::captureAtRecordingStart(
        [] { return DictationCapturedAskContext{QStringLiteral("选中"), QStringLiteral("Editor"), nullptr}; },
        [&] { return lent; }, 5000);
    // A pending handle means that the selection was not read at once, which the rest of the test
    // depends on.
    ASSERT_TRUE(host.askContext->pending);
    admitAndClaim(QStringLiteral("/ask.wav"), DictationMode::askAnything);
    ASSERT_TRUE(test::waitUntil([&] { return executor->startedRounds.size() == 1; }));
    const DictationRound &round = executor->startedRounds[0];
    ASSERT_TRUE(round.askContext);
    // Comparing the handles shows that the round carries this very read and did not begin another.
    EXPECT_EQ(round.askContext->pending, host.askContext->pending);

    // With the focus back the read can complete. waitFor keeps the event loop running until it
    // settles.
    lent = false;
    EXPECT_EQ(QCoro::waitFor(PendingAskContext::settled(round.askContext->pending)).selectedText, QStringLiteral("选中"));
}

TEST_F(Rounds, AdmissionRefusals)
{
    // A finished capture not yet claimed, and Ask Anything without an ask context.
    host.preparedClaim = true;
    EXPECT_EQ(rounds.admitContinuousCapture(DictationMode::dictate, {}).kind, ContinuousAdmissionDecision::Kind::refused);
    host.preparedClaim = false;
    host.askContext.reset();
    EXPECT_EQ(rounds.admitContinuousCapture(DictationMode::askAnything, {}).kind,
              ContinuousAdmissionDecision::Kind::refused);
    // A refusal must not leave a reservation behind, since each one would take a place in the line
    // of limited length.
    EXPECT_EQ(rounds.continuousRounds().queue().count(), 0); // nothing reserved

    // Releasing an admission cancels exactly its reservation.
    auto first = rounds.admitContinuousCapture(DictationMode::dictate, {});
    ASSERT_EQ(first.kind, ContinuousAdmissionDecision::Kind::admitted);
    // Gives the place back without a claim, as for a capture that yields no recording, so the
    // count returns from one to zero.
    first.admission.release();
    EXPECT_EQ(rounds.continuousRounds().queue().count(), 0);

    // A full line of 20 refuses the next.
    host.sessionActive = true;
    // The active session keeps the rounds from draining. Without it places would free up during
    // the loop and the line might not be full. "/r0.wav" to "/r19.wav" fill it, and the next
    // admission is the twenty-first.
    for (int i = 0; i < ForegroundRounds::roundCapacity; ++i)
        admitAndClaim(QStringLiteral("/r%1.wav").arg(i));
    ASSERT_TRUE(test::waitUntil([&] { return durability->checks == ForegroundRounds::roundCapacity; }));
    EXPECT_EQ(rounds.admitContinuousCapture(DictationMode::dictate, {}).kind, ContinuousAdmissionDecision::Kind::refused);
    EXPECT_FALSE(rounds.twoStageExclusiveAdmission());
}

TEST_F(Rounds, BusyPredicatesDifferOnTheTranscribingFlag)
{
    // A recorder that is merely transcribing counts for the transcription predicate but leaves the
    // engine predicate false.
    host.transcribing = true;
    EXPECT_FALSE(rounds.isForegroundEngineBusy());
    EXPECT_TRUE(rounds.isForegroundTranscriptionBusy());
    host.transcribing = false;
    // Raises one field at a time and lowers it again, which proves that each is enough by itself
    // to make both predicates true.
    for (bool FakeHost::*flag : {&FakeHost::startRequested, &FakeHost::recording, &FakeHost::captureSession,
                                 &FakeHost::sessionActive, &FakeHost::activeInputPath}) {
        host.*flag = true;
        EXPECT_TRUE(rounds.isForegroundEngineBusy());
        EXPECT_TRUE(rounds.isForegroundTranscriptionBusy());
        host.*flag = false;
    }
    host.handoffPending = true; // only the engine predicate waits for a pending hand-off
    EXPECT_TRUE(rounds.isForegroundEngineBusy());
    EXPECT_FALSE(rounds.isForegroundTranscriptionBusy());
    // Asking whether something is busy must not create a coordinator as a side effect.
    EXPECT_EQ(coordinatorsMade, 0);
}
