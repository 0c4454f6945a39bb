/*
 * Checks the end of a two-stage dictation, from the hand-off of a prepared result to its delivery,
 * and the streaming decoder and engine that lead up to it. The fixture supplies a recording, a
 * matching sidecar and dependencies that only count or store what they are given, then runs
 * PreparedDictationFinish over a hand-off whose prepare step returns or throws what the test
 * chose. Decoder cases count the destruction of native handles through a fake library. The last
 * test drives a coordinator with generated audio and accepts either a result that covers it or a
 * refinement failure.
 */
#include "TwoStageFakes.h"

#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Services/DictationSession/PreparedDictationFinish.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/StageError.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TwoStageSidecar.h"
#include "Services/TwoStageDictation/Run/LocalQwenSentenceRefiner.h"
#include "Services/TwoStageDictation/Run/TwoStageDictationCoordinator.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <cmath>
#include <gtest/gtest.h>

namespace brintovale {
namespace {

using namespace test;

// Tests vary one thing at a time by changing members before run(). The hand-off reads prepared and
// prepareFails only when its prepare step is called, but the sidecar is a file written in SetUp(),
// so a change to choice takes effect only after another writeSidecar(). The callbacks capture the
// fixture, which must therefore outlive every hand-off and finish.
struct FinishFixture : ::testing::Test {
    QString folder = makeTempDir(QStringLiteral("finish"));
    QString recording = folder + QStringLiteral("/recording.wav");
    QUuid session = QUuid::createUuid();
    QUuid source = QUuid::createUuid();
    TwoStagePreparedResult prepared;
    std::optional<TwoStageDictationError> prepareFails;
    DictationSessionDependencies deps;
    std::vector<std::pair<QUuid, DictationCheckpoint>> checkpoints;
    std::vector<DictationEvent> events;
    int deliveries = 0, finalized = 0;
    DictationDeliveryOutcome reports = DictationDeliveryOutcome::confirmedDelivery;
    QString choice = QStringLiteral("localQwen");

    void SetUp() override
    {
        QFile f(recording);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("RIFF");
        f.close();
        prepared.finalText = QStringLiteral("hello world");
        prepared.draftText = QStringLiteral("helo world");
        prepared.sourceSampleCount = 48000;
        // The finish compares identities through this file, so it must lie beside the recording
        // and carry the same session and source as the hand-off.
        prepared.sidecarURL = TwoStageSidecar::urlFor(recording);
        writeSidecar(session);
        deps.updateRecord = [this](const QUuid &id, const DictationCheckpoint &c) { checkpoints.push_back({id, c}); };
        deps.finalizeDelivery = [this](const QUuid &, const QString &, DictationDeliveryOutcome) { ++finalized; };
        deps.deliverPrepared = [this](const QString &, const TwoStageDictationHandoff &)
            -> QCoro::Task<DictationDeliveryOutcome> {
            // The count goes up before the outcome is reported, so it records attempts, including
            // those reported as not confirmed.
            ++deliveries;
            co_return reports;
        };
    }
    // Opening for writing truncates, so a second call replaces the sidecar with one for the given
    // owner.
    void writeSidecar(const QUuid &owner)
    {
        TwoStageSidecar s;
        s.sessionID = owner;
        s.sourceEventID = source;
        s.archiveURL = recording;
        s.processorChoice = choice;
        s.phase = QStringLiteral("prepared");
        QFile f(TwoStageSidecar::urlFor(recording));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(s.encode());
    }
    std::shared_ptr<TwoStageDictationHandoff> handoff()
    {
        auto prepare = [this](const RecordingArtifact &) -> QCoro::Task<TwoStagePreparedResult> {
            if (prepareFails)
                throw *prepareFails;
            TwoStagePreparedResult copy = prepared; // co_return of a member would move it away
            co_return copy;
        };
        return std::make_shared<TwoStageDictationHandoff>(session, source, recording, nullptr, prepare, [] {});
    }
    DictationRequest request(DictationMode mode = DictationMode::dictate) const
    {
        DictationRequest r;
        r.artifact = {recording, std::nullopt, source, std::nullopt};
        r.mode = mode;
        return r;
    }
    ArchivedAudio archived(const QString &url) const
    {
        ArchivedAudio a;
        a.url = url;
        a.folderURL = QFileInfo(url).path();
        return a;
    }
    // Blocks until the finish completes and lets its exceptions through to the caller. The archive
    // is fixed to the real recording path even when the request names another, which the link case
    // relies on. Each call gets a fresh record id unless the caller passes std::nullopt.
    DictationResult run(const DictationRequest &r, std::shared_ptr<TwoStageDictationHandoff> h,
                        std::optional<QUuid> recordID = QUuid::createUuid())
    {
        PreparedDictationFinish finish(deps);
        return await(finish.finish(r, std::move(h), archived(recording), recordID,
                                   [this](const DictationEvent &e) { events.push_back(e); }));
    }
    // Only StageError is turned into its message. Any other exception passes through and fails the
    // test, and the placeholder text makes a missing error show up as a mismatch.
    template <typename F> QString stageErrorOf(F &&f)
    {
        try {
            f();
        } catch (const StageError &e) {
            return e.message();
        }
        return QStringLiteral("(no stage error)");
    }
};

TEST_F(FinishFixture, DeliversOnceWithCheckpointsAndFinalizesAConfirmedDelivery)
{
    auto h = handoff();
    const DictationResult result = run(request(), h);
    ASSERT_TRUE(result.isCompleted());
    EXPECT_EQ(deliveries, 1);
    EXPECT_EQ(finalized, 1);
    ASSERT_EQ(checkpoints.size(), 4u);
    // The first checkpoint carries the draft, "helo world", and not the refined "hello world", so
    // the raw transcript is on record before the later steps.
    EXPECT_EQ(checkpoints[0].second, DictationCheckpoint{DictationCheckpoint::Transcribed{QStringLiteral("helo world")}});
    EXPECT_EQ(events.size(), 4u);
    EXPECT_TRUE(h->deliveryClaimed());
    // The same hand-off again: a cancellation, no second delivery.
    EXPECT_THROW(run(request(), h), CancellationError);
    EXPECT_EQ(deliveries, 1);
}

TEST_F(FinishFixture, IdentityChecks)
{
    // Another mode cancels the hand-off.
    auto h = handoff();
    // The mode is the only thing that differs from a valid request. The refusal also cancels the
    // hand-off, unlike the foreign sidecar below, which leaves it usable.
    EXPECT_EQ(stageErrorOf([&] { run(request(DictationMode::translate), h); }),
              QStringLiteral("实验听写归档身份不匹配；录音已保留"));
    EXPECT_TRUE(h->isCancelled());

    // The archive reached through a link is the same recording.
    const QString link = folder + QStringLiteral("/link.wav");
    ASSERT_TRUE(QFile::link(recording, link));
    DictationRequest linked = request();
    // The request now says link.wav while the archive still says recording.wav, so a plain
    // comparison of the two paths would refuse it.
    linked.artifact.url = link;
    EXPECT_TRUE(run(linked, handoff()).isCompleted());

    // A sidecar of another run: refused, and the hand-off stays usable.
    writeSidecar(QUuid::createUuid());
    auto kept = handoff();
    EXPECT_EQ(stageErrorOf([&] { run(request(), kept); }), QStringLiteral("实验听写恢复记录身份不匹配；录音已保留"));
    EXPECT_FALSE(kept->isCancelled());

    // A sidecar that is missing, a folder, or in another folder.
    const QStringList places{folder + QStringLiteral("/missing.json"), folder,
                             makeTempDir(QStringLiteral("elsewhere")) + QStringLiteral("/recording.wav.two-stage.json")};
    for (const QString &where : places) {
        prepared.sidecarURL = where;
        EXPECT_EQ(stageErrorOf([&] { run(request(), handoff()); }), QStringLiteral("实验听写恢复记录保存失败；录音已保留"));
    }
}

TEST_F(FinishFixture, EmptyTextEndsAsNoContentOnlyOverVerifiedSilence)
{
    // Text of nothing but whitespace counts as empty. The recording has 48000 samples, and the
    // ranges 0 to 16000 and 16000 to 48000 meet without a gap, so the whole of it is proven
    // silent.
    prepared.finalText = QStringLiteral(" \n ");
    prepared.draftText = QString();
    prepared.verifiedZeroRanges = {{0, 16000}, {16000, 48000}};
    const DictationResult silent = run(request(), handoff());
    ASSERT_TRUE(silent.as<DictationResult::NoContent>());
    EXPECT_EQ(silent.as<DictationResult::NoContent>()->reason, DictationNoContentReason::trivialTranscript);
    EXPECT_TRUE(events.empty());
    // Neither list proves silence: the first leaves samples 16000 to 20000 unaccounted for, and
    // the second runs 2000 samples past the end at 48000. An empty candidate is then an error,
    // because speech may have been lost.
    for (const std::vector<SampleRange> &ranges : {std::vector<SampleRange>{{0, 16000}, {20000, 48000}},
                                                   std::vector<SampleRange>{{0, 50000}}}) {
        prepared.verifiedZeroRanges = ranges;
        EXPECT_EQ(stageErrorOf([&] { run(request(), handoff()); }), QStringLiteral("实验听写候选为空；录音和原稿已保留"));
    }
}

TEST_F(FinishFixture, HeadlessUnconfirmedAndWithoutRecord)
{
    DictationRequest headless = request();
    headless.execution = DictationRequest::Execution::headless;
    // Headless execution completes with the text but calls neither the delivery nor the finalizer,
    // so its outcome can only be unconfirmed.
    const DictationResult h = run(headless, handoff());
    EXPECT_EQ(deliveries, 0);
    EXPECT_EQ(finalized, 0);
    ASSERT_TRUE(h.isCompleted());
    EXPECT_EQ(h.as<DictationCompleted>()->delivery, DictationDeliveryOutcome::unconfirmedDelivery);

    // Text left on the clipboard is not proof that it reached its target, so the completed result
    // reports it as unconfirmed.
    reports = DictationDeliveryOutcome::clipboardAvailable;
    const DictationResult clip = run(request(), handoff());
    EXPECT_EQ(clip.as<DictationCompleted>()->delivery, DictationDeliveryOutcome::unconfirmedDelivery);

    reports = DictationDeliveryOutcome::confirmedDelivery;
    checkpoints.clear();
    events.clear();
    // With no record id there is nothing to checkpoint, yet the four events are still emitted, and
    // the result carries the recovery data itself.
    const DictationResult noRecord = run(request(), handoff(), std::nullopt);
    EXPECT_TRUE(checkpoints.empty());
    EXPECT_EQ(events.size(), 4u);
    EXPECT_TRUE(noRecord.as<DictationCompleted>()->recovery.has_value()); // kept without a record
}

TEST_F(FinishFixture, RefinementFailureMapsByTheSidecarsProcessor)
{
    // SetUp() wrote "localQwen" into the sidecar, and under that processor the refinement error
    // comes out with its own type. Under "configuredText" the same error becomes a StageError with
    // the same localized text. Cancellation becomes CancellationError under that second processor
    // too.
    prepareFails = TwoStageDictationError::refinement(QStringLiteral("Pending/failed nonzero audio"));
    EXPECT_THROW(run(request(), handoff()), TwoStageDictationError);
    choice = QStringLiteral("configuredText");
    writeSidecar(session);
    EXPECT_EQ(stageErrorOf([&] { run(request(), handoff()); }), prepareFails->localizedDescription());
    prepareFails = TwoStageDictationError::cancelled();
    EXPECT_THROW(run(request(), handoff()), CancellationError);
}

TEST(ZipformerStreamingDecoder, CancelAndUnloadReleaseEachHandleOnce)
{
    const QString dir = makeTempDir(QStringLiteral("decoder"));
    // The temporary QFile creates an empty config.json and closes it when destroyed. The decoder
    // accepts this directory, while the "/none" path further down is refused.
    QFile(dir + QStringLiteral("/config.json")).open(QIODevice::WriteOnly);
    auto library = std::make_shared<CountingRecognizerLibrary>();
    using F = ZipformerStreamingDecoder::Failure::Kind;
    // Only the decoder's own Failure is translated; std::nullopt means the call threw nothing.
    auto failureOf = [](auto &&f) -> std::optional<F> {
        try {
            f();
        } catch (const ZipformerStreamingDecoder::Failure &e) {
            return e.kind;
        }
        return std::nullopt;
    };
    {
        ZipformerStreamingDecoder decoder({dir}, {}, library);
        const QUuid a = QUuid::createUuid();
        EXPECT_EQ(failureOf([&] { decoder.cancelBlocking(a); }), F::noActiveSession);
        decoder.startBlocking(a, 0);
        EXPECT_EQ(failureOf([&] { decoder.cancelBlocking(QUuid::createUuid()); }), F::sessionMismatch);
        // The session started at sample 0, so a block at 5 is discontinuous. The next block starts
        // correctly but holds 2.0, which is over full scale. Neither refusal ends the session,
        // since the cancel that follows still finds it.
        EXPECT_EQ(failureOf([&] { decoder.appendBlocking({0.1f}, 5, a); }), F::discontinuity);
        EXPECT_EQ(failureOf([&] { decoder.appendBlocking({0.1f, 2.0f}, 0, a); }), F::invalidPCM);
        // Cancelling destroys the stream but keeps the recognizer for the next session. The id
        // stays used up: starting it again is refused even though no session is active.
        decoder.cancelBlocking(a);
        EXPECT_EQ(library->streamsDestroyed, 1);
        EXPECT_EQ(library->recognizersDestroyed, 0);
        EXPECT_FALSE(decoder.activeSession());
        EXPECT_EQ(failureOf([&] { decoder.cancelBlocking(a); }), F::noActiveSession);
        EXPECT_EQ(failureOf([&] { decoder.startBlocking(a, 0); }), F::reusedSessionID);
        decoder.startBlocking(QUuid::createUuid(), 0);
        decoder.unload();
        // A repeated unload must not destroy anything again. The totals are two streams, one per
        // session, and a single recognizer that served both.
        decoder.unload();
        EXPECT_EQ(library->streamsDestroyed, 2);
        EXPECT_EQ(library->recognizersDestroyed, 1);
    }
    // Dropping a decoder with a live session releases the stream before the recognizer.
    auto second = std::make_shared<CountingRecognizerLibrary>();
    {
        ZipformerStreamingDecoder decoder({dir}, {}, second);
        decoder.startBlocking(QUuid::createUuid(), 0);
    }
    // The stream was made from the recognizer, so destroying them the other way round would leave
    // it referring to a freed owner.
    EXPECT_EQ(second->destroyOrder, (std::vector<std::string>{"stream", "recognizer"}));
    EXPECT_EQ(failureOf([&] { ZipformerStreamingDecoder({dir + QStringLiteral("/none")}, {}, second); }),
              F::invalidModelDirectory);
    // The directory is valid here, so the negative second value is what gets refused.
    EXPECT_EQ(failureOf([&] { ZipformerStreamingDecoder({dir}, {0.8f, -1.0f, 20.0f}, second); }),
              F::invalidEndpointConfiguration);
}

// The whole path over the real engine: a synthetic checkpoint both passes read.
TEST(TwoStageDictationOverTheEngine, ASyntheticCheckpointRunsToAPreparedResult)
{
    const QString dir = makeTempDir(QStringLiteral("engine"));
    const QString model = dir + QStringLiteral("/model");
    qwen3::SyntheticCheckpoint checkpoint;
    qwen3::SyntheticSpec shape;
    shape.keepWeights = false;
    QString error;
    ASSERT_TRUE(checkpoint.write(model, shape, &error)) << error.toStdString();
    // The same library object backs both passes: the recognition model loaded here goes to the
    // sentence refiner, and the streaming decoder reads the same directory through it.
    auto models = std::make_shared<Qwen3SpeechModelLibrary>();
    auto recognition = models->loadRecognitionModel({model, QStringLiteral("synthetic/qwen3")});
    ASSERT_TRUE(recognition);

    const QString recording = dir + QStringLiteral("/recording.wav");
    QFile(recording).open(QIODevice::WriteOnly);
    // Declared ahead of the coordinator so that it is destroyed after it, as the sidecar writer is
    // given this object for its lease.
    AudioStorageAccess access;
    // The decoder owner is reached through a static call and can carry over between tests in one
    // process, so it is cleared before the run.
    TwoStageDictationCoordinator::decoderOwner().reset();
    auto coordinator = TwoStageDictationCoordinator::create(
        QUuid::createUuid(), recording, QUuid::createUuid(), TwoStageProcessorChoice::localQwen,
        TwoStageLimits{64, 4000, 16000 * 30, 16000 * 120, 16000 * 600},
        std::make_shared<ZipformerStreamingDecoder>(ZipformerStreamingDecoder::ModelFiles{model},
                                                    ZipformerStreamingDecoder::EndpointConfiguration{},
                                                    makeSpeechModelStreamingLibrary(models)),
        std::make_shared<TwoStageSentencePCMStore>(16000 * 120), std::make_shared<LocalQwenSentenceRefiner>(recognition),
        std::make_shared<TwoStageSidecarWriter>(TwoStageSidecar::urlFor(recording), access), nullptr, [] {},
        [](const QString &) {});
    coordinator->start();
    // One second of a modulated tone, at most 0.3 in amplitude, is followed by one second of exact
    // zeros. That makes 32000 samples, or 20 full blocks of 1600. The length must remain a
    // multiple of 1600, because the loop below always copies a whole block and would otherwise
    // read past the end.
    std::vector<float> samples;
    for (int i = 0; i < 16000; ++i)
        samples.push_back(0.3f * float(std::sin(i * 0.07)) * float(std::sin(i * 0.0009)));
    samples.resize(samples.size() + 16000, 0.0f);
    for (std::size_t at = 0; at < samples.size(); at += 1600)
        coordinator->yield(TwoStageCaptureEvent::pcm(
            qint64(at), std::vector<float>(samples.begin() + at, samples.begin() + at + 1600)));
    // The watermark must equal the 32000 samples yielded, or the feed reports a mismatch.
    coordinator->yield(TwoStageCaptureEvent::ended(qint64(samples.size())));

    std::optional<TwoStagePreparedResult> result;
    std::optional<TwoStageDictationError> failure;
    // The error is stored instead of ending the test here, so the lease check below applies to
    // both outcomes.
    try {
        result = await(coordinator->result());
    } catch (const TwoStageDictationError &e) {
        failure = e;
    }
    // However it ends, the run gives the storage lease back (a failure answers before
    // the writer has finished, whose thread would then release into a gone access).
    EXPECT_TRUE(waitUntil([&] { return access.isIdle(); }));
    // Random weights may or may not yield words; either way the run settles into a
    // result that covers the recording, or names the sentence it could not refine.
    if (failure) {
        EXPECT_EQ(failure->kind(), TwoStageDictationError::Kind::refinement) << failure->textualForm().toStdString();
        return;
    }
    EXPECT_EQ(result->sourceSampleCount, qint64(samples.size()));
    // Each sample should be counted once, either as verified silence or as part of a sentence.
    // Where the decoder places the boundaries does not matter, as long as the counts add up to
    // 32000.
    qint64 covered = 0;
    for (const auto &r : result->verifiedZeroRanges)
        covered += r.count();
    for (const auto &s : result->sentences)
        covered += s.task.audio.sampleRange.count();
    EXPECT_EQ(covered, qint64(samples.size()));
    EXPECT_TRUE(QFileInfo::exists(result->sidecarURL));
}

} // namespace
} // namespace brintovale
