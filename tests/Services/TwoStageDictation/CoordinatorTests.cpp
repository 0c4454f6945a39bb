/*
 * Drives dictation runs from captured samples to a prepared result or a failure, and checks the
 * sidecar saved along the way. `Harness` gives a run its fakes, a deadline the test controls and
 * callbacks that record previews and the end of the first pass. Some tests start a run and feed it
 * audio; others never start it and set entries, live drafts and the end by hand, so that
 * `recheck`, `snapshot` or `publishPreview` can be judged alone. The decoder's owner is static and
 * so shared by all runs, which is why each harness clears it first.
 */
#include "TwoStageFakes.h"

#include "Services/TwoStageDictation/Run/TwoStageDictationCoordinator.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <cmath>
#include <gtest/gtest.h>

namespace brintovale {
namespace {

using namespace test;
using R = SentenceRefinementRecord;
using K = TwoStageDictationError::Kind;

TwoStageLimits limits() { return TwoStageLimits{64, 4000, 16000 * 30, 16000 * 120, 16000 * 600}; }

// A tone where `speech` is set, silence elsewhere, in 100 ms pieces.
std::vector<float> audio(const std::vector<std::pair<bool, double>> &parts)
{
    std::vector<float> out;
    // Each part starts its sine again at i = 0, and its length is cut to whole samples: {true,
    // 0.6} gives 9600 samples of tone and {false, 1.0} gives 16000 exact zeros.
    for (const auto &[speech, seconds] : parts)
        for (int i = 0; i < int(seconds * 16000); ++i)
            out.push_back(speech ? 0.3f * float(std::sin(i * 0.05)) : 0.0f);
    return out;
}

// A run's callbacks capture the harness, so the harness has to outlive any call the run may still
// make.
struct Harness {
    QString dir = makeTempDir(QStringLiteral("coordinator"));
    QString recording = dir + QStringLiteral("/recording.wav");
    QUuid session = QUuid::createUuid();
    QUuid source = QUuid::createUuid();
    std::shared_ptr<CountingRecognizerLibrary> library = std::make_shared<CountingRecognizerLibrary>();
    std::shared_ptr<ScriptedRefiner> refiner = std::make_shared<ScriptedRefiner>();
    std::shared_ptr<RecordingPersister> persister = std::make_shared<RecordingPersister>();
    std::shared_ptr<TwoStageSentencePCMStore> bank = std::make_shared<TwoStageSentencePCMStore>(16000 * 120);
    // Shared, because the run's wait keeps its own pointer to it.
    std::shared_ptr<QPromise<void>> deadline = std::make_shared<QPromise<void>>();
    QStringList previews;
    int consumerExits = 0;
    AudioStorageAccess access;

    Harness()
    {
        QFile(recording).open(QIODevice::WriteOnly);
        QFile config(dir + QStringLiteral("/model/config.json"));
        // Opening a file for writing creates no parent folders, so the folder must be there before
        // `config` is opened below.
        QDir().mkpath(dir + QStringLiteral("/model"));
        config.open(QIODevice::WriteOnly);
        deadline->start();
        // A lease left by an earlier test would make `start` fail here as busy.
        TwoStageDictationCoordinator::decoderOwner().reset();
    }

    // Here a run's deadline comes only when a test says so, and held writes and
    // refinements wait for the test. At the end all of them come, so that every run the
    // test started ends and lets go of what it holds.
    ~Harness()
    {
        // `hold` goes first: a released write can set off the next save, which would otherwise
        // stop at a new gate.
        persister->hold = false;
        while (!persister->gates.empty())
            persister->releaseOne();
        refiner->hold = false;
        refiner->release();
        // A test may have ended the deadline itself, and a promise is finished just once.
        if (!deadline->future().isFinished())
            deadline->finish();
        drainEvents();
    }

    // Without a writer the run saves to the fake persister, which can hold or fail a write. Tests
    // that read the sidecar back from disk pass a real writer.
    std::shared_ptr<TwoStageDictationCoordinator> make(std::shared_ptr<TwoStageSidecarPersisting> writer = nullptr)
    {
        auto decoder = std::make_shared<ZipformerStreamingDecoder>(
            ZipformerStreamingDecoder::ModelFiles{dir + QStringLiteral("/model")},
            ZipformerStreamingDecoder::EndpointConfiguration{}, library);
        // The deadline wait captures this copy instead of the harness, unlike the two callbacks at
        // the end of the call.
        auto d = deadline;
        return TwoStageDictationCoordinator::create(
            session, recording, source, TwoStageProcessorChoice::localQwen, limits(), decoder, bank, refiner,
            writer ? writer : persister,
            [d]() -> QCoro::Task<> {
                QFuture<void> f = d->future();
                co_await f;
            },
            [this] { ++consumerExits; }, [this](const QString &p) { previews << p; });
    }

    // Sends the samples in chunks of up to 1600, each with the offset of its first sample, so the
    // chunks join without a gap. 51200 samples go out as 32 chunks at 0, 1600 and so on to 49600,
    // then `ended(51200)`. With `end` false the run stays open for more.
    static void feed(TwoStageDictationCoordinator &c, const std::vector<float> &samples, bool end = true)
    {
        for (std::size_t at = 0; at < samples.size(); at += 1600) {
            const std::size_t n = std::min<std::size_t>(1600, samples.size() - at);
            c.yield(TwoStageCaptureEvent::pcm(qint64(at), std::vector<float>(samples.begin() + at, samples.begin() + at + n)));
        }
        if (end)
            c.yield(TwoStageCaptureEvent::ended(qint64(samples.size())));
    }
};

// Makes the event that closes a sentence over the samples from `from` up to but not including
// `to`; neighbours meet when one's `to` equals the next one's `from`.
StreamingDecoderEvent closed(int seq, qint64 from, qint64 to, QString text = QStringLiteral("t"))
{
    return StreamingDecoderEvent{{}, seq, 1, StreamingDecoderEvent::Kind::endpoint, std::move(text), {from, to}, 0};
}

TEST(TwoStageDictationCoordinator, ARunGoesFromCapturedAudioToOneSavedPreparedResult)
{
    Harness h;
    auto c = h.make(std::make_shared<TwoStageSidecarWriter>(TwoStageSidecar::urlFor(h.recording), h.access));
    c->start();
    EXPECT_TRUE(c->ownsDecoderLease());
    // Two tones, each followed by a second of silence, make two sentences and a silent tail: 9600
    // + 16000 + 9600 + 16000 = 51200 samples.
    const auto samples = audio({{true, 0.6}, {false, 1.0}, {true, 0.6}, {false, 1.0}});
    Harness::feed(*c, samples);
    const TwoStagePreparedResult result = await(c->result());

    // The draft is joined from the recognizer's texts and the final text from the refiner's
    // upper-case ones, with one space between sentences.
    EXPECT_EQ(result.draftText, QStringLiteral("s0 s1"));
    EXPECT_EQ(result.finalText, QStringLiteral("S0 S1"));
    ASSERT_EQ(result.sentences.size(), 2u);
    EXPECT_EQ(result.sourceSampleCount, qint64(samples.size()));
    ASSERT_EQ(result.verifiedZeroRanges.size(), 1u); // the trailing silence
    EXPECT_EQ(result.verifiedZeroRanges[0].upper, qint64(samples.size()));
    EXPECT_EQ(result.sidecarURL, TwoStageSidecar::urlFor(h.recording));

    QFile file(result.sidecarURL);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const TwoStageSidecar saved = TwoStageSidecar::decode(file.readAll());
    EXPECT_EQ(saved.phase, QStringLiteral("prepared"));
    EXPECT_EQ(saved.endedWatermark, qint64(samples.size()));
    EXPECT_TRUE(saved.unresolvedRanges.empty());
    // The sidecar keeps the silent tail as an entry of its own, so it has three where the result
    // has two sentences.
    ASSERT_EQ(saved.sentences.size(), 3u);
    EXPECT_EQ(saved.sentences[1].candidate, QStringLiteral("S1"));
    EXPECT_EQ(saved.sentences[2].state, QStringLiteral("verifiedZero"));
    EXPECT_TRUE(c->sidecarClosed());
    EXPECT_TRUE(h.access.isIdle());
    EXPECT_TRUE(h.previews.contains(QStringLiteral("S0 S1")));
    ASSERT_TRUE(waitUntil([&] { return h.consumerExits == 1; }));
    // Asked again, the run answers with the same saved result.
    EXPECT_EQ(await(c->result()).finalText, QStringLiteral("S0 S1"));
}

TEST(TwoStageDictationCoordinator, CancellingThroughTheHandoffSavesTheFailureAndFreesTheDecoder)
{
    Harness h;
    auto writer = std::make_shared<TwoStageSidecarWriter>(TwoStageSidecar::urlFor(h.recording), h.access);
    auto c = h.make(writer);
    c->start();
    auto handoff = c->makeHandoff();
    // No end is sent, so the run cannot finish by itself before the cancel. The wait below makes
    // sure that one sentence has been closed by then.
    Harness::feed(*c, audio({{true, 0.6}, {false, 1.0}}), false);
    ASSERT_TRUE(waitUntil([&] { return !c->entries().empty(); }));
    handoff->cancel();
    // No wait is needed here: the hand-off's cancel ends the run before it returns.
    EXPECT_FALSE(c->isActive());
    EXPECT_EQ(c->failure(), TwoStageDictationError::cancelled());
    EXPECT_THROW(await(c->result()), TwoStageDictationError);
    // Closed once the writer has given the storage lease back: until then its thread
    // still releases it into the harness's access.
    ASSERT_TRUE(waitUntil([&] {
        return c->sidecarClosed() && h.access.isIdle() && !TwoStageDictationCoordinator::decoderOwner();
    }));
    QFile file(c->sidecarURL);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const TwoStageSidecar saved = TwoStageSidecar::decode(file.readAll());
    EXPECT_EQ(saved.phase, QStringLiteral("failed"));
    EXPECT_EQ(saved.error, QStringLiteral("cancelled"));
    EXPECT_EQ(saved.generation, 1);
    EXPECT_EQ(h.library->streamsDestroyed, 1);
    // The first pass stops too; until it has, it may still call into the harness.
    ASSERT_TRUE(waitUntil([&] { return h.consumerExits == 1; }));

    // A later termination changes nothing and saves nothing.
    const int revision = c->revision();
    c->terminate(TwoStageDictationError(K::coverage), true);
    EXPECT_EQ(c->failure(), TwoStageDictationError::cancelled());
    EXPECT_EQ(c->revision(), revision);
}

TEST(TwoStageDictationCoordinator, TheDeadlineEndsARunThatNeverEnds)
{
    Harness h;
    auto c = h.make();
    c->start();
    // The run got neither audio nor an end, so nothing but the deadline can stop it.
    h.deadline->finish();
    ASSERT_TRUE(waitUntil([&] { return !c->isActive(); }));
    EXPECT_EQ(c->failure(), TwoStageDictationError(K::deadlineExceeded));
    // The first pass stops too; until it has, it may still call into the harness.
    ASSERT_TRUE(waitUntil([&] { return h.consumerExits == 1; }));
}

// A run that has ended holds the decoder no more and has nothing left to do: once its
// owner lets go it goes, although its deadline (which it holds) has not come.
TEST(TwoStageDictationCoordinator, AnEndedRunIsFreedWithoutWaitingForItsDeadline)
{
    Harness h;
    std::weak_ptr<TwoStageDictationCoordinator> run;
    {
        auto c = h.make();
        c->start();
        Harness::feed(*c, audio({{true, 0.6}, {false, 1.0}}), false);
        c->terminate(TwoStageDictationError::cancelled(), true);
        // A weak pointer keeps nothing alive. Once `c` goes at the end of this block, only work
        // the run itself still has pending can hold it, and the wait below gives that time to end.
        run = c;
    }
    EXPECT_TRUE(waitUntil([&] { return run.expired(); }));
    EXPECT_FALSE(TwoStageDictationCoordinator::decoderOwner());
    EXPECT_FALSE(h.deadline->future().isFinished());
}

TEST(TwoStageDictationCoordinator, RecheckAcceptsOnlyContiguousSettledDurableSentences)
{
    // An empty `failure` means that the run must end prepared; `zeroRanges` is checked only then.
    struct Case {
        const char *name;
        std::vector<std::pair<qint64, qint64>> silent; // entries without a task
        qint64 ended;
        std::optional<K> failure;
        std::size_t zeroRanges;
    };
    // To pass, the entries must start at 0, each begin where the last one stopped, and reach
    // `ended`. In "gap" the samples 160 to 200 belong to no entry, in "overlap" the second entry
    // starts 40 samples before the first stops, and in "ends early" 160 samples are left over.
    const std::vector<Case> cases = {
        {"nothing at all", {}, 0, std::nullopt, 0},
        {"audio without entries", {}, 480, K::coverage, 0},
        {"starts late", {{160, 480}}, 480, K::coverage, 0},
        {"gap", {{0, 160}, {200, 480}}, 480, K::coverage, 0},
        {"overlap", {{0, 200}, {160, 480}}, 480, K::coverage, 0},
        {"ends early", {{0, 320}}, 480, K::coverage, 0},
        {"all silent", {{0, 160}, {160, 480}}, 480, std::nullopt, 2},
    };
    for (const Case &c : cases) {
        // A failed run stays failed, so each case gets a new harness and coordinator.
        Harness h;
        auto coordinator = h.make();
        if (c.ended > 0)
            coordinator->yield(TwoStageCaptureEvent::pcm(0, std::vector<float>(std::size_t(c.ended), 0.0f)));
        // The end is told twice, to the feed by this event and to the run by `setEnded`, because
        // the run is not started and nothing passes it on.
        coordinator->yield(TwoStageCaptureEvent::ended(c.ended));
        for (const auto &[from, to] : c.silent)
            coordinator->addEntry({closed(0, from, to, QString()), std::nullopt});
        coordinator->setEnded(c.ended);
        coordinator->recheck();
        if (c.failure) {
            EXPECT_EQ(coordinator->failure(), TwoStageDictationError(*c.failure)) << c.name;
            continue;
        }
        ASSERT_TRUE(coordinator->prepared()) << c.name;
        // A recording of nothing but silence is a success with an empty text, not a failure.
        EXPECT_EQ(coordinator->prepared()->finalText, QString()) << c.name;
        EXPECT_EQ(coordinator->prepared()->verifiedZeroRanges.size(), c.zeroRanges) << c.name;
        EXPECT_EQ(coordinator->phase(), QStringLiteral("prepared")) << c.name;
    }
}

TEST(TwoStageDictationCoordinator, RecheckWaitsForPendingWorkAndFailsOnAFailedSentence)
{
    Harness h;
    h.refiner->hold = true;
    auto c = h.make();
    c->yield(TwoStageCaptureEvent::pcm(0, std::vector<float>(480, 0.0f)));
    c->yield(TwoStageCaptureEvent::ended(480));
    c->setEnded(480);
    // The three entries cover 0 to 480 without a gap, so coverage cannot be the reason for the
    // failure. The second task's empty draft is what makes the scripted refiner fail it.
    SentenceRefinementTask first{{h.session, 0, 1}, {h.recording, {0, 160}, 16000}, QStringLiteral("a"), {}};
    SentenceRefinementTask second{{h.session, 1, 1}, {h.recording, {160, 320}, 16000}, QString(), {}};
    c->addEntry({closed(0, 0, 160, QStringLiteral("a")), first});
    c->addEntry({closed(1, 160, 320, QString()), second});
    c->addEntry({closed(2, 320, 480, QString()), std::nullopt});
    h.refiner->outcome = [](const SentenceRefinementTask &t) -> R::State {
        if (t.draft.isEmpty())
            return R::Failed{QStringLiteral("boom")};
        return R::Candidate{QStringLiteral("A")};
    };
    c->scheduler()->submit(first, nullptr);
    c->scheduler()->submit(second, nullptr);
    // Two tasks were submitted but only one gate is there: the second refinement starts after the
    // first has ended.
    ASSERT_TRUE(waitUntil([&] { return h.refiner->gates.size() == 1; }));
    c->recheck(); // first is refining, second queued behind a pending one: wait
    EXPECT_TRUE(c->isActive());
    h.refiner->release();
    ASSERT_TRUE(waitUntil([&] { return h.refiner->gates.size() == 1; }));
    h.refiner->release();
    // The test makes no further `recheck`; the end of the last refinement leads the run to its
    // verdict.
    ASSERT_TRUE(waitUntil([&] { return !c->isActive(); }));
    // The run reports its own fixed text and not the refiner's "boom".
    EXPECT_EQ(c->failure(), TwoStageDictationError::refinement(TwoStageDictationCoordinator::pendingOrFailedAudio));
}

TEST(TwoStageDictationCoordinator, PreviewShowsDurableRefinementsThenDraftsInOrder)
{
    Harness h;
    h.persister->hold = true; // nothing reaches the disk unless the test says so
    auto c = h.make();
    SentenceRefinementTask task{{h.session, 0, 1}, {h.recording, {160, 320}, 16000}, QStringLiteral("draft"), {}};
    // An entry without a task adds nothing to the preview, even though its event carries a text.
    c->addEntry({closed(0, 0, 160, QStringLiteral("ignored")), std::nullopt});
    c->addEntry({closed(1, 160, 320, QStringLiteral("draft")), task});
    StreamingDecoderEvent live3{{}, 3, 1, StreamingDecoderEvent::Kind::draft, QStringLiteral("three"), {400, 480}, 0};
    StreamingDecoderEvent live1{{}, 1, 1, StreamingDecoderEvent::Kind::draft, QStringLiteral("one"), {320, 400}, 0};
    // Set in the order 3, 1 to show that live drafts are sorted by sequence and come after the
    // closed sentences.
    c->setLiveDraft(live3);
    c->setLiveDraft(live1);
    c->publishPreview();
    EXPECT_EQ(h.previews.last(), QStringLiteral("draft one three"));
    c->scheduler()->submit(task, nullptr); // refined at once to "DRAFT"
    c->publishPreview();
    EXPECT_EQ(h.previews.last(), QStringLiteral("draft one three")); // not yet durable
    // The write is held, so the test marks the sentence durable by hand. Only now may its refined
    // text replace the draft.
    c->markDurable(task.id);
    c->publishPreview();
    EXPECT_EQ(h.previews.last(), QStringLiteral("DRAFT one three"));

    Harness empty;
    auto blank = empty.make();
    blank->publishPreview();
    // With nothing to show, the run still publishes once, an empty string.
    EXPECT_EQ(empty.previews, QStringList{QString()});
    // The feed expects its first chunk at sample 0, so offset 5 is a failure. The next publish
    // adds nothing and the count stays 1.
    blank->yield(TwoStageCaptureEvent::pcm(5, {0.0f})); // a feed failure silences the preview
    blank->publishPreview();
    EXPECT_EQ(empty.previews.size(), 1);
}

TEST(TwoStageDictationCoordinator, SnapshotListsUnresolvedRangesAndThePreferredError)
{
    Harness h;
    auto c = h.make();
    c->yield(TwoStageCaptureEvent::pcm(0, std::vector<float>(480, 0.0f)));
    TwoStageSidecar s = c->snapshot();
    EXPECT_EQ(s.sourceSampleCount, 480);
    EXPECT_FALSE(s.endedWatermark);
    // With no entries yet, all the audio received so far is unresolved.
    ASSERT_EQ(s.unresolvedRanges.size(), 1u);
    EXPECT_EQ(s.unresolvedRanges[0], (TwoStageSidecar::Samples{0, 480}));

    // This task is never given to the scheduler, so no refinement can settle it: its entry is
    // saved as "rejected" and its range stays unresolved.
    SentenceRefinementTask orphan{{h.session, 7, 1}, {h.recording, {160, 320}, 16000}, QStringLiteral("x"), {}};
    c->addEntry({closed(0, 0, 160, QString()), std::nullopt});
    c->addEntry({closed(1, 160, 320, QStringLiteral("x")), orphan});
    // The live drafts are set in the order 2, 0 and must come out sorted by sequence. They cover
    // no audio for good, so the tail from 320 to 480 is still listed as unresolved, and as one
    // range.
    StreamingDecoderEvent d2{{}, 2, 4, StreamingDecoderEvent::Kind::draft, QStringLiteral("b"), {320, 400}, 0};
    StreamingDecoderEvent d0{{}, 0, 1, StreamingDecoderEvent::Kind::draft, QStringLiteral("a"), {320, 360}, 0};
    c->setLiveDraft(d2);
    c->setLiveDraft(d0);
    c->yield(TwoStageCaptureEvent::ended(480));
    s = c->snapshot();
    EXPECT_EQ(s.sentences[0].state, QStringLiteral("verifiedZero"));
    EXPECT_EQ(s.sentences[1].state, QStringLiteral("rejected"));
    EXPECT_EQ(s.unresolvedRanges,
              (std::vector<TwoStageSidecar::Samples>{{160, 320}, {320, 480}})); // the orphan, then the tail
    EXPECT_EQ(s.verifiedZeroRanges, (std::vector<TwoStageSidecar::Samples>{{0, 160}}));
    ASSERT_EQ(s.pendingDrafts.size(), 2u);
    EXPECT_EQ(s.pendingDrafts[0].sentenceSequence, 0);
    // `s` is a copy, so its revision holds still while the second snapshot takes the next number.
    EXPECT_EQ(s.revision + 1, c->snapshot().revision);

    c->yield(TwoStageCaptureEvent::ended(480)); // a duplicate end: a feed failure
    EXPECT_EQ(c->snapshot().error, TwoStagePCMFeed::duplicateEnded);
    // The feed's error is shown only as long as the run has no failure of its own.
    c->terminate(TwoStageDictationError(K::coverage), false);
    EXPECT_EQ(c->snapshot().error, QStringLiteral("coverage")); // the run's failure comes first
}

TEST(TwoStageDictationCoordinator, SavesCoalesceAndAFailedWriteEndsTheRun)
{
    Harness h;
    h.persister->hold = true;
    auto c = h.make();
    // The first request starts a write at once with revision 1. The other three come while it is
    // held; they raise the revision to 4, but only the newest snapshot waits for its turn.
    c->requestSave();
    c->requestSave();
    c->requestSave();
    c->requestSave();
    ASSERT_EQ(h.persister->gates.size(), 1u);
    h.persister->releaseOne();
    // The count is 1 again, but this gate belongs to the second write, which starts after the
    // first is done.
    ASSERT_TRUE(waitUntil([&] { return h.persister->gates.size() == 1; }));
    h.persister->releaseOne();
    ASSERT_TRUE(waitUntil([&] { return !c->isSaving(); }));
    ASSERT_EQ(h.persister->written.size(), 2u);
    EXPECT_EQ(h.persister->written[0].revision, 1);
    EXPECT_EQ(h.persister->written[1].revision, 4); // the middle snapshots were dropped

    h.persister->hold = false;
    h.persister->failWith = QStringLiteral("disk full");
    // With `hold` off the write fails before this call returns, so the checks need no wait.
    c->requestSave();
    EXPECT_FALSE(c->isActive());
    // The writer's error is wrapped again: its textual form, persistence("disk full"), becomes the
    // message of the run's own persistence error.
    EXPECT_EQ(c->failure(), TwoStageDictationError::persistence(
                                TwoStageDictationError::persistence(QStringLiteral("disk full")).textualForm()));
    EXPECT_TRUE(c->sidecarClosed());
    const int revision = c->revision();
    c->requestSave(); // closed: no snapshot
    EXPECT_EQ(c->revision(), revision);
}

TEST(TwoStageDictationCoordinator, TerminationWithoutSaveAndAForeignLease)
{
    Harness h;
    auto c = h.make();
    const QUuid other = QUuid::createUuid();
    TwoStageDictationCoordinator::decoderOwner() = other;
    c->start(); // the decoder is busy: the run fails at once
    EXPECT_EQ(c->failure(), TwoStageDictationError::model(TwoStageDictationCoordinator::decoderBusy));
    // Releasing gives up only a lease the run itself holds, so the other owner must still be
    // there.
    c->releaseDecoderLease();
    EXPECT_EQ(TwoStageDictationCoordinator::decoderOwner(), other);
    EXPECT_FALSE(c->ownsDecoderLease());
    TwoStageDictationCoordinator::decoderOwner().reset();

    Harness quiet;
    auto run = quiet.make();
    // With `false` the run fails without a last save: no snapshot is taken, the revision stays 0
    // and the persister gets nothing.
    run->terminate(TwoStageDictationError(K::coverage), false);
    EXPECT_EQ(run->phase(), QStringLiteral("failed"));
    EXPECT_TRUE(quiet.persister->written.empty());
    EXPECT_EQ(run->revision(), 0);
}

} // namespace
} // namespace brintovale
