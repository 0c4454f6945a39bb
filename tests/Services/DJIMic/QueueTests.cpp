/*
 * Tests the file transcription queue together with the job manager and the device manifest. A file
 * or device recording becomes a waiting row, is submitted as a job and takes that job's
 * identifier. From then on changes in the manager's job list are mirrored into the row, and for
 * device recordings into the manifest. The fixture's job calls are finished or failed by hand, by
 * index, so a test decides when each job ends. Restart tests destroy the queue and then the
 * manager, and build both again from the saved job list.
 */
#include "DJIMicFixtures.h"
#include "Platform/Core/UtcZone.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include <qcoro/qcorotask.h>

using namespace brintovale;
using namespace brintovale::test;
using ItemStatus = FileTranscriptionQueueItemStatus;
using JobStatus = ImportedTranscriptionJobStatus;

namespace {

struct QueueFixture {
    ManagerFixture jobs;
    QString files = makeTempDir(QStringLiteral("files"));
    std::unique_ptr<TranscriptionManifestStore> manifest =
        std::make_unique<TranscriptionManifestStore>(QDir(makeTempDir(QStringLiteral("m"))).filePath(TranscriptionManifestStore::fileName));
    // The queue keeps plain pointers to the manifest and the manager. Members are destroyed in
    // reverse order, so declaring it after both makes it go first.
    std::unique_ptr<TranscriptionJobManager> manager;
    std::unique_ptr<FileTranscriptionQueue> queue;
    QStringList failures;
    QStringList completions;
    QStringList taskTexts;

    // Without a manager, rows are added but no jobs exist, which suits the tests of pure list
    // behaviour. The limit has to be set before make() builds the manager.
    explicit QueueFixture(bool bound = true, int maxQueued = 20)
    {
        jobs.maxQueued = maxQueued;
        if (bound)
            manager = jobs.make();
        makeQueue();
    }
    // Captures the manager pointer as it is now, so it has to be called again whenever the manager
    // has been replaced. The manifest stays the same across such restarts.
    void makeQueue()
    {
        queue = std::make_unique<FileTranscriptionQueue>(
            FileTranscriptionQueue::Dependencies{manifest.get(), manager.get(), {}, {}, {}});
        queue->setDeviceReports({[this](const QString &t) { failures << t; },
                                 [this](const QString &p) { completions << p; }});
        queue->onTaskDescriptionUpdate = [this](const QString &t) { taskTexts << t; };
    }
    // The fixed modification time gives a file of the same name and size the same key in every
    // run.
    QString file(const QString &name, qint64 size = 32) { return writeRecording(files, name, size, 1700000000); }
    // The file lies under DJI/ while the candidate's relative path is just the name, as if DJI
    // were the volume. One size goes to both, so file and key agree.
    RecordingCandidate device(const QString &name, qint64 size = 32)
    {
        return candidate(file(QStringLiteral("DJI/") + name, size), name, size);
    }
    QStringList names() const
    {
        QStringList out;
        for (const auto &i : queue->items())
            out << QFileInfo(i.url).fileName();
        return out;
    }
    // QList::at() asserts on a bad index, so a condition that may run while the list is empty has
    // to test for that first.
    const FileTranscriptionQueueItem &row(int i) const { return queue->items().at(i); }
    // Blocks on the coroutine while events keep being processed, and returns how many files were
    // accepted.
    int admit(const QStringList &urls) { return QCoro::waitFor(queue->admitManualFiles(urls)); }
    int admitDevice(const QList<RecordingCandidate> &c) { return QCoro::waitFor(queue->admitDJICandidates(c)); }
    // Counts all calls since the fixture was made or the list was cleared, not the ones running
    // now; the second job of a test needs 2 here even when the first has ended.
    bool waitRunning(int calls) { return waitUntil([&] { return jobs.calls.size() >= calls; }, 10000); }
};

} // namespace

TEST(QueueAdmission, duplicatesWithinACallAcrossStatusesAndAcrossSourcesFollowTheirOwnSets)
{
    QueueFixture fx(false);
    const QString a = fx.file(QStringLiteral("a.wav"));
    const QString dotted = QFileInfo(a).absolutePath() + QStringLiteral("/./a.wav");
    // Three spellings of one file give one row: the repeated path and the one with /./ both reduce
    // to the path already taken.
    EXPECT_EQ(fx.queue->enqueueManualFiles({a, a, dotted}, false), 1);
    EXPECT_EQ(fx.row(0).url, a);
    EXPECT_EQ(fx.taskTexts, QStringList{QStringLiteral("已加入 1 个文件到转录队列")});

    auto items = fx.queue->items();
    items[0].status = ItemStatus::failed; // a failed row still refuses a re-admission
    fx.queue->setItems(items);
    EXPECT_EQ(fx.queue->enqueueManualFiles({dotted}, false), 0);
    EXPECT_EQ(fx.taskTexts.size(), 1); // nothing added, nothing said

    // A device row of the same file is another set; candidates dedupe by manifest key.
    const auto c = candidate(a, QStringLiteral("a.wav"), 32);
    auto changed = c;
    changed.fileSize = 33;
    // The id has to be computed again after the size changed; a copied id would make this
    // candidate a duplicate of c.
    changed.id = TranscriptionManifestStore::manifestKey(changed);
    // The second c is dropped, and the one with size 33 has a key of its own, so two rows are
    // added even though all three name the same file.
    EXPECT_EQ(fx.queue->enqueueDJICandidates({c, c, changed}, false), 2);
    EXPECT_EQ(fx.queue->enqueueDJICandidates({c}, false), 0);
    ASSERT_TRUE(fx.manifest->entry(c.id));
    EXPECT_EQ(fx.manifest->entry(c.id)->status, TranscriptionManifestStatus::queued); // refused, still marked
    // One manual row and two device rows, all for the same path.
    EXPECT_EQ(fx.queue->items().size(), 3);

    // The readiness gate refuses before anything is written.
    FileTranscriptionQueue gated({fx.manifest.get(), nullptr,
                                  [](TranscriptionModel) { return ImportedTranscriptionReadiness{ImportedTranscriptionReadiness::Kind::checking, {}}; },
                                  [] { return TranscriptionModel{}; }, {}});
    // The readiness callback answers checking, which is enough to refuse. The fixture's queue has
    // no such callback and admits files without asking.
    EXPECT_EQ(gated.enqueueManualFiles({a}, false), 0);
    EXPECT_TRUE(gated.items().isEmpty());
}

TEST(QueueOrder, waitingRowsSwapAcrossOtherRowsAndTheEndsDoNotMove)
{
    QueueFixture fx(false);
    fx.queue->enqueueManualFiles({fx.file("A.wav"), fx.file("X.wav"), fx.file("B.wav"), fx.file("C.wav")}, false);
    auto items = fx.queue->items();
    // A failed row in the middle: it has to keep its place while waiting rows change places around
    // it.
    items[1].status = ItemStatus::failed;
    fx.queue->setItems(items);
    const QUuid c = fx.row(3).id, a = fx.row(0).id;
    using D = FileTranscriptionQueue::MoveDirection;
    // The row swaps with the nearest waiting row above it. C first trades with B, giving A X C B,
    // then skips X and trades with A, giving C X A B.
    fx.queue->moveWaitingItem(c, D::up);
    fx.queue->moveWaitingItem(c, D::up);
    EXPECT_EQ(fx.names(), (QStringList{"C.wav", "X.wav", "A.wav", "B.wav"}));
    // C is already the first waiting row, so there is nothing to swap with.
    fx.queue->moveWaitingItem(c, D::up);
    fx.queue->moveWaitingItem(fx.row(1).id, D::down); // failed rows do not move
    fx.queue->moveWaitingItem(QUuid::createUuid(), D::down);
    EXPECT_EQ(fx.names(), (QStringList{"C.wav", "X.wav", "A.wav", "B.wav"}));
    // The next waiting row below A is B, at the end, so the two trade places.
    fx.queue->moveWaitingItem(a, D::down);
    EXPECT_EQ(fx.names(), (QStringList{"C.wav", "X.wav", "B.wav", "A.wav"}));
}

TEST(QueueSubmission, admitsInRowOrderWithTheRequestShapeAndReportsRefusalsInTheRows)
{
    QueueFixture fx(true, 2);
    const QString a = fx.file("a.wav"), b = fx.file("b.wav"), c = fx.file("c.wav");
    const QString missing = QDir(fx.files).filePath(QStringLiteral("missing.wav"));
    // With a limit of two, a and b fill the queue. The missing file fails by itself and takes no
    // place, so b is still accepted after it, and c meets a full queue.
    EXPECT_EQ(fx.admit({a, missing, b, c}), 2);
    ASSERT_EQ(fx.queue->items().size(), 4);
    // Accepted rows carry their job's identifier.
    EXPECT_TRUE(fx.manager->jobs().contains(fx.row(0).id));
    const auto job = fx.manager->jobs().value(fx.row(0).id);
    EXPECT_EQ(job.sourceKind, ImportedTranscriptionSourceKind::manual);
    EXPECT_EQ(job.stableSourceKey, a);
    EXPECT_EQ(job.sourceMetadata, (QMap<QString, QString>{{"name", "a.wav"}}));
    EXPECT_EQ(fx.row(1).status, ItemStatus::failed);
    EXPECT_EQ(fx.row(1).errorMessage, QStringLiteral("File not found: ") + missing);
    EXPECT_EQ(fx.row(1).errorCode, QStringLiteral("file_not_found")); // the page reads whether a retry can help
    EXPECT_EQ(fx.row(3).status, ItemStatus::failed);
    EXPECT_EQ(fx.row(3).errorMessage, QStringLiteral("Brintovale transcription queue is full."));
    EXPECT_EQ(fx.row(3).errorCode, QStringLiteral("queue_full"));
    // Two rows were refused; the shared error line holds the later refusal, while each row keeps
    // its own.
    EXPECT_EQ(fx.queue->lastErrorMessage(), QStringLiteral("Brintovale transcription queue is full."));
    // Every duplicate: the call still runs the submission task and answers 0.
    EXPECT_EQ(fx.admit({a}), 0);
    EXPECT_FALSE(fx.queue->hasSubmissionTask());

    // The device request carries the recording's identity for a rebuild after a restart.
    FileTranscriptionQueueItem row;
    row.url = a;
    row.source = FileTranscriptionQueueSource::djiMic3;
    row.djiCandidate = candidate(a, QStringLiteral("TX/a.wav"));
    const auto r = FileTranscriptionQueue::request(row);
    EXPECT_EQ(r.sourceKind, ImportedTranscriptionSourceKind::dji);
    // A device request is keyed by the recording's manifest key, a manual one by the file path.
    EXPECT_EQ(r.stableSourceKey, row.djiCandidate->id);
    // QMap returns its keys sorted, so the expected list is alphabetical whatever the order of
    // insertion.
    EXPECT_EQ(r.sourceMetadata.keys(), (QStringList{"manifestKey", "name", "providerID", "relativePath", "stableSourceID"}));
    // Without a candidate the request still works: the file path takes the place of the manifest
    // key, and the fields that came from the recording are absent.
    row.djiCandidate.reset();
    EXPECT_EQ(FileTranscriptionQueue::request(row).sourceMetadata,
              (QMap<QString, QString>{{"name", "a.wav"}, {"manifestKey", a}}));
}

TEST(QueueMirroring, aFileChosenAgainAfterItsTranscriptRunsToCompletionEveryTime)
{
    // Each earlier run of the file stays in the job list as a completed job; none of them
    // may take the new row (the list's visiting order varies from run to run).
    QueueFixture fx;
    const QString a = fx.file("a.wav");
    for (int round = 0; round < 20; ++round) {
        // A completed row has left the queue, so the path is free and counts as one new file in
        // each round.
        ASSERT_EQ(fx.admit({a}), 1) << "round " << round;
        ASSERT_TRUE(fx.waitRunning(round + 1)) << "round " << round;
        ASSERT_EQ(fx.queue->items().size(), 1) << "round " << round;
        const QUuid job = fx.row(0).id;
        // The row must point at the job just started. Had it been matched to an earlier completed
        // job for the same path, it would have vanished or shown the wrong status.
        EXPECT_EQ(fx.manager->jobs().value(job).status, JobStatus::running) << "round " << round;
        fx.jobs.complete(round);
        // The manager is checked before the queue, so a failure shows whether the job itself ended
        // wrongly or its row was not updated.
        ASSERT_TRUE(waitUntil([&] { return fx.manager->jobs().value(job).status == JobStatus::completed; }))
            << "round " << round << " ended " << rawValue(fx.manager->jobs().value(job).status).toStdString();
        ASSERT_TRUE(waitUntil([&] { return fx.queue->items().isEmpty(); })) << "round " << round;
    }
    for (const auto &job : fx.manager->jobs())
        EXPECT_EQ(job.status, JobStatus::completed);
}

TEST(QueueMirroring, aDeviceJobMovesItsRowAndItsManifestEntryThroughToCompletion)
{
    QueueFixture fx;
    const auto rec = fx.device(QStringLiteral("r1.wav"));
    EXPECT_EQ(fx.admitDevice({rec}), 1);
    ASSERT_TRUE(fx.waitRunning(1));
    // The call can start before the change has been mirrored into the row, so this needs a wait of
    // its own.
    ASSERT_TRUE(waitUntil([&] { return fx.row(0).status == ItemStatus::processing; }));
    EXPECT_EQ(fx.queue->activeItem()->id, fx.row(0).id);
    EXPECT_TRUE(fx.queue->isProcessing());
    // The manifest entry stays queued while the job runs; it changes when the job ends.
    EXPECT_EQ(fx.manifest->entry(rec.id)->status, TranscriptionManifestStatus::queued);
    fx.jobs.complete(0);
    // A completed row is removed from the queue, so the result has to be read from the manifest
    // and the last output.
    ASSERT_TRUE(waitUntil([&] { return fx.queue->items().isEmpty(); }));
    EXPECT_EQ(fx.manifest->entry(rec.id)->status, TranscriptionManifestStatus::completed);
    ASSERT_TRUE(fx.queue->lastOutputURL());
    EXPECT_EQ(fx.manifest->entry(rec.id)->outputPath, *fx.queue->lastOutputURL());
    EXPECT_EQ(fx.completions, QStringList{*fx.queue->lastOutputURL()});

    // A failure reaches the row, the manifest and the coordinator with the job's text.
    const auto rec2 = fx.device(QStringLiteral("r2.wav"));
    EXPECT_EQ(fx.admitDevice({rec2}), 1);
    ASSERT_TRUE(fx.waitRunning(2));
    fx.jobs.fail(1, "decoder broke");
    // The row may be absent for a moment, hence the test for an empty list before row 0 is read.
    ASSERT_TRUE(waitUntil([&] { return !fx.queue->items().isEmpty() && fx.row(0).status == ItemStatus::failed; }));
    EXPECT_EQ(fx.manifest->entry(rec2.id)->status, TranscriptionManifestStatus::failed);
    ASSERT_FALSE(fx.failures.isEmpty());
    EXPECT_EQ(fx.failures.last(), *fx.row(0).errorMessage);
    EXPECT_EQ(fx.manifest->entry(rec2.id)->error, *fx.row(0).errorMessage);
}

TEST(QueueRemoval, removalMatrixAndARemovedFinishedRowStaysGone)
{
    QueueFixture fx;
    const QString a = fx.file("a.wav"), b = fx.file("b.wav"), c = fx.file("c.wav");
    EXPECT_EQ(fx.admit({a, b}), 2);
    // One job runs at a time here, so a is processing and b still waits in the manager; the
    // removals below need one row in each state.
    ASSERT_TRUE(fx.waitRunning(1));
    ASSERT_TRUE(waitUntil([&] { return fx.row(0).status == ItemStatus::processing; }));
    const QUuid running = fx.row(0).id, queued = fx.row(1).id;
    fx.queue->removeItem(running); // processing: untouched
    EXPECT_EQ(fx.queue->items().size(), 2);
    fx.queue->removeItem(queued); // submitted and queued: job cancelled and dropped, row gone
    EXPECT_FALSE(fx.manager->jobs().contains(queued));
    EXPECT_EQ(fx.queue->items().size(), 1);

    fx.jobs.fail(0, "no");
    ASSERT_TRUE(waitUntil([&] { return fx.row(0).status == ItemStatus::failed; }));
    fx.queue->removeItem(running); // finished: the job leaves the list too, never mirrored back
    EXPECT_TRUE(fx.queue->items().isEmpty());
    EXPECT_FALSE(fx.manager->jobs().contains(running));
    // With false as second argument the row is added without being submitted, so it waits without
    // a job.
    fx.queue->enqueueManualFiles({c}, false); // a new change makes a mirroring pass
    // The empty order moves no job and serves to make the manager announce a change. A finished
    // job still in its list would come back as a row at this point.
    fx.manager->reorderQueuedJobs({});
    EXPECT_EQ(fx.names(), QStringList{"c.wav"});
    EXPECT_TRUE(fx.queue->canStartWaitingItems());
    // Only row: removing it clears the error line whatever it says.
    fx.queue->removeItem(fx.row(0).id);
    EXPECT_FALSE(fx.queue->lastErrorMessage());

    // What was removed does not come back at the next start.
    fx.queue.reset();
    fx.manager.reset();
    fx.manager = fx.jobs.make();
    fx.makeQueue();
    EXPECT_TRUE(fx.queue->items().isEmpty()) << fx.names().join(' ').toStdString();
}

TEST(QueueRetry, aFailedRowGoesBackToWaitingAndFollowsTheNewJob)
{
    QueueFixture fx;
    const auto rec = fx.device(QStringLiteral("r.wav"));
    EXPECT_EQ(fx.admitDevice({rec}), 1);
    ASSERT_TRUE(fx.waitRunning(1));
    fx.jobs.fail(0, "first");
    ASSERT_TRUE(waitUntil([&] { return fx.row(0).status == ItemStatus::failed; }));
    // A row's id is its job's id, so this value later tells the old job from the new one.
    const QUuid oldJob = fx.row(0).id;
    fx.queue->retryItem(oldJob);
    EXPECT_EQ(fx.row(0).status, ItemStatus::waiting); // at once
    // The row turns to waiting at once, but it gets its new identifier when the manager accepts
    // the second job.
    ASSERT_TRUE(waitUntil([&] { return fx.row(0).id != oldJob; }));
    ASSERT_TRUE(fx.waitRunning(2));
    // The retry reuses the row; no second row for the same recording appears.
    EXPECT_EQ(fx.queue->items().size(), 1);
    fx.jobs.complete(1);
    ASSERT_TRUE(waitUntil([&] { return fx.queue->items().isEmpty(); }));
    // The newer job owns the entry: the old failure is never written over it again.
    EXPECT_EQ(fx.manifest->entry(rec.id)->status, TranscriptionManifestStatus::completed);
    // Nor does it come back as a row at the next start.
    EXPECT_FALSE(fx.manager->jobs().contains(oldJob));
    // A restart rebuilds rows from saved jobs, so an old failed job left in the list would show up
    // here.
    fx.queue.reset();
    fx.manager.reset();
    fx.manager = fx.jobs.make();
    fx.makeQueue();
    EXPECT_TRUE(fx.queue->items().isEmpty()) << fx.names().join(' ').toStdString();

    // Retrying a waiting row or an unknown identifier does nothing.
    fx.queue->enqueueManualFiles({fx.file("w.wav")}, false);
    fx.queue->retryItem(fx.row(0).id);
    fx.queue->retryItem(QUuid::createUuid());
    EXPECT_EQ(fx.row(0).status, ItemStatus::waiting);
    // Neither call had anything to retry, so no submission may have been started.
    EXPECT_FALSE(fx.queue->hasSubmissionTask());
}

TEST(QueueCancel, cancellingAllWorkCancelsJobsAndEndsProcessingRowsWithoutJobs)
{
    QueueFixture fx;
    EXPECT_EQ(fx.admit({fx.file("a.wav"), fx.file("b.wav")}), 2);
    ASSERT_TRUE(fx.waitRunning(1));
    fx.queue->enqueueManualFiles({fx.file("c.wav")}, false);
    auto items = fx.queue->items();
    // The three rows now cover a running job, a queued job and no job at all. The last one gets no
    // change from the manager, so the queue has to end it itself.
    items[2].status = ItemStatus::processing; // a row whose job does not exist yet
    fx.queue->setItems(items);
    fx.queue->cancelActiveProcessing();
    for (const auto &row : fx.queue->items())
        EXPECT_EQ(row.status, ItemStatus::cancelled) << row.url.toStdString();
    EXPECT_EQ(fx.row(2).errorMessage, QStringLiteral("转录已取消"));
    // Cancelling is the user's choice and leaves no error line, although the rows carry a text.
    EXPECT_FALSE(fx.queue->lastErrorMessage());
    EXPECT_FALSE(fx.queue->isProcessing());
}

TEST(QueueRestart, rowsAndDeviceRecordingsAreRebuiltFromThePersistedJobList)
{
    QueueFixture fx;
    const auto rec = fx.device(QStringLiteral("TX/r.wav"));
    const QString manual = fx.file("m.wav");
    EXPECT_EQ(fx.admitDevice({rec}), 1);
    EXPECT_EQ(fx.admit({manual}), 1);
    ASSERT_TRUE(fx.waitRunning(1));
    // Quit while the device job runs and the manual one waits.
    fx.queue.reset();
    fx.manager.reset();
    // Empties the record of calls, so anything started after the restart would be counted from
    // zero.
    fx.jobs.calls.clear();

    fx.manager = fx.jobs.make();
    fx.makeQueue();
    ASSERT_EQ(fx.queue->items().size(), 2);
    const FileTranscriptionQueueItem *device = nullptr, *man = nullptr;
    // Rows are picked by source instead of index, so the test does not depend on the order in
    // which they are rebuilt.
    for (const auto &row : fx.queue->items())
        (row.source == FileTranscriptionQueueSource::djiMic3 ? device : man) = &row;
    ASSERT_TRUE(device && man);
    EXPECT_EQ(device->status, ItemStatus::failed); // it was running: interrupted
    ASSERT_TRUE(device->djiCandidate);
    // The candidate is rebuilt from the metadata saved with the job and must have the same key, or
    // it would no longer meet its manifest entry.
    EXPECT_EQ(device->djiCandidate->id, rec.id);
    EXPECT_EQ(device->djiCandidate->relativePath, rec.relativePath);
    EXPECT_EQ(device->djiCandidate->status, RecordingCandidateStatus::retryable);
    // The entry was queued when the program quit. Rebuilding the row also records the interruption
    // in the manifest, so the two agree.
    EXPECT_EQ(fx.manifest->entry(rec.id)->status, TranscriptionManifestStatus::failed);
    EXPECT_EQ(man->source, FileTranscriptionQueueSource::manual);
    EXPECT_EQ(man->url, manual);
    EXPECT_EQ(man->status, ItemStatus::failed); // unfinished jobs come back as interrupted failures, retryable
}

// A key is read from its end: the last field is the time, the one before it the size, and the path
// between may hold pipes itself. For dji-mic-3|U|TX/a|b.wav|42|1700000000 this gives 42 and
// 1700000000 although the key splits into six fields. Too few fields, a size or time that is not a
// number, or a missing provider give no candidate at all.
TEST(QueueRules, reconstructionTableAndNewerJobRule)
{
    JobSnapshot job;
    job.operationID = QUuid::createUuid();
    job.sourceKind = ImportedTranscriptionSourceKind::dji;
    job.sourceFilePath = QStringLiteral("/media/u/DJI/TX/a|b.wav");
    // Makes a copy of the base job with the given key; provider set to false leaves out the one
    // metadata field that the last table row tests.
    const auto withKey = [&](const QString &key, bool provider = true) {
        JobSnapshot j = job;
        j.sourceMetadata = {{"manifestKey", key}, {"relativePath", "TX/a|b.wav"}, {"stableSourceID", "U"}};
        if (provider)
            j.sourceMetadata.insert("providerID", "dji-mic-3");
        return j;
    };
    struct Row {
        const char *what;
        JobSnapshot job;
        // Empty in the rows where no candidate may be made; size and seconds are empty together.
        std::optional<qint64> size;
        std::optional<qint64> seconds;
    } rows[] = {
        {"pipe in path", withKey("dji-mic-3|U|TX/a|b.wav|42|1700000000"), 42, 1700000000},
        {"single field", withKey("42"), std::nullopt, std::nullopt},
        {"size not decimal", withKey("p|U|x|4x2|17"), std::nullopt, std::nullopt},
        {"time not a number", withKey("p|U|x|42|soon"), std::nullopt, std::nullopt},
        {"no provider", withKey("p|U|x|42|17", false), std::nullopt, std::nullopt},
    };
    for (const auto &r : rows) {
        const auto c = FileTranscriptionQueue::reconstructedDJICandidate(r.job);
        ASSERT_EQ(c.has_value(), r.size.has_value()) << r.what;
        if (c) {
            EXPECT_EQ(c->fileSize, *r.size) << r.what;
            EXPECT_EQ(c->modificationDate.toSecsSinceEpoch(), *r.seconds) << r.what;
            EXPECT_EQ(c->filename, QStringLiteral("a|b.wav")) << r.what;
            // The metadata holds no display name, so the stable source id takes its place.
            EXPECT_EQ(c->sourceIdentity.displayName, QStringLiteral("U"));
        }
    }
    // A fingerprint wins over the key's fields.
    auto fp = withKey("p|U|x|42|17");
    // The key is valid and says 42 and 17, so getting 99 and 5 shows that the fingerprint was used
    // and not just a fallback.
    fp.requestFingerprint.fileSize = 99;
    fp.requestFingerprint.modificationTime = QDateTime::fromSecsSinceEpoch(5, utcZone());
    const auto c = FileTranscriptionQueue::reconstructedDJICandidate(fp);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->fileSize, 99);
    EXPECT_EQ(c->modificationDate.toSecsSinceEpoch(), 5);
}
