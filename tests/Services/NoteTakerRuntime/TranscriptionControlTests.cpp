// Post-meeting transcription through the runtime: loading the opened archive's run,
// starting it, and the generation and authority rules that keep retired work from
// touching the page or the vault.
#include "RuntimeFixtures.h"

#include "Services/FileJobs/TranscriptionJobManager.h"

#include <QPointer>
#include <QPromise>
#include <QSemaphore>
#include <atomic>
#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"
#include <QFileInfo>
#include "Models/L10n.h"
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using namespace brintovale::test::runtime;

namespace {

using Phase = NoteTakerPostMeetingCoordinator::Phase;
// This wording says playback can go on, so it fits only once saved audio is installed; tests
// without audio spell out the shorter text in place.
const QString loadPrefix = QStringLiteral("此归档暂不支持 ASR 草稿；原文件保留，可继续播放。");

// A vault, a job manager whose recogniser stand-in hears one utterance per track
// (or holds its jobs until released), and a runtime whose reader can be stopped at
// the start of one kind of operation.
struct Transcribing {
    QString work = makeTempDir(QStringLiteral("transcribing"));
    QString root = work + QStringLiteral("/vault");
    QString out = work + QStringLiteral("/out");
    // When false, the runner finishes its promise before returning, so a job is over as soon as it
    // is started. When true, promises wait in held and a run stays in flight until releaseHeld().
    bool hold = false;
    std::vector<std::pair<std::shared_ptr<QPromise<QString>>, QString>> held; // promise, source
    // The operation to stop at, as an int, with -1 for disarmed. Atomic because the reader waits
    // inside the callback while the test's own thread goes on to release it.
    std::atomic<int> blockOn{-1};
    // Set once and not cleared again, so a fixture can wait for one block only; a second wait on
    // it would pass at once.
    std::atomic<bool> blocked{false};
    QSemaphore release;
    // The provider hands the runtime a raw pointer to this manager, so it has to outlive the
    // runtime; the declaration order and the destructor both see to that.
    std::unique_ptr<TranscriptionJobManager> jobs;
    std::unique_ptr<NoteTakerRuntime> runtime;

    explicit Transcribing(bool withManager = true)
    {
        QDir().mkpath(root);
        QDir().mkpath(out);
        TranscriptionJobManager::Configuration config;
        config.spoolDirectory = work + QStringLiteral("/spool");
        // Stands in for the recogniser. The track name in the request's metadata is all that tells
        // one job from another, and it ends up in the recognised text.
        config.runner = [this](const QString &, const ImportedTranscriptionRequest &request,
                               TranscriptionJobManager::EventCallback) {
            auto promise = std::make_shared<QPromise<QString>>();
            promise->start();
            const QString source = request.sourceMetadata.value(QStringLiteral("source"));
            if (hold)
                held.emplace_back(promise, source);
            else
                complete(*promise, source);
            return promise->future();
        };
        jobs = std::make_unique<TranscriptionJobManager>(config);
        NoteTakerRuntime::ManagerProvider provider;
        // Without a manager the provider stays an empty function, not one that returns null.
        if (withManager)
            provider = [this] { return jobs.get(); };
        runtime = std::make_unique<NoteTakerRuntime>(root, std::nullopt, provider, [this](NoteTakerIOOperation op) {
            if (int(op) == blockOn.load()) {
                // Disarmed before blocked is raised, so one operation is stopped and later ones of
                // the same kind pass. The reader then sleeps until the test releases the
                // semaphore.
                blockOn = -1;
                blocked = true;
                release.acquire();
            }
        });
    }
    ~Transcribing()
    {
        // Held promises are finished while the manager and the output folder still exist; the
        // runtime then goes before the manager it points to.
        releaseHeld();
        runtime.reset();
    }

    // Writes the text and the JSON under one fresh base name and resolves to the .md path. Both
    // files must be on disk before the promise finishes, since whoever waits on it may read them
    // straight away.
    void complete(QPromise<QString> &promise, const QString &source)
    {
        RecognitionResult result;
        RecognitionUtterance u;
        u.diarizationLabel = QStringLiteral("spk_0");
        u.startTime = 0.1;
        u.endTime = 0.9;
        u.text = source + QStringLiteral(" speaks");
        result.utterances << u;
        const QString base = out + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces);
        writeFile(base + QStringLiteral(".md"), result.fullText().toUtf8());
        writeFile(base + QStringLiteral(".json"), QJsonDocument(result.toJson()).toJson(QJsonDocument::Compact));
        promise.addResult(base + QStringLiteral(".md"));
        promise.finish();
    }
    void releaseHeld()
    {
        // Promises that are already finished are skipped, because a result may be given only once.
        for (auto &[promise, source] : held)
            if (!promise->future().isFinished())
                complete(*promise, source);
        held.clear();
    }
    void activate() { finish(runtime->loadForActivation()); }
    // Reads the record from the meeting folder, not from the runtime, so it also works for a run
    // whose meeting is no longer the open one.
    Phase recordedPhase(const NoteTakerMeeting &m) const
    {
        return NoteTakerPostMeetingCoordinator::Record::decode(
                   readFile(m.folderURL + u'/' + NoteTakerPostMeetingCoordinator::recordFileName))
            .phase;
    }
};

} // namespace

TEST(NoteTakerRuntimeTranscription, WithoutAJobManagerThereIsNoRunToLoadOrStart)
{
    Transcribing t(false);
    const auto m = makeRecordedMeeting(t.root, QStringLiteral("Call"));
    t.activate();
    finish(t.runtime->open(m.relativePath));
    EXPECT_FALSE(t.runtime->transcription());
    EXPECT_FALSE(t.runtime->transcriptionIssue());
    // The start ends without an error even though there is nothing to start; the checks below show
    // that it made no task and wrote no record.
    finish(t.runtime->startSelectedTranscription(false));
    EXPECT_FALSE(t.runtime->transcriptionTask());
    EXPECT_FALSE(QFile::exists(m.folderURL + u'/' + NoteTakerPostMeetingCoordinator::recordFileName));
}

TEST(NoteTakerRuntimeTranscription, ALoadThatIsRefusedSaysWhyAndKeepsTheArchiveOpen)
{
    Transcribing t;
    const auto material = makeRecordedMeeting(t.root, QStringLiteral("Material"), 1);
    // Two different grounds for refusal: here a leftover file in the raw ASR folder, in the second
    // meeting a transcript that already has text. Each has its own failure kind.
    writeFile(material.rawASRDirectoryURL + QStringLiteral("/old.json"), "{}");
    const auto written = makeRecordedMeeting(t.root, QStringLiteral("Written"), 2);
    writeFile(written.transcriptURL, "typed by someone\n");
    t.activate();

    finish(t.runtime->open(material.relativePath));
    EXPECT_FALSE(t.runtime->transcription());
    EXPECT_EQ(t.runtime->transcriptionIssue(),
              NoteTakerRuntimeFailure::message(NoteTakerRuntimeFailureKind::existingTranscriptionMaterial));
    ASSERT_TRUE(t.runtime->archivedText(material.relativePath));

    finish(t.runtime->open(written.relativePath));
    EXPECT_FALSE(t.runtime->transcription());
    // Without saved audio loaded, playing on is not offered.
    EXPECT_EQ(t.runtime->transcriptionIssue(), QStringLiteral("此归档暂不支持 ASR 草稿；原文件保留。 ") +
                                                   NoteTakerRuntimeFailure::message(NoteTakerRuntimeFailureKind::readOnly));
    // With its saved audio loaded, it is.
    const NoteTakerVault vault(QUrl::fromLocalFile(QFileInfo(t.root).canonicalFilePath()));
    // The meeting is not opened again: the same refusal is worded anew from whether playback is
    // loaded at the time of asking.
    t.runtime->installPlayback(NoteTakerPlaybackInventory::meeting(vault, written.relativePath), written.relativePath);
    EXPECT_EQ(t.runtime->transcriptionIssue(),
              loadPrefix + u' ' + NoteTakerRuntimeFailure::message(NoteTakerRuntimeFailureKind::readOnly));
    EXPECT_EQ(t.runtime->archivedText(written.relativePath)->transcript, QStringLiteral("typed by someone\n"));
    EXPECT_EQ(readFile(written.transcriptURL), QByteArray("typed by someone\n"));
}

TEST(NoteTakerRuntimeTranscription, AnInvalidationDuringTheDraftContextReadLeavesNoTrace)
{
    Transcribing t;
    // No fragments: the context read fails once it has taken the inventory.
    const auto m = makeMeeting(t.root, QStringLiteral("Silent"), QStringLiteral("stopped"));
    t.activate();
    finish(t.runtime->open(m.relativePath));
    ASSERT_TRUE(t.runtime->transcriptionIssue()); // undisturbed, the refusal shows

    // Armed only after the first open, whose own inventory read would otherwise have been the one
    // to stop.
    t.blockOn = int(NoteTakerIOOperation::playback);
    // Kept running instead of finished here, because it cannot end until the semaphore is released
    // below.
    Running opening(t.runtime->open(m.relativePath));
    ASSERT_TRUE(spinUntil([&] { return t.blocked.load(); }));
    // The invalidation must come before the release, so that the read returns its failure to a
    // load that has already been retired. That failure is then dropped, unlike the one shown
    // above.
    t.runtime->invalidateTranscription();
    t.release.release();
    opening.finish();
    EXPECT_FALSE(t.runtime->transcription());
    EXPECT_FALSE(t.runtime->transcriptionIssue());
}

TEST(NoteTakerRuntimeTranscription, AStartWhoseContextReadStraddlesAnInvalidationIsCancelled)
{
    Transcribing t;
    const auto m = makeRecordedMeeting(t.root, QStringLiteral("Call"));
    t.activate();
    finish(t.runtime->open(m.relativePath));
    ASSERT_TRUE(t.runtime->transcription());

    t.blockOn = int(NoteTakerIOOperation::playback);
    Running starting(t.runtime->startSelectedTranscription(false));
    ASSERT_TRUE(spinUntil([&] { return t.blocked.load(); }));
    t.runtime->invalidateTranscription();
    t.release.release();
    starting.finish();
    // Unlike a load, which goes silent when invalidated, a start that was asked for reports its
    // cancellation.
    EXPECT_EQ(t.runtime->transcriptionIssue(), QString::fromUtf8(CancellationError().what()));
    // Nothing was authorised or run.
    EXPECT_FALSE(t.runtime->transcription()->record().draftPublication);
    EXPECT_TRUE(t.jobs->jobs().isEmpty());
}

TEST(NoteTakerRuntimeTranscription, OpeningAnotherMeetingDuringARunStopsItBeforeItPublishes)
{
    Transcribing t;
    t.hold = true;
    const auto a = makeRecordedMeeting(t.root, QStringLiteral("A"), 1);
    const auto b = makeRecordedMeeting(t.root, QStringLiteral("B"), 2);
    t.activate();
    finish(t.runtime->open(a.relativePath));
    const QByteArray before = readFile(a.transcriptURL);

    Running run(t.runtime->startSelectedTranscription(false));
    // A held promise proves that the run has got as far as the recogniser, so the switch below
    // interrupts real work.
    ASSERT_TRUE(spinUntil([&] { return !t.held.empty(); }));
    ASSERT_TRUE(t.runtime->transcriptionTask());
    // A second start while the run is active returns at once.
    finish(t.runtime->startTranscription(false));
    EXPECT_FALSE(run.done());

    finish(t.runtime->open(b.relativePath)); // waits for the run to stop
    // Checked without waiting: the open may not return while the old meeting's run is still going.
    ASSERT_TRUE(run.done());
    run.finish();
    EXPECT_FALSE(t.runtime->transcriptionTask());
    EXPECT_EQ(t.recordedPhase(a), Phase::cancelled);

    // The recogniser finishes late: nobody publishes for the retired run.
    t.releaseHeld();
    // Waiting for the jobs to end and then draining events gives a stray publication its chance to
    // happen; comparing the transcript earlier could pass too soon.
    ASSERT_TRUE(spinUntil([&] {
        for (const auto &job : t.jobs->jobs())
            if (!isTerminal(job.status))
                return false;
        return true;
    }));
    drainEvents();
    EXPECT_EQ(readFile(a.transcriptURL), before);
    EXPECT_EQ(t.recordedPhase(a), Phase::cancelled);
}

TEST(NoteTakerRuntimeTranscription, ACancelledRunStaysShownUntilTheNextStartReloadsAndReachesADraft)
{
    Transcribing t;
    t.hold = true;
    const auto m = makeRecordedMeeting(t.root, QStringLiteral("Call"));
    t.activate();
    finish(t.runtime->open(m.relativePath));
    Running run(t.runtime->startSelectedTranscription(false));
    ASSERT_TRUE(spinUntil([&] { return !t.held.empty(); }));
    // A QPointer turns null when its object is deleted, which is how the test later tells a
    // replaced coordinator from a reused one.
    QPointer<NoteTakerPostMeetingCoordinator> cancelled = t.runtime->transcription();

    t.runtime->invalidateTranscription(); // the page's cancel
    run.finish();
    // Cancelling leaves the coordinator in place, so the page can still show the cancelled phase,
    // and raises no issue.
    EXPECT_EQ(t.runtime->transcription(), cancelled.data());
    EXPECT_EQ(cancelled->record().phase, Phase::cancelled);
    EXPECT_FALSE(t.runtime->transcriptionIssue());

    // Holding is switched off before the restart, so the new run's jobs complete at once; the old
    // ones are let go as well.
    t.hold = false;
    t.releaseHeld();
    finish(t.runtime->startSelectedTranscription(true));
    EXPECT_TRUE(cancelled.isNull()); // reloaded: a new coordinator under a new authority
    ASSERT_TRUE(t.runtime->transcription());
    const auto &record = t.runtime->transcription()->record();
    ASSERT_EQ(record.phase, Phase::correcting) << record.error.value_or(QString()).toStdString();
    const QString text = QString::fromUtf8(readFile(m.transcriptURL));
    // Traced for one track: source "system" and label "spk_0" give "system [system:spk_0]",
    // followed by the utterance "system speaks".
    EXPECT_TRUE(text.contains(QStringLiteral("system [system:spk_0]: system speaks"))) << text.toStdString();
    // The text held for the page is refreshed by the run itself, with no second open.
    EXPECT_EQ(t.runtime->archivedText(m.relativePath)->transcript, text);
}

TEST(NoteTakerRuntimeTranscription, ATranscriptChangedSinceTheLoadGetsNoAudioPrepared)
{
    Transcribing t;
    const auto m = makeRecordedMeeting(t.root, QStringLiteral("Call"));
    t.activate();
    finish(t.runtime->open(m.relativePath));
    ASSERT_TRUE(t.runtime->transcription());
    // Still a blank transcript, but not the bytes the load read.
    writeFile(m.transcriptURL, "---\ntitle: Call\n---\n");
    // The start itself completes normally; the refusal is found in the record, as a failed phase
    // with its error.
    finish(t.runtime->startSelectedTranscription(false));
    const auto &record = t.runtime->transcription()->record();
    EXPECT_EQ(record.phase, Phase::failed);
    EXPECT_EQ(record.error, NoteTakerRuntimeFailure::message(NoteTakerRuntimeFailureKind::unavailable))
        << record.error.value_or(QString()).toStdString();
    // No working folder and no job: the changed transcript is noticed before anything is prepared,
    // and its new bytes are left alone.
    EXPECT_FALSE(QFile::exists(m.folderURL + QStringLiteral("/.brintovale")));
    EXPECT_TRUE(t.jobs->jobs().isEmpty());
    EXPECT_EQ(readFile(m.transcriptURL), QByteArray("---\ntitle: Call\n---\n"));
}

// A published draft edited by hand: the edit stands and the page says so, offering
// neither a reload that would not help nor playback without saved audio loaded.
TEST(NoteTakerRuntimeTranscription, ADraftEditedByHandIsSaidToBeKept)
{
    Transcribing t;
    const auto m = makeRecordedMeeting(t.root, QStringLiteral("Call"));
    t.activate();
    finish(t.runtime->open(m.relativePath));
    finish(t.runtime->startSelectedTranscription(false));
    ASSERT_TRUE(t.runtime->transcription());
    // The draft must really be published first, so that the line added next counts as an edit to
    // it and not as text typed before any run.
    ASSERT_EQ(t.runtime->transcription()->record().phase, Phase::correcting);
    writeFile(m.transcriptURL, readFile(m.transcriptURL) + "\nMy own line.\n");

    finish(t.runtime->open(m.relativePath));
    const QString issue = t.runtime->transcriptionIssueText();
    EXPECT_EQ(issue, QStringLiteral("此归档暂不支持 ASR 草稿；原文件保留。 转录稿已在应用外修改；修改已保留，ASR 草稿不会覆盖它。"))
        << issue.toStdString();
    // The language is shared by the whole process, so it is put back at the end. The checks in
    // between use EXPECT, so a mismatch does not return early and leave later tests in English.
    const QString before = L10n::language();
    L10n::setLanguage(QStringLiteral("en"));
    finish(t.runtime->open(m.relativePath)); // texts are made in the language of their moment
    EXPECT_EQ(t.runtime->transcriptionIssueText(),
              QStringLiteral("This archive does not support an ASR draft yet; the original files are kept. The transcript was "
                             "changed outside Brintovale; the change is kept and no ASR draft will overwrite it."));
    L10n::setLanguage(before);
    // The added line is still last after a published draft and two further opens.
    EXPECT_TRUE(QString::fromUtf8(readFile(m.transcriptURL)).endsWith(QStringLiteral("My own line.\n")));
}
