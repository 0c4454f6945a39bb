/*
 * Checks how a finished or interrupted recording passes from the recorder to a dictation, exactly
 * once per file. The first tests use the handoff alone: it claims a path, and attaches the
 * recorder's run metadata only if that run belongs to the same file. The later ones go through the
 * forwarder, which claims through its own handoff and then starts a dictation, offers a continuous
 * round or reports a retained capture. Paths are compared in canonical form, and a claimed path
 * stays spent after its release.
 */
#include <gtest/gtest.h>

#include "RoundFakes.h"
#include "Services/DictationState/AudioRecorderEventForwarder.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/RecorderHandoff.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>

using namespace brintovale;

namespace {

// Makes the parent folders and an empty file, and returns the path so the call can stand inside an
// expression. An existing file would be truncated.
QString touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    return path;
}

// A fixed clock, so the ages in the freshness cases are exact however long the test takes.
const ContinuousInstant kNow{1'000'000'000'000};

} // namespace

// Two sets are at work: the active claims, which a release empties, and the claims ever made,
// which it does not. The second one refuses the file after the release.
TEST(RecorderHandoff, ClaimsEachFileOnceWhateverItsSpellingEvenAfterRelease)
{
    const QString dir = test::makeTempDir();
    // The file has to exist on disk, because the symbolic link below can only be resolved to a
    // real target.
    const QString file = touch(dir + QStringLiteral("/a/x.wav"));
    QFile::link(file, dir + QStringLiteral("/link.wav"));
    auto store = std::make_shared<FakeRunStore>();
    RecorderHandoff handoff(store);

    ASSERT_TRUE(handoff.claim(dir + QStringLiteral("/a/../a/x.wav")));
    EXPECT_FALSE(handoff.claim(file));
    EXPECT_FALSE(handoff.claim(dir + QStringLiteral("/link.wav")));
    // The release is given the canonical path, not the spelling used for the claim.
    handoff.release(canonicalPath(file));
    EXPECT_TRUE(handoff.activeInputPaths().isEmpty());
    EXPECT_FALSE(handoff.claim(file));
    // Three spellings were tried and one entry remains, so refused claims add nothing.
    EXPECT_EQ(handoff.everClaimedInputPaths().size(), 1);
}

// A stop instant is kept only if its age is at least 0 and below 5 seconds: 4.9 is kept, exactly
// 5.0 is not. An age of -0.5 lies half a second after the clock's now and is refused too.
TEST(RecorderHandoff, StopInstantFreshnessGuard)
{
    struct Case {
        std::optional<double> ageSeconds;
        bool kept;
    };
    const Case cases[] = {{4.9, true}, {0.0, true}, {5.0, false}, {-0.5, false}, {std::nullopt, false}};
    const QString dir = test::makeTempDir();
    int n = 0;
    for (const auto &c : cases) {
        // Each case has its own file, store and handoff, so no claim or metadata carries over from
        // the case before.
        const QString file = dir + QStringLiteral("/r%1.wav").arg(n++);
        auto store = std::make_shared<FakeRunStore>();
        store->meta.recordingURL = file;
        if (c.ageSeconds)
            store->meta.stopInstant = kNow.advanced(-*c.ageSeconds);
        RecorderHandoff handoff(store, {}, [] { return kNow; });
        const auto run = handoff.claim(file);
        ASSERT_TRUE(run);
        // A refused or absent instant is replaced by the clock's now, not left empty. For 4.9 the
        // expected value is kNow minus 4.9 seconds; for 5.0 it is kNow itself. The case without an
        // age has kept false, so the empty optional is never dereferenced.
        const ContinuousInstant expected = c.kept ? kNow.advanced(-*c.ageSeconds) : kNow;
        EXPECT_EQ(run->artifact.stopInstant, expected) << (c.ageSeconds ? *c.ageSeconds : -1);
    }
}

// When the recorder's run is the claimed file, its archive, language, reservation, cancel flag and
// generation all move into the claimed run.
TEST(RecorderHandoff, MatchingRunCarriesItsMetadataAndClearsTheRecorder)
{
    const QString dir = test::makeTempDir();
    const QString file = dir + QStringLiteral("/rec/x.wav");
    const QUuid archive = QUuid::createUuid();
    auto store = std::make_shared<FakeRunStore>();
    // Spelled differently from the claimed path on purpose. The file is never created here, so the
    // match must also work for a path that is not on disk.
    store->meta.recordingURL = dir + QStringLiteral("/rec/./x.wav");
    store->meta.archiveID = archive;
    store->meta.overrideTargetLanguage = QStringLiteral("English");
    store->meta.continuousReservationToken = 7;
    store->meta.continuousCancelRequested = true;
    store->meta.captureGeneration = 3;
    RecorderHandoff handoff(store);

    const auto run = handoff.claim(file);
    ASSERT_TRUE(run);
    // The artifact keeps the spelling passed to claim, not the recorder's.
    EXPECT_EQ(run->artifact.url, file);
    ASSERT_TRUE(run->artifact.directArchive);
    EXPECT_EQ(run->artifact.directArchive->id, archive);
    EXPECT_EQ(run->artifact.directArchive->folderURL, dir + QStringLiteral("/rec")); // the recording's parent
    EXPECT_EQ(run->artifact.sourceEventID, archive); // no vocabulary identity: the archive's
    EXPECT_EQ(run->targetLanguageOverride, QStringLiteral("English"));
    EXPECT_EQ(run->continuousReservationToken, 7u);
    EXPECT_TRUE(run->continuousCancelRequested);
    EXPECT_EQ(run->captureGeneration, 3u);
    // The metadata is cleared once, so a later claim cannot pick up this run's values.
    EXPECT_EQ(store->clears, 1);
}

// The claim itself succeeds, but the stored run belongs to other.wav, so none of its values may be
// attached or consumed.
TEST(RecorderHandoff, AnotherFilesRunIsLeftInTheRecorder)
{
    const QString dir = test::makeTempDir();
    auto store = std::make_shared<FakeRunStore>();
    store->meta.recordingURL = dir + QStringLiteral("/other.wav");
    store->meta.archiveID = QUuid::createUuid();
    store->meta.stopInstant = kNow;
    const QUuid identity = QUuid::createUuid();
    // Without a matching run the event identity comes from this function, fixed here so that it
    // can be compared.
    RecorderHandoff handoff(store, [&](const QString &) { return identity; });

    const auto run = handoff.claim(dir + QStringLiteral("/x.wav"));
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->artifact.directArchive);
    // Unlike a matching run, this one gets no substitute instant from the clock.
    EXPECT_FALSE(run->artifact.stopInstant);
    EXPECT_EQ(run->artifact.sourceEventID, identity);
    EXPECT_FALSE(run->continuousReservationToken);
    EXPECT_EQ(store->clears, 0);
    // The other file's stop instant is still there for its own claim to take.
    EXPECT_TRUE(store->meta.stopInstant);
}

// ---- forwarder ----

namespace {
// Collects what the forwarder asks of its owner. The hooks capture this, so the fixture must not
// be moved; the forwarder is declared last and goes first on destruction, while the vectors it
// writes to still exist.
struct ForwarderFixture {
    std::shared_ptr<FakeRunStore> store = std::make_shared<FakeRunStore>();
    std::vector<DictationRequest> started;
    std::vector<QString> startedPaths;
    std::vector<AudioRecorderEventForwarder::ContinuousClaim> rounds;
    std::vector<std::pair<DictationRecovery, QString>> retained;
    int cancels = 0;
    int preparedCancels = 0;
    // The answer the round hook gives. False means the owner refuses the round, and the forwarder
    // has to find another way for the recording.
    bool acceptRounds = true;
    // Filled through the recorder port, which shows whether the forwarder registered itself.
    AudioRecorderDelegate *delegate = nullptr;
    std::unique_ptr<AudioRecorderEventForwarder> forwarder;

    ForwarderFixture()
    {
        AudioRecorderEventForwarder::OwnerHooks hooks;
        hooks.startDictation = [this](const DictationRequest &r, const QString &p) {
            started.push_back(r);
            startedPaths.push_back(p);
        };
        hooks.cancelActiveSessionAfterArchive = [this] { ++cancels; };
        hooks.startContinuousRound = [this](const auto &c) {
            rounds.push_back(c);
            return acceptRounds;
        };
        hooks.projectRetainedCaptureFailure = [this](const DictationRecovery &r, const QString &m) {
            retained.emplace_back(r, m);
        };
        AudioRecorderEventForwarder::RecorderPort port;
        port.setDelegate = [this](AudioRecorderDelegate *d) { delegate = d; };
        port.cancelPreparedDictation = [this](const auto &) { ++preparedCancels; };
        forwarder = std::make_unique<AudioRecorderEventForwarder>(hooks, store, port);
    }
    // Kept out of the constructor so that a test can send events to a forwarder that is not
    // installed yet.
    void install() { forwarder->install({}, {}); }
};

// The message is fixed because the tests compare it with the interrupted origin and the retained
// failure.
CaptureFailure failure(const QString &url, CaptureFailure::Recovery r)
{
    return CaptureFailure{url, QStringLiteral("麦克风断开"), r};
}
} // namespace

TEST(AudioRecorderEventForwarder, NothingHappensBeforeInstall)
{
    ForwarderFixture f;
    const QString url = test::makeTempDir() + QStringLiteral("/x.wav");
    f.forwarder->audioRecorderFinishedRecording(url, DictationMode::dictate);
    f.forwarder->audioRecorderRecordingInterrupted(failure(url, CaptureFailure::Recovery::unverifiedArtifact()),
                                                   DictationMode::dictate);
    // The active path matches the cancellation that follows, so it is the absent install that
    // stops it and not a different file.
    f.forwarder->setActiveInputPath(canonicalPath(url));
    f.forwarder->audioRecorderProcessingCancellationReady(url);
    EXPECT_TRUE(f.started.empty());
    EXPECT_TRUE(f.retained.empty());
    EXPECT_EQ(f.cancels, 0);
    // The early events have not used up the path either; a claim made here would have blocked the
    // file for good.
    EXPECT_TRUE(f.forwarder->recorderHandoff().everClaimedInputPaths().isEmpty());

    f.install();
    EXPECT_EQ(f.delegate, f.forwarder.get());
    EXPECT_EQ(f.forwarder->deliveryWiring(), AudioRecorderEventForwarder::DeliveryWiring::sessionHandoff);
}

// The recorder may report one file several times and in different ways. Only the first report
// claims it, and the others end at the refused claim.
TEST(AudioRecorderEventForwarder, DuplicateReportsStartOneDictation)
{
    ForwarderFixture f;
    f.install();
    const QString url = test::makeTempDir() + QStringLiteral("/x.wav");
    f.forwarder->audioRecorderFinishedRecording(url, DictationMode::translate);
    f.forwarder->audioRecorderFinishedRecording(url, DictationMode::translate);
    // An interruption with kept audio would start a dictation for a new file, so the count of one
    // below shows that the earlier claim covers both kinds of report.
    f.forwarder->audioRecorderRecordingInterrupted(failure(url, CaptureFailure::Recovery::audio(16000)),
                                                   DictationMode::translate);
    ASSERT_EQ(f.started.size(), 1u);
    const auto &r = f.started[0];
    EXPECT_EQ(r.mode, DictationMode::translate);
    EXPECT_EQ(r.origin, DictationRequest::Origin::finished());
    EXPECT_EQ(r.execution, DictationRequest::Execution::interactive);
    EXPECT_EQ(r.deliveryPolicy, DictationRequest::DeliveryPolicy::legacy);
    EXPECT_EQ(f.startedPaths[0], canonicalPath(url));
}

// Three outcomes for a recording with a reservation, each with its own fixture: the owner accepts
// the round, the owner refuses it, or a prepared dictation takes precedence.
TEST(AudioRecorderEventForwarder, ContinuousReservationBecomesARoundUnlessRefusedOrPrepared)
{
    const QString dir = test::makeTempDir();
    {
        ForwarderFixture f;
        f.install();
        f.store->meta.recordingURL = dir + QStringLiteral("/a.wav");
        // The token counts only because recordingURL names the reported file; the metadata of
        // another file's run would be left alone.
        f.store->meta.continuousReservationToken = 4;
        f.forwarder->audioRecorderFinishedRecording(dir + QStringLiteral("/a.wav"), DictationMode::dictate);
        ASSERT_EQ(f.rounds.size(), 1u);
        EXPECT_EQ(f.rounds[0].token, 4u);
        EXPECT_TRUE(f.started.empty());
        // The claim stays active until the shell releases it.
        EXPECT_TRUE(f.forwarder->recorderHandoff().activeInputPaths().contains(canonicalPath(dir + "/a.wav")));
    }
    {
        ForwarderFixture f;
        f.install();
        // The round is still offered once. After the refusal the same recording goes on as an
        // ordinary finished dictation, so the audio is not lost.
        f.acceptRounds = false;
        f.store->meta.recordingURL = dir + QStringLiteral("/b.wav");
        f.store->meta.continuousReservationToken = 5;
        f.forwarder->audioRecorderFinishedRecording(dir + QStringLiteral("/b.wav"), DictationMode::dictate);
        EXPECT_EQ(f.rounds.size(), 1u);
        ASSERT_EQ(f.started.size(), 1u);
        EXPECT_EQ(f.started[0].origin, DictationRequest::Origin::finished());
    }
    {
        ForwarderFixture f;
        f.install();
        f.store->meta.recordingURL = dir + QStringLiteral("/c.wav");
        f.store->meta.continuousReservationToken = 6;
        f.store->prepared = fakePrepared();
        f.forwarder->audioRecorderFinishedRecording(dir + QStringLiteral("/c.wav"), DictationMode::dictate);
        // With a prepared dictation the round is not even offered, although the hook would have
        // accepted it.
        EXPECT_TRUE(f.rounds.empty());
        ASSERT_EQ(f.started.size(), 1u);
        EXPECT_TRUE(f.started[0].preparedDictation);
        EXPECT_TRUE(f.forwarder->preparedClaimPaths().contains(canonicalPath(dir + "/c.wav")));
        // Takes the plain path and clears both the prepared claim and the active one.
        f.forwarder->releaseHandoff(dir + QStringLiteral("/c.wav"));
        EXPECT_TRUE(f.forwarder->preparedClaimPaths().isEmpty());
        EXPECT_TRUE(f.forwarder->recorderHandoff().activeInputPaths().isEmpty());
    }
}

// What was kept of the audio decides the outcome: audio starts a dictation, an empty capture is
// dropped, and an unverified file is reported to the user's side without being transcribed.
TEST(AudioRecorderEventForwarder, InterruptedCapturesByKeptAudio)
{
    ForwarderFixture f;
    f.install();
    const QString dir = test::makeTempDir();

    f.forwarder->audioRecorderRecordingInterrupted(failure(dir + "/audio.wav", CaptureFailure::Recovery::audio(10)),
                                                   DictationMode::dictate);
    ASSERT_EQ(f.started.size(), 1u);
    EXPECT_EQ(f.started[0].origin, DictationRequest::Origin::interrupted(QStringLiteral("麦克风断开")));

    f.forwarder->audioRecorderRecordingInterrupted(failure(dir + "/empty.wav", CaptureFailure::Recovery::empty()),
                                                   DictationMode::dictate);
    // An empty capture is dropped before the claim, so its path is not spent.
    EXPECT_FALSE(f.forwarder->recorderHandoff().everClaimedInputPaths().contains(canonicalPath(dir + "/empty.wav")));

    f.store->meta.recordingURL = dir + QStringLiteral("/unverified.wav");
    f.store->meta.continuousReservationToken = 9;
    // Set together with a reservation, to show that an unverified file uses neither: the prepared
    // work is cancelled and no round is offered.
    f.store->prepared = fakePrepared();
    f.forwarder->audioRecorderRecordingInterrupted(
        failure(dir + "/unverified.wav", CaptureFailure::Recovery::unverifiedArtifact()), DictationMode::askAnything);
    ASSERT_EQ(f.retained.size(), 1u);
    EXPECT_EQ(f.retained[0].first.url, dir + QStringLiteral("/unverified.wav"));
    EXPECT_EQ(f.retained[0].first.mode, DictationMode::askAnything);
    EXPECT_FALSE(f.retained[0].first.recordID);
    EXPECT_EQ(f.retained[0].second, QStringLiteral("麦克风断开"));
    EXPECT_EQ(f.preparedCancels, 1);
    EXPECT_TRUE(f.rounds.empty()); // its reservation does not become a round
    // The claim is no longer active, yet it stays in the set of paths ever claimed, which the next
    // report runs into.
    EXPECT_FALSE(f.forwarder->recorderHandoff().activeInputPaths().contains(canonicalPath(dir + "/unverified.wav")));
    // ...and the file can never be claimed again.
    f.forwarder->audioRecorderFinishedRecording(dir + QStringLiteral("/unverified.wav"), DictationMode::dictate);
    // Still the one dictation started for audio.wav at the top.
    EXPECT_EQ(f.started.size(), 1u);
}

TEST(AudioRecorderEventForwarder, ProcessingCancellationOnlyForTheActiveInput)
{
    ForwarderFixture f;
    f.install();
    const QString dir = test::makeTempDir();
    f.forwarder->audioRecorderProcessingCancellationReady(dir + QStringLiteral("/x.wav"));
    EXPECT_EQ(f.cancels, 0);
    f.forwarder->setActiveInputPath(canonicalPath(dir + QStringLiteral("/x.wav")));
    f.forwarder->audioRecorderProcessingCancellationReady(dir + QStringLiteral("/y.wav"));
    EXPECT_EQ(f.cancels, 0);
    // The extra dot segment disappears in the canonical form, so this is the active file and the
    // session is cancelled once.
    f.forwarder->audioRecorderProcessingCancellationReady(dir + QStringLiteral("/./x.wav"));
    EXPECT_EQ(f.cancels, 1);
}

// A reservation has to end as a round or be handed back. The three steps cover the ways it fails
// to become one: refused by the owner, empty capture, unverified file.
TEST(AudioRecorderEventForwarder, ReservationsThatWillNotBecomeRoundsAreGivenUp)
{
    const QString dir = test::makeTempDir();
    ForwarderFixture f;
    std::vector<quint64> released;
    // Rebuild with the release hook wired.
    AudioRecorderEventForwarder::OwnerHooks hooks;
    hooks.startDictation = [&](const DictationRequest &r, const QString &) { f.started.push_back(r); };
    // Refuses each round, so token 1 is given back while the recording still starts a dictation.
    hooks.startContinuousRound = [](const auto &) { return false; };
    hooks.releaseContinuousReservation = [&](quint64 t) { released.push_back(t); };
    // A separate forwarder with its own claims shares the fixture's store. The fixture's own
    // forwarder is not installed here and takes no part.
    AudioRecorderEventForwarder forwarder(hooks, f.store);
    forwarder.install({}, {});

    f.store->meta.recordingURL = dir + QStringLiteral("/refused.wav");
    f.store->meta.continuousReservationToken = 1;
    forwarder.audioRecorderFinishedRecording(dir + QStringLiteral("/refused.wav"), DictationMode::dictate);
    EXPECT_EQ(f.started.size(), 1u);

    // The metadata must be set again before each report, since the token is taken from the run
    // that matches the reported file. Each step uses a new path because a claimed one would be
    // refused.
    f.store->meta.recordingURL = dir + QStringLiteral("/empty.wav");
    f.store->meta.continuousReservationToken = 2;
    // No claim is made for an empty capture, but its reservation is still handed back.
    forwarder.audioRecorderRecordingInterrupted(failure(dir + "/empty.wav", CaptureFailure::Recovery::empty()),
                                                DictationMode::dictate);

    f.store->meta.recordingURL = dir + QStringLiteral("/unverified.wav");
    f.store->meta.continuousReservationToken = 3;
    forwarder.audioRecorderRecordingInterrupted(
        failure(dir + "/unverified.wav", CaptureFailure::Recovery::unverifiedArtifact()), DictationMode::dictate);

    // Each token comes back exactly once and in the order of the reports; a double release would
    // show up as an extra entry.
    EXPECT_EQ(released, (std::vector<quint64>{1, 2, 3}));
}
