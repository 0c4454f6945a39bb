/*
 * Checks that a continuous dictation reservation is given back however its round ends, so that the
 * next recording can be admitted. startRecording reserves a token and puts it in the run metadata;
 * the forwarder reads that metadata when the recorder reports a finish or an interruption, and its
 * hooks then commit the round, commit it as cancelled, or cancel the token. The coordinator grants
 * no second reservation while the first is held. Each case ends one round in a different way and
 * must leave the coordinator without rounds.
 */
#include <gtest/gtest.h>

#include "RoundFakes.h"
#include "Services/DictationState/AudioRecorderEventForwarder.h"
#include "Services/DictationState/DictationRoundCoordinator.h"
#include "tests/Support/TestSupport.h"

using namespace brintovale;
using C = DictationRoundCoordinator;

namespace {

// The forwarder and the coordinator joined as the application shell joins them:
// a continuous claim is committed (or, when its capture was cancelled, confirmed
// and let go), and a reservation the forwarder gives up, like the recorder's
// admission release, cancels the token.
struct ShellBinding {
    // The fakes are shared with the forwarder and coordinator, so a case can still script them
    // after both have been built.
    std::shared_ptr<FakeRunStore> store = std::make_shared<FakeRunStore>();
    std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
    std::shared_ptr<FakeDurability> durability = std::make_shared<FakeDurability>();
    // Must stay below executor and durability: members are initialized in declaration order, and
    // the coordinator takes both pointers.
    C coordinator{20, executor, durability};
    std::unique_ptr<AudioRecorderEventForwarder> forwarder;
    // Read each time a round is offered, so a case can turn it off after the recording has
    // started.
    bool shellTakesRounds = true;
    std::vector<std::shared_ptr<std::optional<C::CommitOutcome>>> commits;
    // Requests that the forwarder sent down the non-continuous path instead of offering or
    // completing a round.
    std::vector<DictationRequest> ordinary;
    std::vector<quint64> finished;
    QString dir = test::makeTempDir();

    // The hooks capture this, so a ShellBinding has to stay at the address where it was built.
    ShellBinding()
    {
        AudioRecorderEventForwarder::OwnerHooks hooks;
        hooks.startDictation = [this](const DictationRequest &r, const QString &) { ordinary.push_back(r); };
        hooks.startContinuousRound = [this](const AudioRecorderEventForwarder::ContinuousClaim &claim) {
            // Returning false declines the claim; the forwarder then starts an ordinary dictation,
            // and the reservation must still be released.
            if (!shellTakesRounds)
                return false;
            const C::RoundToken token{claim.token};
            commits.push_back(test::start(
                claim.cancelRequested
                    ? coordinator.commitCancelled(token, claim.artifact, claim.origin, claim.targetLanguageOverride)
                    : coordinator.commit(token, claim.artifact, claim.origin, claim.targetLanguageOverride)));
            return true;
        };
        hooks.releaseContinuousReservation = [this](quint64 t) { coordinator.cancel(C::RoundToken{t}); };
        forwarder = std::make_unique<AudioRecorderEventForwarder>(hooks, store);
        forwarder->install({}, {});
        coordinator.onRoundFinished = [this](C::RoundToken t, const DictationResult &) { finished.push_back(t.rawValue); };
    }

    // A continuous recording starts: its reservation travels with the run metadata.
    QString startRecording(const QString &name)
    {
        const auto token = coordinator.reserve(DictationCaptureIntent{});
        EXPECT_TRUE(token);
        // Resets the metadata first, so that flags from an earlier recording, such as a cancel
        // request, do not carry over.
        store->meta = {};
        store->meta.recordingURL = dir + QLatin1Char('/') + name;
        // Zero stands for a recording without a reservation.
        store->meta.continuousReservationToken = token ? token->rawValue : 0;
        return *store->meta.recordingURL;
    }
    CaptureFailure failure(const QString &url, CaptureFailure::Recovery r) const
    {
        return CaptureFailure{url, QStringLiteral("麦克风断开"), r};
    }
};

} // namespace

TEST(ContinuousReservationRelease, EveryWayARoundEndsFreesTheNextReservation)
{
    struct Case {
        const char *name;
        std::function<void(ShellBinding &, const QString &url)> end;
        // True means exactly one start and one finished callback are expected; false means neither
        // may happen.
        bool runs; // the round reaches the executor
    };
    const Case cases[] = {
        {"run fails",
         [](ShellBinding &s, const QString &url) {
             // Results are keyed by token number. Each case has a fresh coordinator, whose first
             // reservation is token 1.
             s.executor->results.emplace(1, DictationResult::failed(DictationStage::asr, QStringLiteral("x"), true));
             s.forwarder->audioRecorderFinishedRecording(url, DictationMode::dictate);
         },
         true},
        {"run is cancelled while it runs",
         [](ShellBinding &s, const QString &url) {
             // Keeps the run open until the flag is cleared below; otherwise it could finish
             // before the cancel arrives.
             auto hold = s.executor->hold(1);
             s.executor->results.emplace(1, DictationResult::cancelled());
             s.forwarder->audioRecorderFinishedRecording(url, DictationMode::dictate);
             // The cancel counts as cancellingActive only once the round is running, so the case
             // waits for that first.
             ASSERT_TRUE(test::waitUntil([&] { return s.coordinator.activeRound().has_value(); }));
             EXPECT_EQ(s.coordinator.cancel(C::RoundToken{1}), C::CancelOutcome::cancellingActive);
             *hold = false;
         },
         true},
        {"capture cancelled, recording archived",
         [](ShellBinding &s, const QString &url) {
             // Reaches the shell as claim.cancelRequested, which selects commitCancelled: the
             // recording is confirmed, but its round does not run.
             s.store->meta.continuousCancelRequested = true;
             s.forwarder->audioRecorderFinishedRecording(url, DictationMode::dictate);
         },
         false},
        {"recording not durable",
         [](ShellBinding &s, const QString &url) {
             // Marks token 1 as not durable, so the round ends between its commit and the
             // executor.
             s.durability->missing.insert(1);
             s.forwarder->audioRecorderFinishedRecording(url, DictationMode::dictate);
         },
         false},
        {"capture kept no audio",
         [](ShellBinding &s, const QString &url) {
             s.forwarder->audioRecorderRecordingInterrupted(s.failure(url, CaptureFailure::Recovery::empty()),
                                                            DictationMode::dictate);
         },
         false},
        {"capture left an unverified file",
         [](ShellBinding &s, const QString &url) {
             s.forwarder->audioRecorderRecordingInterrupted(
                 s.failure(url, CaptureFailure::Recovery::unverifiedArtifact()), DictationMode::dictate);
         },
         false},
        {"shell refuses the round",
         [](ShellBinding &s, const QString &url) {
             s.shellTakesRounds = false;
             s.forwarder->audioRecorderFinishedRecording(url, DictationMode::dictate);
             EXPECT_EQ(s.ordinary.size(), 1u);
         },
         false},
        {"recording carries a prepared result",
         [](ShellBinding &s, const QString &url) {
             // A recording that already has a prepared result goes to ordinary dictation, even
             // though the shell would have accepted a round.
             s.store->prepared = fakePrepared();
             s.forwarder->audioRecorderFinishedRecording(url, DictationMode::dictate);
             EXPECT_EQ(s.ordinary.size(), 1u);
         },
         false},
        {"recording cancelled before it stops",
         [](ShellBinding &s, const QString &) { s.coordinator.cancel(C::RoundToken{1}); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new binding per case restarts the token numbering at 1 and leaves no scripted results
        // behind.
        ShellBinding s;
        const QString url = s.startRecording(QStringLiteral("first.wav"));
        EXPECT_FALSE(s.coordinator.reserve(DictationCaptureIntent{})); // held while it records
        c.end(s, url);
        // Commits and runs finish asynchronously, so the end of the round has to be awaited rather
        // than checked at once.
        ASSERT_TRUE(test::waitUntil([&] { return !s.coordinator.hasRounds(); }));
        // Lets callbacks that are still queued arrive before the counts are read, so a late extra
        // start or finish is seen.
        test::drainEvents();
        EXPECT_EQ(s.executor->started.size(), c.runs ? 1u : 0u);
        EXPECT_EQ(s.finished.size(), c.runs ? 1u : 0u);
        // The next continuous recording is admitted.
        EXPECT_TRUE(s.coordinator.reserve(DictationCaptureIntent{}));
    }
}
