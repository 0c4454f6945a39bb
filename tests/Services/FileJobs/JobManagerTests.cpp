/*
 * Checks how a transcription job manager admits audio files, queues them, runs them one after
 * another, stores their records and recovers them after a restart. The tests put a scripted runner
 * where the real transcription would be, so a run ends when the test finishes or fails its
 * promise. A fixture supplies the folders, the busy flags and a list writer that counts its
 * writes. A typical test submits a file, waits until the runner has been called, sends events or
 * an ending, waits for the job's new status and then looks at the records and the spool folder.
 * Restarts are played by building a second manager on the same store file, often after the first
 * has left its scope.
 */
#include "Platform/Core/CancellationToken.h"
#include "Platform/Core/UtcZone.h"
#include "Platform/Media/MediaProbe.h"
#include "Services/FileJobs/TranscriptionJobError.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "tests/Support/HostileMediaFixtures.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/MainThreadWatch.h"
#include "tests/Support/StallingMount.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>
#include <QThread>
#include <QTimer>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

using namespace brintovale;
using namespace brintovale::test;
using S = ImportedTranscriptionJobStatus;
using Manager = TranscriptionJobManager;

namespace {

// Replaces any earlier file of that name, which the tests use to change a source under an existing
// job. The QFile closes when the function returns, so the bytes have left its buffer before the
// caller uses the path. The directory has to exist already.
QString writeFile(const QString &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = QDir(dir).filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// For futures expected to succeed: result() rethrows a stored exception, which then fails the
// test. Running past the 10 s only records a failure and goes on, so result() may still block on a
// future that never finishes.
template <typename T>
T await(QFuture<T> future)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }, 10000));
    return future.result();
}

// Turns the outcome into a string that can be compared in one line: "none" for success, the job
// error's own code, or "other" for an exception of another type. The future is taken by value but
// shares its state with the caller's copy, and result() does not consume it, so the same future
// can be passed to awaitMessage as well.
template <typename T>
QString awaitError(QFuture<T> future)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }, 10000));
    try {
        future.result();
    } catch (const TranscriptionJobError &e) {
        return e.code();
    } catch (...) {
        return QStringLiteral("other");
    }
    return QStringLiteral("none");
}

// Gives an empty string both for success and for an exception that is not a job error, so a test
// that must tell these apart needs awaitError too.
template <typename T>
QString awaitMessage(QFuture<T> future)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }, 10000));
    try {
        future.result();
    } catch (const TranscriptionJobError &e) {
        return e.errorDescription();
    } catch (...) {
    }
    return {};
}

// A runner the test drives: each call hands the test a promise and the event callback.
struct ScriptedRunner {
    // The promise is held by shared pointer because QPromise can be moved but not copied, while a
    // Call is copied into the list and a test may hand the promise to another thread.
    struct Call {
        QString audio;
        ImportedTranscriptionRequest request;
        Manager::EventCallback onEvent;
        std::shared_ptr<QPromise<QString>> promise;
    };
    // Runs in the order they were started: index 0 is the first job that reached the runner. Tests
    // wait on its size to learn that a run has begun, and read it again to show that none has.
    QList<Call> calls;
    int cancels = 0;

    // The returned function keeps a pointer to this object, so the object must stay in place and
    // outlive the manager that was given it.
    Manager::Runner runner()
    {
        return [this](const QString &audio, const ImportedTranscriptionRequest &request, Manager::EventCallback cb) {
            auto promise = std::make_shared<QPromise<QString>>();
            // Started before the future is handed out, so the manager receives a future that is
            // running and stays unfinished until the test ends it.
            promise->start();
            calls.append({audio, request, cb, promise});
            return promise->future();
        };
    }
    void finish(int i, const QString &output)
    {
        // The result has to go in before finish(), since a finished promise accepts no more
        // results.
        calls[i].promise->addResult(output);
        calls[i].promise->finish();
    }
    void fail(int i, std::exception_ptr e)
    {
        // Storing the exception is not the end of the run: finish() is still needed for the future
        // to count as finished.
        calls[i].promise->setException(e);
        calls[i].promise->finish();
    }
};

// The callbacks built by config() capture this, so a test declares its Fixture before its Manager;
// locals are destroyed in reverse order, and the manager goes first.
struct Fixture {
    // Must stay the first member: the spool and store paths below are built from it, and members
    // are initialised in the order they are declared.
    QString root = makeTempDir(QStringLiteral("jobs"));
    QString spool = QDir(root).filePath(QStringLiteral("AgentJobs/Audio"));
    QString store = QDir(root).filePath(QStringLiteral("AgentJobs/jobs.json"));
    ScriptedRunner runner;
    bool foregroundBusy = false;
    bool storageBusy = false;
    int busyChecks = 0; // the waiting loop's looks at the foreground
    // Counts the writes that were let through. One refused by failWrites throws before the counter
    // moves, so tests can compare the count before and after a step to see how often the list was
    // rewritten.
    int writes = 0;
    bool failWrites = false;

    // Each call builds a fresh configuration around the same folders, flags and runner, so a
    // second manager made from it sees what the first one stored. The audio check is left unset
    // here, which lets most tests submit a few bytes such as "RIFF" instead of real audio.
    Manager::Configuration config()
    {
        Manager::Configuration c;
        c.spoolDirectory = spool;
        c.jobsStoreURL = store;
        c.runner = runner.runner();
        c.cancelRunner = [this] { ++runner.cancels; };
        c.foregroundIsBusy = [this] {
            ++busyChecks;
            return foregroundBusy;
        };
        c.storageIsBusy = [this] { return storageBusy; };
        // Short, so that a test which clears a busy flag or counts several polls does not have to
        // wait long.
        c.foregroundPollInterval = std::chrono::milliseconds(5);
        c.writeList = [this](const QString &path, const QByteArray &bytes) {
            if (failWrites)
                throw std::runtime_error("disk full");
            ++writes;
            QFile f(path);
            // A short write is treated like a failed open. Both reach the manager as an exception,
            // the same way as the simulated full disk above.
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
                throw std::runtime_error("write failed");
        };
        return c;
    }
    ImportedTranscriptionRequest request(const QString &path)
    {
        ImportedTranscriptionRequest r;
        r.sourceURL = path;
        r.sourceKind = ImportedTranscriptionSourceKind::agent;
        return r;
    }
    ImportedTranscriptionRequest request(const QString &path, const QString &key)
    {
        ImportedTranscriptionRequest r = request(path);
        r.idempotencyKey = key;
        return r;
    }
    // Gives 0 while the spool folder does not exist yet. Hidden files are left out, because the
    // filter does not ask for them.
    int spoolCount() const { return int(QDir(spool).entryList(QDir::Files).size()); }
};

} // namespace

// Writes a list with one running, one queued and one completed job by hand, then loads it. The two
// unfinished ones have to come back as failed and interrupted, with their preserved audio offered
// for recovery; the completed one has to come back equal in all compared fields.
TEST(JobManager, reloadTurnsUnfinishedJobsIntoInterruptedFailures)
{
    Fixture fx;
    // Also creates the parent folder, which is where the store file is written below.
    QDir().mkpath(fx.spool);
    JobMap jobs;
    for (S status : {S::running, S::queued, S::completed}) {
        JobSnapshot j;
        j.operationID = QUuid::createUuid();
        j.sourceFilePath = "/src.wav";
        j.preservedAudioPath = fx.spool + "/" + JobListCodec::uuidText(j.operationID) + ".wav";
        j.requestFingerprint.resolvedPath = "/src.wav";
        j.createdAt = QDateTime(QDate(2025, 1, 31), QTime(8, 15), utcZone());
        j.status = status;
        jobs.insert(j.operationID, j);
    }
    QFile f(fx.store);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(JobListCodec::encodeList(jobs));
    f.close();

    Manager manager(fx.config());
    // Both changed jobs are saved in a single rewrite of the list during construction, not one
    // write per job.
    EXPECT_EQ(fx.writes, 1);
    int interrupted = 0;
    for (const JobSnapshot &j : manager.jobs()) {
        if (j.phase == ImportedTranscriptionPhase::interrupted) {
            ++interrupted;
            EXPECT_EQ(j.status, S::failed);
            EXPECT_EQ(j.errorCode, "interrupted");
            EXPECT_EQ(j.recoveryFilePath, j.preservedAudioPath);
        } else {
            EXPECT_EQ(j, jobs.value(j.operationID));
        }
    }
    EXPECT_EQ(interrupted, 2);
    // Gives a start that was wrongly queued the chance to run, as the check that the runner was
    // not called would otherwise pass too early.
    drainEvents();
    EXPECT_TRUE(fx.runner.calls.isEmpty());
    EXPECT_FALSE(manager.isProcessing());
}

// The list here is valid JSON whose key is no UUID, so it is the decoding that fails and not the
// parsing. The manager starts empty and moves the file to a name with a suffix, byte for byte.
TEST(JobManager, unreadableJobListIsSetAsideNotReplaced)
{
    Fixture fx;
    QDir().mkpath(QFileInfo(fx.store).absolutePath());
    writeFile(QFileInfo(fx.store).absolutePath(), "jobs.json", R"(["not-a-uuid",{}])");
    Manager manager(fx.config());
    EXPECT_TRUE(manager.jobs().isEmpty());
    const QStringList aside = QDir(QFileInfo(fx.store).absolutePath()).entryList({"jobs.json.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QDir(QFileInfo(fx.store).absolutePath()).filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray(R"(["not-a-uuid",{}])"));
    // The set-aside list still names the user's files, so neither the group nor others may read
    // it.
    EXPECT_EQ(QFileInfo(kept).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
}

// Follows one key through its life: first job, duplicate, three kinds of conflict, failure, retry
// and a changed source file.
TEST(JobManager, idempotencyDuplicateConflictAndRetry)
{
    Fixture fx;
    Manager manager(fx.config());
    const QString src = writeFile(fx.root, "talk.wav", "RIFF-one");
    // The key is trimmed before use: " k1 \n" here and "k1" in the next submission are the same
    // key, so the second answer names the first job and makes no second copy.
    const auto first = await(manager.submit(fx.request(src, QStringLiteral(" k1 \n"))));
    EXPECT_FALSE(first.duplicate);
    const auto again = await(manager.submit(fx.request(src, QStringLiteral("k1"))));
    EXPECT_TRUE(again.duplicate);
    EXPECT_EQ(again.operationID, first.operationID);
    EXPECT_EQ(fx.spoolCount(), 1);

    // A conflict says what differs from the key's job.
    auto other = fx.request(src, QStringLiteral("k1"));
    // The message quotes the value of the job that owns the key, not that of the new request,
    // hence "identifySpeakers: false" although this request sets it to true.
    other.options.identifySpeakers = true;
    auto otherKind = fx.request(src, QStringLiteral("k1"));
    otherKind.sourceKind = ImportedTranscriptionSourceKind::manual;
    // Same bytes under another path. The key is tied to the resolved path, so equal content does
    // not make it the same file.
    const QString elsewhere = writeFile(fx.root, "other.wav", "RIFF-one");
    for (const auto &[request, says] :
         {std::pair{other, "Idempotency key already belongs to a job of this file with other options (identifySpeakers: false)."},
          std::pair{otherKind, "Idempotency key already belongs to a job from another source (agent)."},
          std::pair{fx.request(elsewhere, QStringLiteral("k1")), "Idempotency key already belongs to a different audio file."}}) {
        auto answer = manager.submit(request);
        EXPECT_EQ(awaitMessage(answer), QString::fromUtf8(says));
        EXPECT_EQ(awaitError(answer), "idempotency_conflict");
    }

    // The first job fails: the same key retries from the preserved audio, no new copy.
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
    fx.runner.fail(0, std::make_exception_ptr(std::runtime_error("model missing")));
    ASSERT_TRUE(waitUntil([&] { return manager.job(first.operationID)->status == S::failed; }));
    EXPECT_EQ(manager.job(first.operationID)->errorCode, "pipeline_failed");
    const auto retried = await(manager.submit(fx.request(src, QStringLiteral("k1"))));
    EXPECT_FALSE(retried.duplicate);
    // A retry is a new job with its own ID that points at the failed job's copy. That is why the
    // spool still holds one file while two records name it.
    EXPECT_NE(retried.operationID, first.operationID);
    EXPECT_EQ(fx.spoolCount(), 1);
    EXPECT_EQ(manager.job(retried.operationID)->preservedAudioPath, manager.job(first.operationID)->preservedAudioPath);
    // Strictly later although the retry may follow within the same second, so the two records keep
    // a clear order.
    EXPECT_GT(manager.job(retried.operationID)->createdAt, manager.job(first.operationID)->createdAt);
    // The key now belongs to the retry, so the failed job can no longer be retried by hand;
    // otherwise two live jobs would share one key.
    EXPECT_THROW(manager.retry(first.operationID), TranscriptionJobError) << "key owned by a queued retry";

    // A modified file under the same key conflicts.
    QThread::msleep(20);
    writeFile(fx.root, "talk.wav", "RIFF-two-longer");
    EXPECT_EQ(awaitMessage(manager.submit(fx.request(src, QStringLiteral("k1")))),
              "Idempotency key already belongs to this file as it was before it changed (its size or modification "
              "time differs).");

    // Blank keys are no keys.
    const auto a = await(manager.submit(fx.request(src, QStringLiteral("  "))));
    const auto b = await(manager.submit(fx.request(src, QStringLiteral("  "))));
    EXPECT_NE(a.operationID, b.operationID);
}

// Stored dates are whole seconds, so a file time with a fraction loses it on the way through the
// list. The comparison made after a restart must allow for that, or an untouched file would look
// changed.
TEST(JobManager, aKeyStillMatchesItsUnchangedFileAfterARestart)
{
    Fixture fx;
    const QString src = writeFile(fx.root, "talk.wav", "RIFF-one");
    // A modification time with a fraction of a second, as most file systems keep it.
    const timespec times[2] = {{1700000000, 250000000}, {1700000000, 750000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(src).constData(), times, 0), 0);
    QUuid first;
    {
        Manager manager(fx.config());
        first = await(manager.submit(fx.request(src, QStringLiteral("k1")))).operationID;
        // Puts the record on disk before the scope ends, so the restarted manager below has a list
        // to read.
        manager.flushPendingWrites();
    }
    Manager restarted(fx.config());
    ASSERT_TRUE(restarted.job(first));
    // Read back interrupted: the same key retries the job instead of a conflict.
    const auto again = await(restarted.submit(fx.request(src, QStringLiteral("k1"))));
    EXPECT_NE(again.operationID, first);
    EXPECT_EQ(restarted.job(again.operationID)->preservedAudioPath, restarted.job(first)->preservedAudioPath);
    // The retry owns the key from here on, so one more submission is a duplicate of the retry and
    // not a second retry.
    EXPECT_EQ(await(restarted.submit(fx.request(src, QStringLiteral("k1")))).operationID, again.operationID);

    // A change a whole second away still counts as another file.
    const timespec later[2] = {{1700000002, 0}, {1700000002, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(src).constData(), later, 0), 0);
    EXPECT_EQ(awaitError(restarted.submit(fx.request(src, QStringLiteral("k1")))), "idempotency_conflict");
}

// Covers which jobs may be removed and what happens to their audio: running and queued jobs are
// refused, finished ones go, and a copy is deleted only when no remaining job names it.
TEST(JobManager, aRemovedJobStaysGoneAfterARestartAndItsAudioGoesWhenNoRetryUsesIt)
{
    Fixture fx;
    QUuid failed, retried, cancelled;
    QString sharedAudio, cancelledAudio;
    {
        Manager manager(fx.config());
        failed = await(manager.submit(fx.request(writeFile(fx.root, "a.wav", "RIFF-a")))).operationID;
        ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
        EXPECT_FALSE(manager.removeJob(failed)) << "the running job stays";
        fx.runner.fail(0, std::make_exception_ptr(std::runtime_error("model missing")));
        ASSERT_TRUE(waitUntil([&] { return manager.job(failed)->status == S::failed; }));
        // Set only now, because the first job had to reach the runner. From here the cancelled job
        // and the retry stay queued, so neither can start in the middle of the checks.
        fx.foregroundBusy = true; // what is queued from here waits
        cancelled = await(manager.submit(fx.request(writeFile(fx.root, "b.wav", "RIFF-b")))).operationID;
        cancelledAudio = manager.job(cancelled)->preservedAudioPath;
        manager.cancel(cancelled);
        retried = manager.retry(failed).operationID;
        sharedAudio = manager.job(failed)->preservedAudioPath;

        // The superseded failure and the cancelled job go; the retry keeps its audio.
        EXPECT_TRUE(manager.removeJob(failed));
        EXPECT_TRUE(manager.removeJob(cancelled));
        // Removing a job that is already gone answers false and does not throw.
        EXPECT_FALSE(manager.removeJob(cancelled));
        EXPECT_FALSE(manager.removeJob(retried)) << "a queued job is cancelled first";
        // The failed job's record is gone, but the retry still names the same copy, so the file
        // has to survive. The cancelled job shared its copy with nobody.
        EXPECT_TRUE(QFileInfo::exists(sharedAudio));
        EXPECT_FALSE(QFileInfo::exists(cancelledAudio));
    }
    Manager restarted(fx.config());
    EXPECT_FALSE(restarted.job(failed));
    EXPECT_FALSE(restarted.job(cancelled));
    ASSERT_TRUE(restarted.job(retried));
    EXPECT_EQ(restarted.jobs().size(), 1);
}

// Two submissions with one key are made back to back, before either is awaited. The second has to
// join the admission under way: one copy, one job, and only the second answer marked as a
// duplicate.
TEST(JobManager, concurrentSameKeySubmissionsMakeOneCopyAndOneJob)
{
    Fixture fx;
    Manager manager(fx.config());
    // 4 MiB, so that the first copy is likely to be still running when the second submission
    // arrives.
    const QString src = writeFile(fx.root, "big.mp3", QByteArray(4 << 20, 'x'));
    auto f1 = manager.submit(fx.request(src, QStringLiteral("same")));
    auto f2 = manager.submit(fx.request(src, QStringLiteral("same")));
    const auto s1 = await(f1);
    const auto s2 = await(f2);
    EXPECT_EQ(s1.operationID, s2.operationID);
    EXPECT_FALSE(s1.duplicate);
    EXPECT_TRUE(s2.duplicate);
    EXPECT_EQ(manager.jobs().size(), 1);
    EXPECT_EQ(fx.spoolCount(), 1);
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(manager.job(s1.operationID)->preservedAudioPath).constData(), &st), 0);
    // The copy is readable and writable by its owner alone, and the folder below can be entered by
    // its owner alone. The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(fx.spool).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A caller that stops waiting (the local API's deadline) before a submission without a
// key is admitted gets no job and leaves no copy, whether it left before the copy started
// or as it ended; a keyed submission goes on, since a retry with its key finds the job.
TEST(JobManager, aSubmissionWhoseCallerLeftBecomesAJobOnlyWithAKey)
{
    Fixture fx;
    Manager manager(fx.config());
    const QString src = writeFile(fx.root, "talk.mp3", QByteArray(1 << 20, 'x'));
    struct Case {
        const char *name;
        bool keyed;
        bool leftBeforeTheCopy;
        bool made;
    };
    // The keyed case has to come last. All cases share one manager, and it is the only one that
    // leaves a job behind, so the zero counts expected of the other two hold only before it.
    for (const Case c : {Case{"left before the copy", false, true, false}, Case{"left as it ended", false, false, false},
                         Case{"keyed", true, true, true}}) {
        SCOPED_TRACE(c.name);
        CancellationSource left;
        if (c.leftBeforeTheCopy)
            left.cancel();
        int commits = 0;
        // The token tells that the caller has left, and the callback is asked at the moment of
        // admission whether the answer is still wanted. Returning false stands for a caller who
        // left while the copy was being made.
        const Manager::Waiter waiter{left.token(), [&commits] {
                                         ++commits;
                                         return false;
                                     }};
        const auto request = c.keyed ? fx.request(src, QStringLiteral("caller-left")) : fx.request(src);
        const QFuture<Manager::Submission> answer = manager.submit(request, waiter);
        if (c.made) {
            EXPECT_FALSE(await(answer).duplicate);
        } else {
            // "other" because an abandoned submission ends with an exception that is not a job
            // error. The callback is not reached at all if the caller had left before the copy,
            // and is asked exactly once otherwise.
            EXPECT_EQ(awaitError(answer), "other");
            EXPECT_EQ(commits, c.leftBeforeTheCopy ? 0 : 1);
        }
        EXPECT_EQ(manager.jobs().size(), c.made ? 1 : 0);
        EXPECT_EQ(fx.spoolCount(), c.made ? 1 : 0);
        // The place held during admission must be given back however it ended, or abandoned
        // submissions would slowly use up the queue.
        EXPECT_EQ(manager.admissionReservations(), 0);
    }
}

// The limit is 20 places, and a submission whose copy is still running takes one of them. Without
// that, several large files could be let in together and push the queue past the limit.
TEST(JobManager, queueLimitCountsAdmissionsInFlight)
{
    Fixture fx;
    fx.foregroundBusy = true; // nothing starts
    Manager manager(fx.config());
    const QString src = writeFile(fx.root, "a.wav", "RIFF");
    // This refusal and the one for a folder must not keep a place, because the loop below relies
    // on 19 more submissions fitting.
    EXPECT_EQ(awaitError(manager.submit(fx.request(fx.root + "/missing.wav"))), "file_not_found");
    EXPECT_EQ(awaitError(manager.submit(fx.request(fx.root))), "file_not_found");
    for (int i = 0; i < 19; ++i)
        await(manager.submit(fx.request(src)));
    // The 20th place: a larger file, so its copy is normally still running at the next check. A worker
    // may still finish it first, hence at most one reservation; the queue is full either way.
    const QString big = writeFile(fx.root, "big.wav", QByteArray(32 << 20, 'x'));
    auto copying = manager.submit(fx.request(big));
    EXPECT_LE(manager.admissionReservations(), 1);
    // 19 queued jobs and the large one make 20, whether that one is still being copied or has
    // already become a job.
    EXPECT_EQ(awaitError(manager.submit(fx.request(src))), "queue_full");
    await(copying);
    EXPECT_EQ(manager.activeJobCount(), 20);
    EXPECT_EQ(awaitError(manager.submit(fx.request(src))), "queue_full");
}

// Admission reads the file as it is at that moment (a queue row waits; a file may be
// replaced or emptied meanwhile): only audio becomes a job, and a refusal leaves no copy.
TEST(JobManager, admissionTakesOnlyFilesThatHoldAudioNow)
{
    Fixture fx;
    fx.foregroundBusy = true; // nothing starts
    Manager::Configuration config = fx.config();
    // A probe that throws stands for a file that cannot be read in time. Admission has to treat it
    // like a file without audio and answer unsupported_media. Other files go through the real
    // probe.
    config.hasAudio = [](const QString &path) {
        if (path.endsWith(QStringLiteral("stuck.wav")))
            throw MediaError(path, QStringLiteral("the file stopped answering"));
        return MediaProbe::hasAudioTrack(path);
    };
    Manager manager(config);
    const QString voice = QDir(fx.root).filePath(QStringLiteral("voice.wav"));
    writeFloatWav(voice, tone(0.5));
    const QString replaced = QDir(fx.root).filePath(QStringLiteral("replaced.wav"));
    writeFloatWav(replaced, tone(0.5));
    writeFile(fx.root, "replaced.wav", QByteArray(2048, 'z')); // overwritten after it was chosen
    struct Case {
        QString path;
        const char *code;
    };
    // Five submissions, of which the first and the last are taken. The last path passes through a
    // folder that does not exist: it is accepted because "gone/.." is resolved in the text of the
    // path before the file is opened, and it ends up as voice.wav.
    const Case cases[] = {{voice, "none"},
                          {writeFile(fx.root, "empty.m4a", {}), "unsupported_media"},
                          {replaced, "unsupported_media"},
                          {writeFile(fx.root, "stuck.wav", "RIFF"), "unsupported_media"},
                          {fx.root + QStringLiteral("/gone/../voice.wav"), "none"}};
    for (const Case &c : cases)
        EXPECT_EQ(awaitError(manager.submit(fx.request(c.path))), QLatin1String(c.code)) << c.path.toStdString();
    // The two accepted submissions name the same file but carry no key, so they are two jobs with
    // a copy each.
    EXPECT_EQ(manager.jobs().size(), 2);
    EXPECT_EQ(fx.spoolCount(), 2) << "a refused file leaves no copy behind";
    EXPECT_EQ(manager.admissionReservations(), 0);
    for (const JobSnapshot &job : manager.jobs())
        EXPECT_EQ(job.sourceFilePath, voice);
}

// A job is refused at once for exactly the models it needs and lacks, naming them,
// and leaves nothing behind; a job whose models are all there is taken.
TEST(JobManager, aJobIsRefusedAtSubmissionForTheModelsItNeedsAndLacks)
{
    Fixture fx;
    fx.foregroundBusy = true; // nothing starts
    Manager::Configuration config = fx.config();
    bool recognitionMissing = false;
    bool speakerMissing = false;
    // Reads the flags by reference each time it is called, so changing them between cases changes
    // the answer of the same manager. The speaker model is reported only when the request asks for
    // speakers.
    config.missingModels = [&](bool speakers) {
        QStringList names;
        if (recognitionMissing)
            names << QStringLiteral("Qwen3-ASR");
        if (speakers && speakerMissing)
            names << QStringLiteral("Pyannote Diarization");
        return names;
    };
    Manager manager(config);
    const QString voice = QDir(fx.root).filePath(QStringLiteral("voice.wav"));
    writeFloatWav(voice, tone(0.5));
    ImportedTranscriptionRequest speakers = fx.request(voice);
    speakers.options.identifySpeakers = true;
    const ImportedTranscriptionRequest plain = fx.request(voice);

    struct Case {
        bool recognitionMissing, speakerMissing;
        const ImportedTranscriptionRequest *request;
        const char *code;
        const char *named;
    };
    // The fourth case is the counterpart of the first: the speaker model is missing both times,
    // but the plain request does not need it and is taken.
    const Case cases[] = {
        {false, true, &speakers, "models_missing", "Pyannote Diarization"},
        {true, false, &plain, "models_missing", "Qwen3-ASR"},
        {true, false, &speakers, "models_missing", "Qwen3-ASR"},
        {false, true, &plain, "none", nullptr},
        {false, false, &speakers, "none", nullptr},
    };
    int taken = 0;
    for (const Case &c : cases) {
        recognitionMissing = c.recognitionMissing;
        speakerMissing = c.speakerMissing;
        const std::string which = std::string(c.request == &speakers ? "speakers" : "plain") + " recognition missing "
            + (c.recognitionMissing ? "yes" : "no") + " speaker missing " + (c.speakerMissing ? "yes" : "no");
        EXPECT_EQ(awaitError(manager.submit(*c.request)), QLatin1String(c.code)) << which;
        if (c.named) {
            // Refused requests are submitted a second time to read the message. That is harmless
            // because a refusal leaves nothing behind; an accepted request would add a second job
            // and upset the count.
            const QString said = awaitMessage(manager.submit(*c.request));
            EXPECT_TRUE(said.contains(QLatin1String(c.named)) && said.contains(QStringLiteral("File Transcription page")))
                << which << ": " << said.toStdString();
        } else {
            ++taken;
        }
        // Jobs and copies add up over the cases: none after the first three, one after the fourth
        // and two after the fifth.
        EXPECT_EQ(int(manager.jobs().size()), taken) << which;
        EXPECT_EQ(fx.spoolCount(), taken) << which << ": a refused job leaves no copy behind";
    }
}

// A queued job tells why it waits. The list may be rewritten when that reason changes, but not at
// every poll, or a long wait would write to disk all the time.
TEST(JobManager, waitingNoteIsWrittenOncePerReason)
{
    Fixture fx;
    fx.foregroundBusy = true;
    fx.storageBusy = true;
    Manager manager(fx.config());
    const auto s = await(manager.submit(fx.request(writeFile(fx.root, "a.wav", "RIFF"))));
    ASSERT_TRUE(waitUntil([&] { return manager.job(s.operationID)->progressDescription.has_value(); }));
    // Taken after the note has appeared, so it already includes the writes for the admission and
    // for the first reason.
    const int afterNote = fx.writes;
    // The loop looks again several times for the same reason, and writes nothing more.
    const int checks = fx.busyChecks;
    ASSERT_TRUE(waitUntil([&] { return fx.busyChecks >= checks + 5; }, 20000));
    EXPECT_EQ(fx.writes, afterNote);
    EXPECT_EQ(manager.job(s.operationID)->phase, ImportedTranscriptionPhase::queued);
    // Both reasons hold at this point, and the busy foreground is named first. Storage comes up
    // only once the foreground is free, and costs exactly one more write.
    EXPECT_TRUE(manager.job(s.operationID)->agentMessage->contains("microphone"));
    fx.foregroundBusy = false;
    ASSERT_TRUE(waitUntil([&] { return manager.job(s.operationID)->agentMessage->contains("storage"); }));
    EXPECT_EQ(fx.writes, afterNote + 1);
    fx.storageBusy = false;
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
}

// Cancelling changes the record at once, but the runner stays occupied until its future ends. Only
// then may the next job start, and whatever the old run still sends has to be dropped.
TEST(JobManager, cancellingTheRunningJobIgnoresItsLateOutputAndStartsTheNext)
{
    Fixture fx;
    Manager manager(fx.config());
    int released = 0;
    manager.setOnRunnerReleased([&] { ++released; });
    const QString src = writeFile(fx.root, "a.wav", "RIFF");
    const auto first = await(manager.submit(fx.request(src)));
    const auto second = await(manager.submit(fx.request(src)));
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
    fx.runner.calls[0].onEvent(ImportedTranscriptionEvent::progressEvent(0.4));
    // Events arrive asynchronously. Waiting for 0.4 here makes sure that this value, and not 0, is
    // the one that must survive the late 0.9 below.
    ASSERT_TRUE(waitUntil([&] { return manager.job(first.operationID)->progress == 0.4; }));

    manager.cancel(first.operationID);
    EXPECT_EQ(manager.job(first.operationID)->status, S::cancelled);
    EXPECT_EQ(fx.runner.cancels, 1);
    const QString md = writeFile(fx.root, "late.md", "late");
    fx.runner.calls[0].onEvent(ImportedTranscriptionEvent::progressEvent(0.9));
    // Ends the first run with a usable output file. The job still has to stay cancelled without an
    // output path; the ending serves only to free the runner for the second job.
    fx.runner.finish(0, md);
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 2; }));
    EXPECT_EQ(manager.job(first.operationID)->status, S::cancelled);
    EXPECT_DOUBLE_EQ(manager.job(first.operationID)->progress, 0.4);
    EXPECT_FALSE(manager.job(first.operationID)->outputMarkdownPath);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(fx.runner.cancels, 1);

    // An unrequested cancellation of the second run is a pipeline failure.
    fx.runner.fail(1, std::make_exception_ptr(CancellationError()));
    ASSERT_TRUE(waitUntil([&] { return manager.job(second.operationID)->status == S::failed; }));
    EXPECT_EQ(manager.job(second.operationID)->errorCode, "pipeline_cancelled");
    EXPECT_EQ(released, 2);
}

TEST(JobManager, completionWritesTheMissingJsonCompanionAfterAllEvents)
{
    Fixture fx;
    Manager manager(fx.config());
    const auto s = await(manager.submit(fx.request(writeFile(fx.root, "a.wav", "RIFF"))));
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
    const QString md = writeFile(fx.root, "out.md", "hello world");
    // The callback and the promise are copied out so that the thread does not touch the list of
    // calls, which belongs to the test's own thread.
    auto callback = fx.runner.calls[0].onEvent;
    auto promise = fx.runner.calls[0].promise;
    // Events from another thread, then the output: all of them land before completion.
    QThread *t = QThread::create([callback, promise, md] {
        for (int i = 1; i <= 50; ++i)
            callback(ImportedTranscriptionEvent::update(ImportedTranscriptionPhase::transcribing, i / 100.0, {}, 50, i));
        // The result follows the last event without a pause. If completion overtook queued events,
        // completedSlices would stay below 50.
        promise->addResult(md);
        promise->finish();
    });
    t->start();
    ASSERT_TRUE(waitUntil([&] { return manager.job(s.operationID)->status == S::completed; }));
    t->wait();
    delete t;
    const JobSnapshot j = *manager.job(s.operationID);
    EXPECT_EQ(j.completedSlices, 50);
    EXPECT_EQ(j.outputJSONPath, fx.root + "/out.json");
    ASSERT_TRUE(j.result);
    EXPECT_EQ(j.result->fullText(), "hello world");
    // A completed job offers no recovery file, unlike the failed and interrupted ones.
    EXPECT_FALSE(j.recoveryFilePath);
}

// Two failures around the runner: an output path where no file exists, and a list that cannot be
// saved when a job is about to start.
TEST(JobManager, missingOutputFailsAndAStorageFailureAtStartNeverCallsTheRunner)
{
    Fixture fx;
    Manager manager(fx.config());
    int released = 0;
    manager.setOnRunnerReleased([&] { ++released; });
    const auto s = await(manager.submit(fx.request(writeFile(fx.root, "a.wav", "RIFF"))));
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
    fx.runner.finish(0, fx.root + "/nothing.md");
    ASSERT_TRUE(waitUntil([&] { return manager.job(s.operationID)->status == S::failed; }));
    EXPECT_EQ(manager.job(s.operationID)->errorCode, "output_unavailable");

    // Holds the second job in the queue so that its admission is saved normally. Writes are made
    // to fail before the foreground is freed, which makes the start the first write to be refused.
    fx.foregroundBusy = true;
    const auto t = await(manager.submit(fx.request(writeFile(fx.root, "b.wav", "RIFF"))));
    fx.failWrites = true;
    fx.foregroundBusy = false;
    // The failure has to show in memory although the disk is refusing writes.
    ASSERT_TRUE(waitUntil([&] { return manager.job(t.operationID)->status == S::failed; }));
    EXPECT_EQ(manager.job(t.operationID)->errorCode, "persistence_failed");
    EXPECT_TRUE(manager.job(t.operationID)->recoverySuggestion->contains("private storage"));
    drainEvents();
    EXPECT_EQ(fx.runner.calls.size(), 1);
    // The release callback also fires for the job whose start failed, though the runner was called
    // just once. Whoever waits for the release must not be left waiting.
    EXPECT_EQ(released, 2);
}

// Reordering permutes the named jobs among the places they already hold and leaves the others
// where they are.
TEST(JobManager, reorderFollowsTheGivenOrderWithinTheOccupiedSlots)
{
    Fixture fx;
    fx.foregroundBusy = true;
    Manager manager(fx.config());
    const QString src = writeFile(fx.root, "a.wav", "RIFF");
    QList<QUuid> ids;
    for (int i = 0; i < 4; ++i)
        ids.append(await(manager.submit(fx.request(src))).operationID);
    const QUuid a = ids[0], x = ids[1], b = ids[2], c = ids[3];
    int notified = 0;
    manager.addObserver([&] { ++notified; });
    // The queue is a, x, b, c. The named jobs hold places 0 and 3, so c goes to 0 and a to 3,
    // while x and b keep 1 and 2.
    manager.reorderQueuedJobs({c, a});
    EXPECT_EQ(manager.pendingQueue(), (QList<QUuid>{c, x, b, a}));
    EXPECT_EQ(notified, 1);
    // One known job and an unknown ID leave nothing to swap, so the queue stays as it was and
    // observers are not told.
    manager.reorderQueuedJobs({b, QUuid::createUuid()});
    EXPECT_EQ(notified, 1);
    manager.cancel(x);
    EXPECT_EQ(manager.pendingQueue(), (QList<QUuid>{c, b, a}));
    EXPECT_EQ(manager.job(x)->status, S::cancelled);
}

// Deleting audio runs in the background while new jobs may come in. The cleanup must not write
// back a list that lacks a job admitted in the meantime.
TEST(JobManager, audioCleanupKeepsJobsAdmittedMeanwhile)
{
    Fixture fx;
    Manager manager(fx.config());
    const QString src = writeFile(fx.root, "a.wav", "RIFF");
    QList<QUuid> done;
    for (int i = 0; i < 3; ++i) {
        done.append(await(manager.submit(fx.request(src))).operationID);
        ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == i + 1; }));
        fx.runner.fail(i, std::make_exception_ptr(std::runtime_error("x")));
        ASSERT_TRUE(waitUntil([&] { return manager.job(done.last())->status == S::failed; }));
    }
    auto cleanup = manager.deleteTerminalJobAudio();
    // Set before the late job is submitted, so that it stays queued and does not add another run.
    fx.foregroundBusy = true;
    const auto late = await(manager.submit(fx.request(src))); // admitted while the file work runs
    const auto result = await(cleanup);
    EXPECT_EQ(result.deletedFileCount, 3);
    // Three unkeyed submissions of a 4-byte file made three copies, which is 12 bytes.
    EXPECT_EQ(result.reclaimedBytes, 12u);
    EXPECT_EQ(result.failedItemCount, 0);
    for (const QUuid &id : done) {
        EXPECT_FALSE(manager.job(id)->recoveryFilePath);
        // With its copy deleted a failed job has nothing left to run again, so the recovery path
        // is cleared and a retry is refused.
        EXPECT_THROW(manager.retry(id), TranscriptionJobError);
    }
    // Reads the store while the first manager still exists, to show that the late job reached the
    // disk and not just memory.
    Manager reloaded(fx.config());
    EXPECT_TRUE(reloaded.job(late.operationID).has_value());
    EXPECT_EQ(await(manager.deleteTerminalJobAudio()), (AudioStorageCleanupResult{0, 0, 1})) << "a job is queued";
}

// Progress reports come often and are saved together after an interval, while a phase change is
// saved at once. The manager's destructor has to write whatever is still waiting.
TEST(JobManager, progressReportsAreWrittenTogetherAndNoneIsLostAtTheEnd)
{
    Fixture fx;
    QUuid id;
    {
        auto c = fx.config();
        // Far longer than the test runs, so a write seen below cannot come from the timer.
        c.progressWriteInterval = std::chrono::minutes(1);
        Manager manager(c);
        id = await(manager.submit(fx.request(writeFile(fx.root, "a.wav", "RIFF")))).operationID;
        ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
        // The start of a run is saved as well, so the count is taken after the job is running.
        ASSERT_TRUE(waitUntil([&] { return manager.job(id)->status == S::running; }));
        const int before = fx.writes;
        for (int i = 1; i <= 50; ++i)
            fx.runner.calls[0].onEvent(ImportedTranscriptionEvent::progressEvent(i / 100.0));
        ASSERT_TRUE(waitUntil([&] { return manager.job(id)->progress == 0.5; }));
        EXPECT_EQ(fx.writes, before) << "fifty progress reports, no rewrite of the list yet";
        EXPECT_TRUE(manager.hasPendingWrite());
        // A phase change is written at once, with everything before it.
        fx.runner.calls[0].onEvent(ImportedTranscriptionEvent::phaseEvent(ImportedTranscriptionPhase::saving));
        ASSERT_TRUE(waitUntil([&] { return manager.job(id)->phase == ImportedTranscriptionPhase::saving; }));
        // One write carries both the new phase and the progress that was waiting, which leaves
        // nothing pending.
        EXPECT_EQ(fx.writes, before + 1);
        EXPECT_FALSE(manager.hasPendingWrite());
        // Left unsaved on purpose: the end of the scope is the only thing that can bring 0.8 to
        // the disk.
        fx.runner.calls[0].onEvent(ImportedTranscriptionEvent::progressEvent(0.8));
        ASSERT_TRUE(waitUntil([&] { return manager.job(id)->progress == 0.8; }));
    }
    // The manager went away inside the interval: its last progress is on disk.
    QFile file(fx.store);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto jobs = JobListCodec::decodeListAnyDates(file.readAll());
    ASSERT_TRUE(jobs && jobs->contains(id));
    EXPECT_DOUBLE_EQ(jobs->value(id).progress, 0.8);
    EXPECT_EQ(jobs->value(id).phase, ImportedTranscriptionPhase::saving);
}

// A crash between the copy of a submission and the write of its record left a copy no
// job names; a crash inside a list write left its temporary file. The next load removes
// both and nothing else.
TEST(JobManager, loadRemovesSpoolCopiesNoJobNamesAndStaleListTemporaries)
{
    Fixture fx;
    fx.foregroundBusy = true; // jobs stay queued
    const QString src = writeFile(fx.root, "talk.wav", "RIFF-one");
    QUuid kept;
    {
        Manager manager(fx.config());
        kept = await(manager.submit(fx.request(src))).operationID;
    }
    const QString folder = QFileInfo(fx.store).absolutePath();
    // Looks like one of the manager's own copies, a UUID with an audio extension, but no record
    // names it. README.txt beside it does not follow that pattern and has to stay.
    const QString orphan = writeFile(fx.spool, JobListCodec::uuidText(QUuid::createUuid()) + ".wav", "RIFF-cut");
    const QString notOurs = writeFile(fx.spool, "README.txt", "left by the user");
    // The store's own file name followed by ".tmp-" marks a leftover of this list. The one for
    // other.json has the same ending but belongs to another file and must not be touched.
    const QString temporary = writeFile(folder, "jobs.json.tmp-Ab12Cd", "[\"half");
    const QString otherTemporary = writeFile(folder, "other.json.tmp-Ab12Cd", "x");
    {
        Manager manager(fx.config());
        ASSERT_TRUE(manager.job(kept));
        EXPECT_TRUE(QFile::exists(manager.job(kept)->preservedAudioPath));
    }
    EXPECT_FALSE(QFile::exists(orphan));
    EXPECT_FALSE(QFile::exists(temporary));
    EXPECT_TRUE(QFile::exists(notOurs));
    EXPECT_TRUE(QFile::exists(otherTemporary));
    // The copy of the kept job and README.txt.
    EXPECT_EQ(fx.spoolCount(), 2);

    // An unreadable list names nothing for sure: the spool is left as it is.
    const QString second = writeFile(fx.spool, JobListCodec::uuidText(QUuid::createUuid()) + ".m4a", "x");
    writeFile(folder, "jobs.json", "[\"not-a-uuid\",{}]");
    { Manager manager(fx.config()); }
    EXPECT_TRUE(QFile::exists(second));
    // The same two files and the new one. With the list unreadable even a copy that looks orphaned
    // may belong to a job, so nothing is deleted.
    EXPECT_EQ(fx.spoolCount(), 3);
}

// A retry is created up to a second ahead of the clock (dates are whole seconds on
// disk); what happens to it afterwards is never stamped before its creation.
TEST(JobManager, timesInARecordNeverRunBackwards)
{
    Fixture fx;
    // The clock stands still at 400 ms past the second. A job created on the next whole second,
    // 07:00:01, lies 0.6 s ahead of it, so an end time taken straight from the clock would come
    // before the creation.
    QDateTime clock(QDate(2026, 12, 16), QTime(7, 0, 0, 400), utcZone());
    auto config = fx.config();
    config.now = [&clock] { return clock; };
    const QString src = writeFile(fx.root, "talk.wav", "RIFF-one");
    {
        Manager manager(config);
        const auto first = await(manager.submit(fx.request(src, QStringLiteral("k"))));
        ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
        fx.runner.fail(0, std::make_exception_ptr(std::runtime_error("x")));
        ASSERT_TRUE(waitUntil([&] { return manager.job(first.operationID)->status == S::failed; }));
        const auto retried = manager.retry(first.operationID);
        ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 2; }));
        fx.runner.fail(1, std::make_exception_ptr(std::runtime_error("x")));
        ASSERT_TRUE(waitUntil([&] { return manager.job(retried.operationID)->status == S::failed; }));
        const JobSnapshot job = *manager.job(retried.operationID);
        EXPECT_GT(job.createdAt, clock);
        ASSERT_TRUE(job.completedAt && job.lastHeartbeatAt);
        EXPECT_GE(*job.completedAt, job.createdAt);
        EXPECT_GE(*job.lastHeartbeatAt, job.createdAt);
    }
    // A record written out of order by an earlier version is mended at load.
    Manager reloaded(config);
    for (const JobSnapshot &job : reloaded.jobs()) {
        ASSERT_TRUE(job.completedAt);
        EXPECT_GE(*job.completedAt, job.createdAt);
    }
    JobMap list = reloaded.jobs();
    // A reference into the copied list, so the change below is part of what gets encoded.
    JobSnapshot &any = list.begin().value();
    any.completedAt = any.createdAt.addSecs(-5);
    QFile file(fx.store);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(JobListCodec::encodeList(list));
    file.close();
    Manager mended(config);
    // The end time, 5 s too early, is raised to the creation time itself and not to the current
    // clock.
    EXPECT_EQ(*mended.job(any.operationID)->completedAt, any.createdAt);
}

// A share that answers each look-up after 0.3 s, one that never answers, and one that
// stops answering in the middle of the copy: submissions of their files (with and
// without a key, joining and repeating) never pause the main thread, the slow file
// becomes a job, the others are answered at the deadline, and no partial copy stays.
// A file whose share turns slow after it was taken (look-ups of a second each): its
// key's repeat is still matched within the deadline (a stat there is two round trips,
// and the look makes one).
TEST(JobManager, slowAndDeadSharesNeverHoldTheMainThread)
{
    Fixture fx;
    writeFloatWav(fx.root + "/tone.wav", tone(2));
    QFile toneFile(fx.root + "/tone.wav");
    ASSERT_TRUE(toneFile.open(QIODevice::ReadOnly));
    const QByteArray wav = toneFile.readAll();
    StallingMount share;
    // The delay applies to each look-up. The third value marks a file that never answers, and the
    // fourth is the number of bytes after which reading stops, here half of the file.
    share.addFile("slow.wav", {wav, std::chrono::milliseconds(300)});
    share.addFile("slower.wav", {wav});
    share.addFile("dead.wav", {wav, {}, true});
    share.addFile("dies.wav", {wav, {}, false, wav.size() / 2});
    BRINTOVALE_START_STALLING_MOUNT(share, fx.root);
    auto config = fx.config();
    // Long enough for the 0.3 s look-ups and a copy, short enough that the dead files are given up
    // well within the 10 s the await helpers allow.
    config.fileDeadline = std::chrono::milliseconds(2500);
    config.foregroundIsBusy = [] { return true; }; // jobs stay queued
    Manager manager(config);

    MainThreadWatch watch;
    // All five are submitted before any is awaited, so the stuck ones are under way together with
    // the slow one and must not keep it from finishing.
    auto slow = manager.submit(fx.request(share.path("slow.wav"), "k"));
    auto joining = manager.submit(fx.request(share.path("slow.wav"), "k"));
    auto dead = manager.submit(fx.request(share.path("dead.wav")));
    auto deadKeyed = manager.submit(fx.request(share.path("dead.wav"), "d"));
    auto dies = manager.submit(fx.request(share.path("dies.wav")));
    const auto first = await(slow);
    EXPECT_FALSE(first.duplicate);
    EXPECT_TRUE(await(joining).duplicate);
    EXPECT_EQ(awaitError(dead), "request_timeout");
    EXPECT_EQ(awaitError(deadKeyed), "request_timeout");
    EXPECT_EQ(awaitError(dies), "request_timeout");
    // A repeat of the slow file looks at it again, off the main thread too.
    const auto repeat = await(manager.submit(fx.request(share.path("slow.wav"), "k")));
    EXPECT_TRUE(repeat.duplicate);
    EXPECT_EQ(repeat.operationID, first.operationID);
    const auto slower = await(manager.submit(fx.request(share.path("slower.wav"), "s")));
    // One stat now takes two round trips of 1 s, 2 s in all, which fits into the 2.5 s deadline. A
    // second stat would make it 4 s, and the repeat would time out instead of matching.
    share.setLookupDelay("slower.wav", std::chrono::milliseconds(1000));
    const auto slowerRepeat = await(manager.submit(fx.request(share.path("slower.wav"), "s")));
    EXPECT_TRUE(slowerRepeat.duplicate);
    EXPECT_EQ(slowerRepeat.operationID, slower.operationID);
    EXPECT_LT(watch.longest, test::MainThreadWatch::kPauseBoundMs) << "the main thread paused";
    // The jobs of slow.wav and slower.wav; the repeats and the timed-out submissions add none.
    EXPECT_EQ(manager.jobs().size(), 2);

    share.failHeld(); // the share gives up: the stuck copy ends and goes
    // The copy of dies.wav cannot be removed while its read is held, so the count comes down only
    // some time after the share has given up.
    EXPECT_TRUE(waitUntil([&] { return fx.spoolCount() == 2; }));
}

// A sparse source (a preallocated recording) keeps its holes in the spool, and a job whose
// audio no retry can read does not keep its copy; a retry's shared copy stays.
TEST(JobManager, theSpoolHoldsNoHolesAsDiskAndNoCopyOnlyAFailedUnreadableJobNames)
{
    Fixture fx;
    fx.foregroundBusy = false;
    Manager manager(fx.config());
    const QString sparse = fx.root + "/preallocated.wav";
    // 2 GiB of logical size, nearly all of it hole.
    writeZeroPaddedWav(sparse, qint64(2) << 30);
    const auto first = await(manager.submit(fx.request(sparse)));
    const QString copy = manager.job(first.operationID)->preservedAudioPath;
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
    EXPECT_EQ(st.st_size, qint64(2) << 30);
    // st_blocks counts units of 512 bytes, so this compares the space really allocated, under 4
    // MiB, with a file that reports 2 GiB.
    EXPECT_LT(qint64(st.st_blocks) * 512, qint64(4) << 20) << "the holes became disk";

    // The first run fails as a pipeline failure (retryable): a retry shares the copy, then
    // fails as unreadable media: the copy stays for the first job's retry path.
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
    fx.runner.fail(0, std::make_exception_ptr(std::runtime_error("model missing")));
    ASSERT_TRUE(waitUntil([&] { return manager.job(first.operationID)->status == S::failed; }));
    const auto retried = manager.retry(first.operationID);
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 2; }));
    // Unreadable media will not improve with another try, so this job alone would give up the
    // copy. The first job failed for another reason and can still be retried, which keeps the
    // shared file.
    fx.runner.fail(1, std::make_exception_ptr(TranscriptionJobError::unreadableMedia("preallocated.wav")));
    ASSERT_TRUE(waitUntil([&] { return manager.job(retried.operationID)->status == S::failed; }));
    EXPECT_TRUE(QFileInfo::exists(copy)) << "the first job still offers it for a retry";

    const QString other = writeFile(fx.root, "broken.wav", "RIFF-broken");
    const auto broken = await(manager.submit(fx.request(other)));
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 3; }));
    fx.runner.fail(2, std::make_exception_ptr(TranscriptionJobError::unreadableMedia("broken.wav")));
    ASSERT_TRUE(waitUntil([&] { return manager.job(broken.operationID)->status == S::failed; }));
    // A job error thrown by the runner keeps its own code, where other exceptions become
    // pipeline_failed. No other job names this copy, so the file goes while the record still holds
    // its path.
    EXPECT_EQ(manager.job(broken.operationID)->errorCode, "unsupported_media");
    EXPECT_FALSE(QFileInfo::exists(manager.job(broken.operationID)->preservedAudioPath));
}

// A transcript written to an output folder on a share that stopped answering: the main
// thread never waits on it, and the job fails at the deadline instead of hanging.
TEST(JobManager, aTranscriptOnADeadShareFailsTheJobWithoutHoldingTheMainThread)
{
    Fixture fx;
    StallingMount share;
    share.addFile("talk.md", {"# talk", {}, true});
    BRINTOVALE_START_STALLING_MOUNT(share, fx.root);
    auto config = fx.config();
    config.fileDeadline = std::chrono::milliseconds(1000);
    Manager manager(config);
    // The source lies on the local disk, so admission is not affected by the share; only the
    // output will be.
    const auto submitted = await(manager.submit(fx.request(writeFile(fx.root, "talk.wav", "RIFF-talk"))));
    ASSERT_TRUE(waitUntil([&] { return fx.runner.calls.size() == 1; }));
    // Started after the submission, so it measures only the handling of the output.
    MainThreadWatch watch;
    fx.runner.finish(0, share.path("talk.md"));
    // The wait is five times the deadline, so a slow machine still passes while a job that hangs
    // does not.
    ASSERT_TRUE(waitUntil([&] { return manager.job(submitted.operationID)->status == S::failed; }, 5000));
    EXPECT_EQ(manager.job(submitted.operationID)->errorCode, "request_timeout");
    EXPECT_LT(watch.longest, test::MainThreadWatch::kPauseBoundMs) << "the main thread paused";
    // The runner has to be free again although the read of the transcript never came back, or the
    // jobs behind this one could not start.
    EXPECT_FALSE(manager.isRunnerActive());
}
