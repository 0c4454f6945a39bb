/*
 * Takes an audio file into a private spool, keeps a job record for it in a JSON list, and runs
 * queued jobs one at a time through a configured runner. A submission is checked against its
 * idempotency key, copied on a file worker, then recorded on the main thread, which starts the
 * loop. The loop takes the head of the queue, starts the runner and moves on after the outcome is
 * recorded. Job changes pass through updateJob, which freezes finished jobs and writes the list.
 * The job map, key index and queue are shared state and must change together, with rollback when a
 * write fails.
 */
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Errors/PipelineError.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/CancellationToken.h"
#include "Platform/Core/ContinueOnMain.h"
#include "Platform/Core/ExceptionText.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Core/UtcZone.h"
#include "Platform/Logging/AppLog.h"
#include "Models/L10n.h"
#include "Services/FileJobs/AtomicFile.h"
#include "Services/FileJobs/BackgroundTask.h"
#include "Services/FileJobs/FileWorkers.h"
#include "Services/FileJobs/TranscriptionJobError.h"
#include "Services/FileJobs/TranscriptionJobState.h"
#include "Services/History/AudioStorageAccess.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <cerrno>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

namespace {

// Built on first use, so it does not depend on the order of static initialisation. File workers
// log through it too, and C++ guarantees that a function-local static is initialised once even
// when threads race for it.
const AppLog &jobManagerLog()
{
    static const AppLog instance(QStringLiteral("TranscriptionJobManager"));
    return instance;
}

using S = ImportedTranscriptionJobStatus;
using P = ImportedTranscriptionPhase;

// Gives back a future that has already finished with the error, so a refusal found at once reaches
// the caller by the same road as a failure found later on a file worker.
template <typename T>
QFuture<T> failedFuture(std::exception_ptr error)
{
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    promise.setException(error);
    promise.finish();
    return future;
}

template <typename T>
QFuture<T> readyFuture(T value)
{
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return future;
}

// Takes a POSIX mode, which can be set on directories as well as files: 0700 for the private
// folders, 0600 for what lies in them. The path is converted to the file system's own encoding
// first.
void setMode(const QString &path, mode_t mode) { ::chmod(QFile::encodeName(path).constData(), mode); }

void defaultWriteList(const QString &path, const QByteArray &bytes) { AtomicFile::write(path, bytes, 0600); }

// Times of one record never run backwards: a retry is created up to a second ahead of
// the clock (whole seconds on disk), and what happens to it afterwards is not earlier.
void keepTimesInOrder(JobSnapshot &job)
{
    // Example: a retry created at 12:00:01 while the clock shows 12:00:00 gets a heartbeat of
    // 12:00:00, which is raised to 12:00:01. Times that are not set stay unset.
    if (job.lastHeartbeatAt && *job.lastHeartbeatAt < job.createdAt)
        job.lastHeartbeatAt = job.createdAt;
    if (job.completedAt && *job.completedAt < job.createdAt)
        job.completedAt = job.createdAt;
}

// A spool copy is named after its job: "<UUID>.<extension>".
bool isSpoolCopyName(const QString &name)
{
    // The pattern is anchored at both ends and needs an extension, so a file someone else put in
    // the spool, such as "notes.txt", does not match and is left alone by sweepLeftovers.
    // preserveAudio has to keep producing names of this form, or its leftovers would no longer be
    // found.
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\.[^/]+$"));
    return form.match(name).hasMatch();
}

// Keeps a job error as it is and wraps whatever else was thrown, such as the runtime_error of
// persistJobs, as persistenceFailed with the exception's text. It is meant for failures of list
// writes.
TranscriptionJobError asJobError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionJobError &e) {
        return e;
    } catch (...) {
        return TranscriptionJobError::persistenceFailed(exceptionText(std::current_exception()));
    }
}

// A file worker's answer as a submission's or a job's error.
std::exception_ptr submissionError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FileNotAnswering &e) {
        // A busy answer says that other file work is in the way, so it carries no path; otherwise
        // the path that did not answer goes into the error.
        if (e.isBusy())
            return std::make_exception_ptr(TranscriptionJobError::fileChecksBusy());
        return std::make_exception_ptr(TranscriptionJobError::fileNotAnswering(e.path()));
    } catch (...) {
        // Other exceptions pass through unchanged, job errors and CancellationError among them, so
        // callers can still tell a cancelled admission from a failed one.
        return std::current_exception();
    }
}

// Trims the key, so " abc " and "abc" name the same job. A key of nothing but blanks counts as no
// key, which leaves the submission without duplicate detection.
std::optional<QString> normalizedKey(const std::optional<QString> &key)
{
    if (!key)
        return std::nullopt;
    const QString trimmed = key->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// One stat (a look-up and an attribute read): on a slow share QFileInfo's questions cost
// a round trip more.
bool isRegularFile(const QString &path)
{
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file counts as one. A directory, a FIFO,
    // a missing file and a path that cannot be read all give false.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes the fewest digits that read back as the same double, without an exponent. A whole number
// gets ".0" appended: 1700000000 becomes "1700000000.0", while 1700000000.5 stays as it is. The
// text is part of stable source keys, so changing its form would stop new keys from matching
// stored ones.
QString shortestDouble(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

} // namespace

// Puts the runner's events back on the main thread in emission order and tells when every
// event enqueued so far has been applied.
struct TranscriptionJobManager::Delivery {
    // Guards the two fields below, which are touched both by the thread that emits events and by
    // the main thread.
    std::mutex lock;
    // Events handed over but not yet applied. It is raised before the closure is posted and
    // lowered after the closure has run, so zero means that nothing is still on its way.
    int pending = 0;
    // Holds one callback at most; a second whenDrained call while events are pending would replace
    // the first.
    std::function<void()> drained;

    // The closure keeps the Delivery alive through the shared pointer, so events still under way
    // outlast the run that sent them.
    static void enqueue(const std::shared_ptr<Delivery> &self, std::function<void()> closure)
    {
        {
            std::lock_guard guard(self->lock);
            ++self->pending;
        }
        runOnMain([self, closure = std::move(closure)] {
            closure();
            std::function<void()> fire;
            {
                // The callback is swapped out under the lock and called after it is released.
                // Called inside, it would deadlock as soon as it came back to this Delivery, since
                // the mutex is not recursive.
                std::lock_guard guard(self->lock);
                if (--self->pending == 0)
                    fire.swap(self->drained);
            }
            if (fire)
                fire();
        });
    }
    // Runs fn at once when nothing is pending, otherwise leaves it for the closure that brings the
    // count to zero. finishRun calls this after the runner's future has finished, so the last
    // progress events are applied before the job gets its final status.
    void whenDrained(std::function<void()> fn)
    {
        {
            std::lock_guard guard(lock);
            if (pending != 0) {
                drained = std::move(fn);
                return;
            }
        }
        fn();
    }
};

// One keyed submission whose file is still being copied, so no job exists for it yet. Later
// submissions with the same key add themselves to waiters and are answered from answer or error
// once the first one ends.
struct TranscriptionJobManager::PendingAdmission {
    Submission answer;
    std::exception_ptr error;
    QList<std::function<void(const PendingAdmission &)>> waiters;
};

// What one run of the runner needs until finishRun: its job, its event delivery and its hold on
// the loop's cancellation. It is shared, so it lives until the watcher's handler has let go of it.
struct TranscriptionJobManager::RunContext {
    QUuid id;
    std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
    std::shared_ptr<CancellationSource> loop;
    // Zero stands for no callback registered, and finishRun then has nothing to remove.
    int cancelCallback = 0;
};

QString TranscriptionJobManager::defaultSpoolDirectory()
{
    return QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("AgentJobs/Audio"));
}

TranscriptionJobManager::TranscriptionJobManager(QObject *parent) : TranscriptionJobManager(Configuration{}, parent) {}

TranscriptionJobManager::TranscriptionJobManager(Configuration configuration, QObject *parent)
    : QObject(parent), m_config(std::move(configuration))
{
    // The spool has to be settled first because the list's default place is derived from it: a
    // spool at "AgentJobs/Audio" puts the list at "AgentJobs/jobs.json", beside the audio folder
    // and not inside it.
    if (m_config.spoolDirectory.isEmpty())
        m_config.spoolDirectory = defaultSpoolDirectory();
    if (m_config.jobsStoreURL.isEmpty())
        m_config.jobsStoreURL = QDir(QFileInfo(m_config.spoolDirectory).absolutePath()).filePath(QStringLiteral("jobs.json"));
    // Hooks left empty get a stand-by here, so the code below can call them without a test.
    // runner, hasAudio and missingModels may stay empty and are tested where they are used.
    if (!m_config.cancelRunner)
        m_config.cancelRunner = [] {};
    if (!m_config.foregroundIsBusy)
        m_config.foregroundIsBusy = [] { return false; };
    if (!m_config.storageIsBusy)
        m_config.storageIsBusy = [] { return AudioStorageAccess::shared().isCleaning(); };
    // Keeps the poll between 1 ms and one second: an interval of 0 would make the waiting loop
    // spin, and one of 5000 ms becomes 1000 ms, so a waiting job starts within about a second of
    // the microphone becoming free.
    m_config.foregroundPollInterval =
        std::clamp(m_config.foregroundPollInterval, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    if (!m_config.now)
        m_config.now = [] { return QDateTime::currentDateTimeUtc(); };
    if (!m_config.writeList)
        m_config.writeList = defaultWriteList;
    m_pollTimer = new QTimer(this);
    m_pollTimer->setSingleShot(true);
    connect(m_pollTimer, &QTimer::timeout, this, &TranscriptionJobManager::loopPass);
    m_writeTimer = new QTimer(this);
    m_writeTimer->setSingleShot(true);
    connect(m_writeTimer, &QTimer::timeout, this, &TranscriptionJobManager::flushPendingWrites);
    // Comes last, since loading may write the list and so needs the paths, the write hook and the
    // timers. It also has to finish before the first submission, because the sweep in it takes a
    // copy without a job for a leftover.
    loadPersistedJobs();
}

TranscriptionJobManager::~TranscriptionJobManager()
{
    // Nothing is lost at quit: a coalesced progress change still reaches the file.
    flushPendingWrites();
}

// Writes the progress changes that updateJob held back. It lets no exception out, which both
// callers rely on: one is a timer slot, the other the destructor.
void TranscriptionJobManager::flushPendingWrites()
{
    if (!m_writePending)
        return;
    try {
        persistJobs();
    } catch (...) {
        // Kept pending: the next write (a status change at the latest) retries and
        // reports the failure on the job.
        jobManagerLog().error(QStringLiteral("Unable to persist imported transcription progress: ")
                    + exceptionText(std::current_exception()));
        // Set again explicitly, so that the change counts as unwritten however far persistJobs got
        // before it threw.
        m_writePending = true;
    }
}

std::optional<JobSnapshot> TranscriptionJobManager::job(const QUuid &id) const
{
    const auto it = m_jobs.constFind(id);
    if (it == m_jobs.cend())
        return std::nullopt;
    // Hands out a copy, so the caller keeps a snapshot that later updates do not change.
    return *it;
}

int TranscriptionJobManager::activeJobCount() const
{
    return int(std::count_if(m_jobs.cbegin(), m_jobs.cend(), [](const JobSnapshot &j) { return isActive(j.status); }));
}

// ---- persistence ----

void TranscriptionJobManager::persistJobs()
{
    // Writes the whole list, creating the folders if needed. It throws when a folder cannot be
    // made, and an exception from the write hook passes through as well; callers that have just
    // changed m_jobs must then undo the change or mark the job failed.
    const QString parent = QFileInfo(m_config.jobsStoreURL).absolutePath();
    if (!QDir().mkpath(parent))
        throw std::runtime_error("cannot create " + parent.toStdString());
    if (!QDir().mkpath(m_config.spoolDirectory))
        throw std::runtime_error("cannot create " + m_config.spoolDirectory.toStdString());
    setMode(parent, 0700);
    const QByteArray bytes = JobListCodec::encodeList(m_jobs);
    m_config.writeList(m_config.jobsStoreURL, bytes);
    // Reached after the write has succeeded. The list just written holds the delayed progress
    // changes too, so the pending write and its timer are dropped.
    m_writePending = false;
    if (m_writeTimer)
        m_writeTimer->stop();
    setMode(m_config.jobsStoreURL, 0600);
    setMode(m_config.spoolDirectory, 0700);
}

void TranscriptionJobManager::sweepLeftovers()
{
    // Runs before any admission: nothing is being copied or written yet. A crash between
    // the copy of a submission and the write of its record leaves a copy no job names
    // (often cut mid-copy); a crash inside a list write leaves its temporary file.
    AtomicFile::removeStaleTemporaries(m_config.jobsStoreURL);
    // Paths are cleaned on both sides of the comparison, so a stored path with a doubled slash or
    // a "." still protects its file. Recovery paths count as well as preserved ones.
    QSet<QString> named;
    for (const JobSnapshot &j : std::as_const(m_jobs)) {
        named.insert(QDir::cleanPath(j.preservedAudioPath));
        if (j.recoveryFilePath)
            named.insert(QDir::cleanPath(*j.recoveryFilePath));
    }
    const QDir spool(m_config.spoolDirectory);
    qint64 bytes = 0;
    int removed = 0;
    for (const QFileInfo &entry : spool.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        // Three tests must pass before a file is deleted: it is no link, its name has the form of
        // a spool copy, and no job names it. Loosening one of them could remove audio that a job
        // still needs.
        if (entry.isSymLink() || !isSpoolCopyName(entry.fileName())
            || named.contains(QDir::cleanPath(entry.absoluteFilePath())))
            continue;
        // Read before the removal, as the entry could not be asked for its size afterwards.
        const qint64 size = entry.size();
        if (QFile::remove(entry.absoluteFilePath())) {
            ++removed;
            bytes += size;
        }
    }
    if (removed > 0)
        jobManagerLog().info(QStringLiteral("Removed %1 preserved audio file(s) no job names (%2 bytes)").arg(removed).arg(bytes));
}

// Runs once, from the constructor. It reads the list, turns jobs that were active when the program
// stopped into failed ones that can be retried, rebuilds the key index, sweeps the spool and
// writes back what changed. The queue stays empty, since no job is left queued after this.
void TranscriptionJobManager::loadPersistedJobs()
{
    QFile file(m_config.jobsStoreURL);
    if (!file.exists()) {
        sweepLeftovers();
        return;
    }
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();
    auto decoded = JobListCodec::decodeListAnyDates(bytes);
    // Returns without a sweep: with no readable list no copy has a name to protect it, and a sweep
    // would delete the audio of every job in the damaged file.
    if (!decoded) {
        jobManagerLog().error(QStringLiteral(
            "Unable to decode imported transcription jobs; preserved spool files were left untouched"));
        // Set the unreadable list aside so the next write cannot replace the records it holds.
        const QString aside = m_config.jobsStoreURL + QStringLiteral(".corrupt-")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        if (QFile::rename(m_config.jobsStoreURL, aside)) {
            setMode(aside, 0600);
            jobManagerLog().error(QStringLiteral("Unreadable job list kept at ") + aside);
        } else {
            jobManagerLog().error(QStringLiteral("Unreadable job list could not be set aside: ") + m_config.jobsStoreURL);
        }
        return;
    }
    bool changed = false;
    for (JobSnapshot &job : *decoded) {
        // Compared with the job after keepTimesInOrder, so that a list whose times were already in
        // order causes no write at start.
        const JobSnapshot before = job;
        keepTimesInOrder(job);
        changed = changed || !(job == before);
        if (!isActive(job.status))
            continue;
        // The runner of an active job died with the program, so the job cannot go on. It becomes
        // failed with phase interrupted, and the recovery path points at the spool copy so that
        // retry can use it.
        const QDateTime t = now();
        job.status = S::failed;
        job.phase = P::interrupted;
        job.errorCode = QStringLiteral("interrupted");
        job.error = QStringLiteral("Brintovale stopped before this job finished.");
        job.recoverySuggestion = QStringLiteral("The preserved audio path can be retried.");
        job.recoveryFilePath = job.preservedAudioPath;
        job.completedAt = t;
        job.lastHeartbeatAt = t;
        job.agentMessage = QStringLiteral("Brintovale stopped before this job finished. Use recoveryFilePath to retry it.");
        // Needed a second time, because t may lie before createdAt when the job was a retry dated
        // a second ahead.
        keepTimesInOrder(job);
        changed = true;
    }
    m_jobs = *decoded;
    rebuildIdempotencyIndex();
    // Has to come after m_jobs is filled, since the names in it are what keeps a copy from being
    // swept.
    sweepLeftovers();
    if (changed) {
        // A failed write is tolerated here. The jobs in memory are right, and the list on disk
        // still shows them as active, so the next start would mark them interrupted again.
        try {
            persistJobs();
        } catch (...) {
        }
    }
}

void TranscriptionJobManager::rebuildIdempotencyIndex()
{
    QList<const JobSnapshot *> sorted;
    for (const JobSnapshot &j : m_jobs)
        sorted.append(&j);
    // Oldest first, so the insertions below overwrite older owners and a key ends with its newest
    // job. If A was created at 10:00:00 and its retry B at 10:00:01 under the same key, B owns it.
    // Equal times are settled by the id's text, which gives the same owner after each load.
    std::sort(sorted.begin(), sorted.end(), [](const JobSnapshot *a, const JobSnapshot *b) {
        if (a->createdAt != b->createdAt)
            return a->createdAt < b->createdAt;
        return JobListCodec::uuidText(a->operationID) < JobListCodec::uuidText(b->operationID);
    });
    QHash<QString, QUuid> index;
    for (const JobSnapshot *j : sorted)
        if (j->idempotencyKey)
            index.insert(*j->idempotencyKey, j->operationID);
    m_idempotencyIndex = index;
}

// ---- changing jobs ----

void TranscriptionJobManager::notifyObservers()
{
    // Calls go over a copy of the list, so a callback may add or remove observers without
    // disturbing the loop. One removed during the round is still called in that round.
    const auto observers = m_observers;
    for (const auto &callback : observers)
        callback();
}

// The way a job changes while it is alive: mutation works on a copy, which then replaces the
// record and is written to disk. An unknown or finished job is left as it is without an error,
// which is how late runner events and a second cancellation lose their effect. fromRunnerEvent
// permits a delayed write.
void TranscriptionJobManager::updateJob(const QUuid &id, const std::function<void(JobSnapshot &)> &mutation,
                                        bool fromRunnerEvent)
{
    auto it = m_jobs.find(id);
    if (it == m_jobs.end() || isTerminal(it->status))
        return;
    const S old = it->status;
    const P oldPhase = it->phase;
    JobSnapshot copy = *it;
    mutation(copy);
    keepTimesInOrder(copy);
    *it = copy;
    if (copy.status != old)
        jobManagerLog().info(QStringLiteral("Imported transcription status: operation=") + JobListCodec::uuidText(id)
                   + QLatin1Char(' ') + rawValue(old) + QStringLiteral("->") + rawValue(copy.status));
    // A long job reports progress many times a second; rewriting the whole list for
    // each report costs O(list) per event. Such changes wait for the interval.
    if (fromRunnerEvent && copy.status == old && copy.phase == oldPhase && m_config.progressWriteInterval.count() > 0) {
        m_writePending = true;
        // The timer is not restarted while it runs. With an interval of one second, twenty reports
        // in that second lead to one write at its end; restarting it for each report could put the
        // write off for as long as reports kept coming.
        if (!m_writeTimer->isActive())
            m_writeTimer->start(m_config.progressWriteInterval);
        Q_EMIT jobsChanged();
        notifyObservers();
        return;
    }
    try {
        persistJobs();
    } catch (...) {
        const TranscriptionJobError error = asJobError(std::current_exception());
        jobManagerLog().error(QStringLiteral("Unable to persist imported transcription update: operation=")
                    + JobListCodec::uuidText(id) + QStringLiteral(" error=") + error.errorDescription());
        // The record already holds the new state in memory, perhaps a finished one, so it is
        // overwritten directly; updateJob would refuse to touch a finished job. Even a job that
        // had just completed becomes failed here, as its completion did not reach the disk.
        JobSnapshot &job = m_jobs[id];
        const QDateTime t = now();
        job.status = S::failed;
        job.phase = P::failed;
        job.errorCode = error.code();
        job.error = error.errorDescription();
        job.recoverySuggestion = QStringLiteral(
            "The preserved audio path is available. Fix the private storage directory, then retry this job.");
        job.recoveryFilePath = job.preservedAudioPath;
        job.completedAt = t;
        job.lastHeartbeatAt = t;
        job.agentMessage =
            QStringLiteral("Brintovale could not persist this job update. Use recoveryFilePath before retrying.");
        keepTimesInOrder(job);
        // A second attempt, now with the failed state. If it fails too, the failure stays visible
        // in memory and the next successful write carries it to disk.
        try {
            persistJobs();
        } catch (...) {
        }
    }
    Q_EMIT jobsChanged();
    notifyObservers();
}

// ---- the processing loop ----

void TranscriptionJobManager::startProcessingIfNeeded()
{
    if (m_processing)
        return;
    // Set before the first pass is posted, so several submissions in a row start one loop. The
    // cancellation source is new for each loop because a cancelled one stays cancelled and would
    // stop the next job at once.
    m_processing = true;
    m_loopCancellation = std::make_shared<CancellationSource>();
    QPointer<TranscriptionJobManager> self(this);
    runOnMain([self] {
        if (self)
            self->loopPass();
    });
}

// Clears the loop's state before looking for queued jobs, since startProcessingIfNeeded does
// nothing while m_processing is set. After the running job is cancelled, this is what carries the
// remaining queue into a new loop with a fresh source.
void TranscriptionJobManager::endLoop()
{
    m_pollTimer->stop();
    m_processing = false;
    m_loopCancellation.reset();
    const bool queuedLeft = std::any_of(m_pendingQueue.cbegin(), m_pendingQueue.cend(), [this](const QUuid &id) {
        const auto it = m_jobs.constFind(id);
        return it != m_jobs.cend() && it->status == S::queued;
    });
    if (queuedLeft)
        startProcessingIfNeeded();
}

void TranscriptionJobManager::setPendingQueue(QList<QUuid> queue)
{
    if (queue == m_pendingQueue)
        return;
    // Signals a real change alone. admitNew and retry append to the queue directly, because they
    // must not signal before their job has been written.
    m_pendingQueue = std::move(queue);
    Q_EMIT pendingQueueChanged();
}

// One pass drops stale heads, then either starts one job, arms the poll timer or ends the loop. It
// does not wait for the job: finishRun asks for the next pass, which is what keeps runs from
// overlapping.
void TranscriptionJobManager::loopPass()
{
    // A pass posted or timed before the loop ended may still arrive.
    if (!m_processing)
        return;
    for (;;) {
        const bool anyQueued = std::any_of(m_pendingQueue.cbegin(), m_pendingQueue.cend(), [this](const QUuid &id) {
            const auto it = m_jobs.constFind(id);
            return it != m_jobs.cend() && it->status == S::queued;
        });
        // A cancelled source ends the loop even with jobs waiting; endLoop then starts another one
        // for them.
        if (!anyQueued || !m_loopCancellation || m_loopCancellation->isCancelled()) {
            endLoop();
            return;
        }
        const QUuid head = m_pendingQueue.first();
        const auto it = m_jobs.constFind(head);
        // The head was cancelled or removed in the meantime. It is taken off and the next one is
        // tried; the test above has found a queued job further on, so the queue does not run empty
        // here.
        if (it == m_jobs.cend() || it->status != S::queued) {
            QList<QUuid> q = m_pendingQueue;
            q.removeFirst();
            setPendingQueue(q);
            continue;
        }
        const bool foreground = m_config.foregroundIsBusy();
        // Storage is asked about after the foreground, so when both are busy the job reports that
        // it waits for the recording.
        const bool storage = !foreground && m_config.storageIsBusy();
        if (!foreground && !storage) {
            QList<QUuid> q = m_pendingQueue;
            // Leaves the queue before it is started, so listeners do not see one job both waiting
            // and running.
            q.removeFirst();
            setPendingQueue(q);
            processJob(head);
            return;
        }
        // The job stays at the head while it waits, and the next poll looks at the queue afresh,
        // so it can still be cancelled or moved.
        markWaitingToStart(head, foreground);
        m_pollTimer->start(m_config.foregroundPollInterval);
        return;
    }
}

void TranscriptionJobManager::markWaitingToStart(const QUuid &id, bool forForeground)
{
    const auto it = m_jobs.constFind(id);
    if (it == m_jobs.cend() || it->status != S::queued)
        return;
    const QString description = L10n::translated(forForeground ? QStringLiteral("等待当前语音转写完成后开始导入转写")
                                                               : QStringLiteral("等待音频存储整理完成后开始导入转写"));
    const QString message = forForeground
        ? QStringLiteral("Brintovale is waiting for the user's active microphone recording or dictation to finish "
                         "before starting this imported transcription job. Keep polling this queued job.")
        : QStringLiteral("Brintovale is waiting for audio storage maintenance to finish before starting this "
                         "imported transcription job. Keep polling this queued job; do not resubmit it.");
    // The loop may poll many times while it waits. Without this test each poll would rewrite the
    // list and notify observers though nothing had changed.
    if (it->progressDescription == description && it->agentMessage == message)
        return;
    updateJob(id, [&](JobSnapshot &j) {
        j.phase = P::queued;
        j.progressDescription = description;
        j.agentMessage = message;
    });
}

// Marks the job running, gives the spool copy to the runner and hangs finishRun on its future.
// Each way out leads to another loopPass, directly or through finishRun; a path without one would
// leave the queue standing while m_processing stays set.
void TranscriptionJobManager::processJob(const QUuid &id)
{
    QPointer<TranscriptionJobManager> self(this);
    auto nextPass = [self] {
        runOnMain([self] {
            if (self)
                self->loopPass();
        });
    };
    const auto found = m_jobs.constFind(id);
    if (found == m_jobs.cend() || found->status != S::queued) {
        nextPass();
        return;
    }
    // Set before the status changes, because updateJob notifies listeners: one that cancels the
    // job at that moment must find it owned, or the loop's source would not be cancelled.
    m_runningOperationID = id;
    Q_EMIT runnerActiveChanged();
    updateJob(id, [&](JobSnapshot &j) {
        j.status = S::running;
        j.phase = P::initializing;
        j.progressDescription = QStringLiteral("正在初始化...");
        j.lastHeartbeatAt = now();
        j.agentMessage = TranscriptionJobState::stillWorkingMessage(j);
    });
    // Read again because the update may have failed to reach the disk, which turns the job into a
    // failed one, or a listener may have cancelled it. The runner is not started then.
    const JobSnapshot job = m_jobs.value(id);
    if (job.status != S::running) {
        releaseRunnerOwner();
        nextPass();
        return;
    }

    auto run = std::make_shared<RunContext>();
    run->id = id;
    run->loop = m_loopCancellation;
    std::weak_ptr<Delivery> weakDelivery = run->delivery;
    // The runner may call this from its own thread. It touches no job there: the event is wrapped
    // with the job's id where it has none, and queued for the main thread, where self is checked
    // before use.
    EventCallback callback = [self, delivery = run->delivery, id](const ImportedTranscriptionEvent &event) {
        ImportedTranscriptionEvent scoped = event.kind == ImportedTranscriptionEvent::Kind::scoped
            ? event
            : ImportedTranscriptionEvent::scoped(id, event);
        Delivery::enqueue(delivery, [self, scoped, id] {
            if (self)
                self->apply(scoped, id);
        });
    };
    if (run->loop) {
        auto cancelRunner = m_config.cancelRunner;
        // Connects cancel() with the runner: cancelling the loop's source calls cancelRunner. The
        // hook is captured by value, so the callback does not reach back into the manager.
        run->cancelCallback = run->loop->token().onCancel([cancelRunner] { cancelRunner(); });
    }

    // The request describes the user's original file, while the audio to read is passed separately
    // as the preserved copy. A source moved or deleted after admission therefore does not stop the
    // run.
    ImportedTranscriptionRequest request;
    request.sourceURL = job.sourceFilePath;
    request.sourceKind = job.sourceKind;
    request.stableSourceKey = job.stableSourceKey;
    request.sourceMetadata = job.sourceMetadata;
    request.options = job.options;
    request.idempotencyKey = job.idempotencyKey;

    QFuture<QString> future;
    // A missing runner and one that throws at once become a finished future, so they pass through
    // finishRun like a failure during the run, including the release of the runner and the next
    // pass.
    try {
        if (!m_config.runner)
            throw TranscriptionJobError::runnerUnavailable();
        future = m_config.runner(job.preservedAudioPath, request, callback);
    } catch (...) {
        future = failedFuture<QString>(std::current_exception());
    }
    // The handler is connected before the future is set. A future that has already finished would
    // otherwise announce its end before anyone listened.
    auto *watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run] {
        watcher->deleteLater();
        finishRun(run, watcher->future());
    });
    watcher->setFuture(future);
}

void TranscriptionJobManager::finishRun(const std::shared_ptr<RunContext> &run, QFuture<QString> future)
{
    // One loop's source can serve several runs in turn. A callback left behind would make a later
    // cancellation call cancelRunner again for a run that is over.
    if (run->loop && run->cancelCallback)
        run->loop->token().removeCallback(run->cancelCallback);
    std::optional<QString> output;
    std::exception_ptr error;
    try {
        future.waitForFinished(); // rethrows the runner's error
        // A cancelled future can finish with neither a result nor an exception, and asking it for
        // a result would then be invalid.
        if (future.resultCount() == 0)
            throw CancellationError();
        output = future.result();
    } catch (const PipelineError &e) {
        error = std::current_exception();
        // A job taken while its models were still being checked, whose models then proved
        // missing, fails as its submission would have been refused after the check.
        const auto job = m_jobs.constFind(run->id);
        if (e.kind() == PipelineErrorKind::importedModelsNotReady && m_config.missingModels && job != m_jobs.constEnd())
            if (const QStringList missing = m_config.missingModels(job->options.identifySpeakers); !missing.isEmpty())
                error = std::make_exception_ptr(TranscriptionJobError::modelsMissing(missing.join(QStringLiteral(", "))));
    } catch (...) {
        error = std::current_exception();
    }
    QPointer<TranscriptionJobManager> self(this);
    const QUuid id = run->id;
    // Waits until the events sent so far are applied. If the job were finished first, updateJob
    // would throw the remaining ones away.
    run->delivery->whenDrained([self, id, output, error] {
        if (!self)
            return;
        // Shared by the failure and success paths, and its order matters: the outcome is recorded
        // while the job still owns the runner, then the runner is released, then the next job may
        // start.
        const auto finish = [self, id](const std::optional<QString> &out, std::exception_ptr failure,
                                       const std::optional<OutputFiles> &files) {
            self->recordOutcome(id, out, failure, files);
            self->releaseRunnerOwner();
            runOnMain([self] {
                if (self)
                    self->loopPass();
            });
        };
        // With nothing to read, the job is settled here without a trip to a file worker.
        if (error || !output)
            return finish(output, error, std::nullopt);
        // The transcript lies in the user's output folder (a share, perhaps): it is looked
        // at, and its JSON companion written, on a file worker.
        const QString transcript = *output;
        QFuture<OutputFiles> files = FileWorkers::shared().run<OutputFiles>(
            transcript, {self->m_config.fileDeadline},
            [transcript](FileWorkers::Context &) { return readOutputFiles(transcript); });
        continueOnMain(self.data(), files, [finish, output](QFuture<OutputFiles> looked) {
                try {
                    finish(output, nullptr, looked.result());
                } catch (...) {
                    // A folder that does not answer in time fails the job with fileNotAnswering,
                    // although the runner itself succeeded.
                    finish(output, submissionError(std::current_exception()), std::nullopt);
                }
            });
    });
}

// Runs on a file worker and uses no state of the manager. It reports whether the transcript is a
// regular file, and the path and content of its JSON companion when there is one. Trouble with the
// companion does not fail the job: those fields just stay empty.
TranscriptionJobManager::OutputFiles TranscriptionJobManager::readOutputFiles(const QString &output)
{
    OutputFiles files;
    files.regular = isRegularFile(output);
    if (!files.regular)
        return files;
    const QFileInfo md(output);
    // completeBaseName cuts the last extension alone, so "talk.final.md" leads to
    // "talk.final.json" in the same folder.
    const QString jsonPath = QDir(md.absolutePath()).filePath(md.completeBaseName() + QStringLiteral(".json"));
    // An existing companion is kept and read below; one is made from the text only where none
    // exists.
    if (!QFileInfo::exists(jsonPath)) {
        QFile f(output);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            const QString text = QString::fromUtf8(bytes);
            // Bytes that are no valid UTF-8 would be replaced on decoding and come back different.
            // No companion is made from such a transcript, as it would hold altered text.
            if (text.toUtf8() == bytes) {
                const QByteArray json =
                    QJsonDocument(RecognitionResult::fromText(text).toJson()).toJson(QJsonDocument::Compact);
                // QSaveFile writes to a temporary file and renames it on commit, so a reader does
                // not meet half a JSON file.
                QSaveFile out(jsonPath);
                if (out.open(QIODevice::WriteOnly)) {
                    out.write(json);
                    out.commit();
                }
            }
        }
    }
    QFile jf(jsonPath);
    if (jf.open(QIODevice::ReadOnly)) {
        const QJsonDocument doc = QJsonDocument::fromJson(jf.readAll());
        if (doc.isObject())
            files.result = RecognitionResult::fromJson(doc.object());
    }
    // Asked again after the attempt to write, so a companion that could not be created is not
    // named in the job.
    if (QFileInfo::exists(jsonPath))
        files.jsonPath = jsonPath;
    return files;
}

// Turns the end of a run into completed, cancelled or failed. files is given when the runner
// succeeded and its output could be looked at. Whichever way it goes, the id is taken out of
// m_cancellationRequested, except where the job goes on to completion.
void TranscriptionJobManager::recordOutcome(const QUuid &id, const std::optional<QString> &output,
                                            std::exception_ptr error, const std::optional<OutputFiles> &files)
{
    if (!error && output) {
        const auto it = m_jobs.constFind(id);
        // The job was cancelled while the runner was finishing. The cancellation stands, and the
        // output that arrived late is not recorded.
        if (it == m_jobs.cend() || it->status != S::running) {
            m_cancellationRequested.remove(id);
            return;
        }
        // The runner named an output that is not a regular file. The job then goes on below as
        // failed, since a completed job promises a readable transcript.
        if (!files || !files->regular) {
            error = std::make_exception_ptr(TranscriptionJobError::outputUnavailable(*output));
        } else {
            if (isActive(m_jobs.value(id).status))
                transitionToCompleted(id, *output, files->jsonPath, files->result);
            return;
        }
    }
    // Neither an error nor an output counts as a cancelled pipeline, so the code below has an
    // error to work with.
    if (!error)
        error = std::make_exception_ptr(TranscriptionJobError::pipelineCancelled());
    const auto it = m_jobs.constFind(id);
    if (it == m_jobs.cend() || isTerminal(it->status)) {
        m_cancellationRequested.remove(id);
        return;
    }
    // remove tells whether the id was in the set. A requested cancellation wins over the runner's
    // error, which is usually just its consequence.
    if (m_cancellationRequested.remove(id)) {
        transitionToCancelled(id);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        // Reached when the run was cancelled without a request for this job. The general
        // cancellation becomes a job error, so that the failed record carries a code of its own.
        error = std::make_exception_ptr(TranscriptionJobError::pipelineCancelled());
    } catch (...) {
    }
    transitionToFailed(id, error);
}

void TranscriptionJobManager::apply(const ImportedTranscriptionEvent &event, const QUuid &id)
{
    const ImportedTranscriptionEvent *inner = &event;
    if (event.kind == ImportedTranscriptionEvent::Kind::scoped) {
        // An event that names another job is dropped, so a runner that mixes up its reports cannot
        // change the wrong record.
        if (event.operationID != id || !event.inner)
            return;
        inner = event.inner.get();
    }
    const auto it = m_jobs.constFind(id);
    if (it == m_jobs.cend() || isTerminal(it->status))
        return;
    const ImportedTranscriptionEvent e = *inner;
    // Passing true marks this as a runner event, so a plain progress report may wait for the write
    // timer; a change of status or phase is still written at once.
    updateJob(id, [&](JobSnapshot &j) { TranscriptionJobState::apply(e, j, now()); }, true);
}

void TranscriptionJobManager::transitionToCancelled(const QUuid &id)
{
    updateJob(id, [&](JobSnapshot &j) { TranscriptionJobState::cancel(j, now()); });
}

void TranscriptionJobManager::transitionToFailed(const QUuid &id, const std::exception_ptr &error)
{
    updateJob(id, [&](JobSnapshot &j) { TranscriptionJobState::fail(j, error, now()); });
    // A file no retry can read (no recovery path is offered) is not kept in the spool,
    // unless another job still offers it for a retry.
    const auto failed = m_jobs.constFind(id);
    if (failed == m_jobs.cend() || failed->status != S::failed || failed->recoveryFilePath
        || failed->preservedAudioPath.isEmpty())
        return;
    // Jobs made by retry share one copy. Example: A failed and still offers the copy, and its
    // retry B fails as unreadable. B has no recovery path, but A has one, so the file stays.
    const QString copy = QDir::cleanPath(failed->preservedAudioPath);
    for (const JobSnapshot &other : std::as_const(m_jobs))
        if (other.operationID != id && QDir::cleanPath(other.preservedAudioPath) == copy
            && (isActive(other.status) || other.recoveryFilePath))
            return;
    if (QFile::remove(copy))
        jobManagerLog().info(QStringLiteral("Removed the preserved audio of a job that cannot be retried: operation=")
                             + JobListCodec::uuidText(id));
}

void TranscriptionJobManager::transitionToCompleted(const QUuid &id, const QString &output,
                                                    const std::optional<QString> &json,
                                                    const std::optional<RecognitionResult> &result)
{
    // Called from recordOutcome after the output was found to be a regular file. The recovery path
    // is cleared because there is nothing to retry, while preservedAudioPath keeps naming the
    // copy, which therefore survives the sweep at the next start.
    updateJob(id, [&](JobSnapshot &j) {
        const QDateTime t = now();
        j.status = S::completed;
        j.phase = P::completed;
        j.progress = 1.0;
        j.outputMarkdownPath = output;
        j.outputJSONPath = json;
        j.result = result;
        j.completedAt = t;
        j.lastHeartbeatAt = t;
        j.progressDescription = QStringLiteral("转写完成");
        j.agentMessage = QStringLiteral("Brintovale completed this job. Read outputMarkdownPath or outputJSONPath.");
        j.recoveryFilePath.reset();
    });
}

void TranscriptionJobManager::releaseRunnerOwner()
{
    // A second call does nothing, so the release is signalled once for each run.
    if (m_runningOperationID.isNull())
        return;
    // Cleared before the signal and the callback, so that whoever is told finds the runner free
    // and may start other work on it.
    m_runningOperationID = QUuid();
    Q_EMIT runnerActiveChanged();
    if (m_onRunnerReleased)
        m_onRunnerReleased();
}

// ---- submission ----

QString TranscriptionJobManager::standardizedPath(const QString &path)
{
    QString p = path;
    if (p.startsWith(QLatin1String("file:")))
        p = QUrl(p).toLocalFile();
    return QDir::cleanPath(p);
}

namespace {
ImportedFileFingerprint fingerprintOf(const QString &standardized, const struct stat &st)
{
    ImportedFileFingerprint f;
    f.resolvedPath = standardized;
    f.fileSize = quint64(st.st_size);
    // Seconds and nanoseconds are joined to milliseconds in UTC: 5 s and 250000000 ns give 5250
    // ms.
    f.modificationTime = QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                                                        utcZone());
    return f;
}
} // namespace

// Throws when the file cannot be looked at. It touches the disk, so lookAt calls it on a file
// worker.
ImportedFileFingerprint TranscriptionJobManager::makeFingerprint(const QString &path)
{
    const QString standardized = standardizedPath(path);
    struct stat st{};
    if (::stat(QFile::encodeName(standardized).constData(), &st) != 0)
        throw std::runtime_error(std::string("cannot read attributes of ") + standardized.toStdString());
    return fingerprintOf(standardized, st);
}

// Builds a key of path, size and modification time for requests that bring none, such as
// "/a/b.wav|1024|1700000000.5". A changed file thus gets another key. A missing size is written as
// "-" and a missing time as 0.0.
QString TranscriptionJobManager::fallbackStableSourceKey(const QString &path, const ImportedFileFingerprint &f)
{
    const double seconds = f.modificationTime ? double(f.modificationTime->toMSecsSinceEpoch()) / 1000.0 : 0.0;
    return path + QLatin1Char('|') + (f.fileSize ? QString::number(*f.fileSize) : QStringLiteral("-"))
        + QLatin1Char('|') + shortestDouble(seconds);
}

namespace {

// The kernel's holes of a sparse source are skipped (SEEK_DATA / SEEK_HOLE) and the copy
// is cut to the source's length, so a file of mostly nothing takes no disk in the spool.
struct CopyRange {
    // A stretch of the source that holds data, from inclusive to to exclusive.
    qint64 from;
    qint64 to;
};

QList<CopyRange> dataRanges(int fd, qint64 size)
{
    QList<CopyRange> ranges;
    qint64 at = 0;
    while (at < size) {
        // Example with a 12288-byte file whose data lies from 4096 to 8192: the first look finds
        // data at 4096 and a hole at 8192, which gives one range. The next look starts at 8192,
        // finds no more data and ends with ENXIO.
        const off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) // only a hole up to the end
                break;
            return {{at, size}}; // no hole support: copy everything
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            hole = off_t(size);
        // Cut to the size read earlier, since the file may have grown; preserveAudio copies what
        // lies beyond that separately.
        ranges.append({qint64(data), std::min(qint64(hole), size)});
        at = qint64(hole);
    }
    return ranges;
}

} // namespace

// Copies the source into the spool under the job's id and returns the copy's path. It blocks on
// the disk and belongs on a file worker. context may be null, which leaves out cancellation and
// the deadline; fingerprint may be null too. A copy that fails once the target is open is removed
// before the exception leaves.
QString TranscriptionJobManager::preserveAudio(const QString &source, const QString &spool, const QUuid &id,
                                               FileWorkers::Context *context, ImportedFileFingerprint *fingerprint)
{
    const QString parent = QFileInfo(spool).absolutePath();
    if (!QDir().mkpath(parent))
        throw TranscriptionJobError::archiveFailed(QStringLiteral("cannot create ") + parent);
    setMode(parent, 0700);
    if (!QDir().mkpath(spool))
        throw TranscriptionJobError::archiveFailed(QStringLiteral("cannot create ") + spool);
    setMode(spool, 0700);
    const QString suffix = QFileInfo(source).suffix();
    // Names the copy after the job, so "talk.mp3" becomes "<UUID>.mp3"; without an extension it
    // ends in ".audio". sweepLeftovers recognises this form.
    const QString name = JobListCodec::uuidText(id) + QLatin1Char('.') + (suffix.isEmpty() ? QStringLiteral("audio") : suffix);
    const QString target = QDir(spool).filePath(name);
    if (QFileInfo::exists(target))
        throw TranscriptionJobError::archiveFailed(QStringLiteral("a file already exists at ") + target);
    // Copies the bytes of the file the path leads to, never a link. Opened without
    // waiting (a FIFO would wait for a writer) and looked at once through its descriptor.
    const int fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw TranscriptionJobError::fileNotFound(source);
        throw TranscriptionJobError::archiveFailed(QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct stat st{};
    // fstat asks the file that was opened, so a path replaced in between cannot make the check and
    // the copy look at different files. Directories open for reading as well and are turned away
    // here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw TranscriptionJobError::fileNotFound(source);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Read through the descriptor itself: a QFile over it would look at the file again.
    struct Source {
        int fd;
        // Closes the descriptor on each way out from here on, exceptions included. Before this
        // object exists it has to be closed by hand.
        ~Source() { ::close(fd); }
        // Up to n bytes from `at`; empty at the end; none on an error (errno says which).
        std::optional<QByteArray> read(qint64 at, qint64 n) const
        {
            // pread takes its own offset, so the lseek calls in dataRanges do not shift what is
            // read. A call interrupted by a signal is simply repeated.
            QByteArray chunk(n, Qt::Uninitialized);
            ssize_t got;
            do
                got = ::pread(fd, chunk.data(), size_t(n), off_t(at));
            while (got < 0 && errno == EINTR);
            if (got < 0)
                return std::nullopt;
            chunk.truncate(qsizetype(got));
            return chunk;
        }
    } in{fd};
    const auto readError = [] { return QString::fromLocal8Bit(std::strerror(errno)); };
    QFile out(target);
    // NewOnly makes the open fail if the target has appeared since the check above, so an existing
    // file is not overwritten.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        throw TranscriptionJobError::archiveFailed(out.errorString());
    }
    // Narrowed to the owner before the first byte is written, so the audio does not lie readable
    // for others while it is being copied.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (context)
        context->stillMoving();
    // Pieces of 1 MiB (1048576 bytes) bound the memory used and the time between two cancellation
    // checks. A range of 2.5 MiB takes three reads: 1, 1 and 0.5 MiB.
    constexpr qint64 kChunk = 1 << 20;
    bool ok = true;
    bool cancelled = false;
    QString reason;
    const qint64 size = qint64(st.st_size);
    const QList<CopyRange> ranges = dataRanges(fd, size);
    if (context)
        context->stillMoving();
    for (const CopyRange &range : ranges) {
        // Moves over the hole without writing zeros, so the copy stays sparse where the file
        // system allows it.
        if (!out.seek(range.from)) {
            ok = false;
            reason = out.errorString();
            break;
        }
        for (qint64 at = range.from; ok && at < range.to;) {
            if (context && context->token().isCancelled()) {
                ok = false;
                cancelled = true;
                break;
            }
            const std::optional<QByteArray> chunk = in.read(at, std::min(kChunk, range.to - at));
            if (!chunk) {
                ok = false;
                reason = readError();
                break;
            }
            if (chunk->isEmpty()) {
                at = range.to; // the file got shorter meanwhile
                break;
            }
            if (out.write(*chunk) != chunk->size()) {
                ok = false;
                reason = out.errorString();
                break;
            }
            // Moves on by what was really read, as pread may return less than was asked for. Each
            // piece also counts as progress for the deadline, so a slow but steady copy is not
            // given up.
            at += chunk->size();
            if (context)
                context->stillMoving();
        }
        if (!ok)
            break;
    }
    // A source grown since its size was read is copied to its end as it is now.
    if (ok && !out.seek(size)) {
        ok = false;
        reason = out.errorString();
    }
    // Reads from the old end until nothing more comes. For a file that did not grow, the first
    // read is empty and nothing is added.
    for (qint64 at = size; ok;) {
        const std::optional<QByteArray> chunk = in.read(at, kChunk);
        if (!chunk) {
            ok = false;
            reason = readError();
            break;
        }
        if (chunk->isEmpty())
            break;
        if (out.write(*chunk) != chunk->size()) {
            ok = false;
            reason = out.errorString();
        }
        at += chunk->size();
    }
    // A hole at the end leaves the copy short, as seeking alone does not lengthen a file. In the
    // example of 12288 bytes with data up to 8192, the copy ends at 8192 and is extended to 12288
    // here.
    if (ok && out.size() < size && !out.resize(size)) {
        ok = false;
        reason = out.errorString();
    }
    // Write errors such as a full disk may show only when Qt's buffer is emptied, so the copy does
    // not count as good before this has succeeded.
    if (ok && !out.flush()) {
        ok = false;
        reason = out.errorString();
    }
    out.close();
    // The source as the copy leaves it (it may have grown meanwhile).
    if (ok && fingerprint) {
        if (::fstat(fd, &st) == 0) {
            *fingerprint = fingerprintOf(standardizedPath(source), st);
        } else {
            ok = false;
            reason = readError();
        }
    }
    if (!ok) {
        // A partial copy must not stay: no job will name it. Cancellation is reported as its own
        // kind of exception, so it does not look like a storage failure.
        QFile::remove(target);
        if (cancelled)
            throw CancellationError();
        throw TranscriptionJobError::archiveFailed(reason);
    }
    setMode(target, 0600);
    return target;
}

// Claims a place in the queue before the slow copy starts. Without it, several submissions copying
// at once could each see the last free place and exceed maxQueuedJobs together. Whoever calls this
// must lower the counter again once the job is in m_jobs or has failed.
void TranscriptionJobManager::reserveAdmission()
{
    if (!JobQueuePolicy::shouldAdmit(m_jobs, m_admissionReservations, m_config.maxQueuedJobs))
        throw TranscriptionJobError::queueFull();
    ++m_admissionReservations;
}

namespace {
// The job list keeps modification times in whole seconds: a fingerprint taken now is
// compared at that precision, so a job read back after a restart still matches its file.
std::optional<qint64> storedSeconds(const std::optional<QDateTime> &time)
{
    if (!time)
        return std::nullopt;
    // Example: a file changed at 1700000000.750 is stored with 1700000000, and a fresh look at it
    // gives 1700000000 as well, so the two match.
    return time->toSecsSinceEpoch();
}

bool sameFileAsStored(const ImportedFileFingerprint &fresh, const ImportedFileFingerprint &stored)
{
    return fresh.resolvedPath == stored.resolvedPath && fresh.fileSize == stored.fileSize
        && storedSeconds(fresh.modificationTime) == storedSeconds(stored.modificationTime);
}

// Lists the options in which the two differ, with the value of the existing job: a request with
// timestamps against a job without them gives "includeTimestamps: false". A new option has to be
// added here too, or a conflict about it would be reported without its name.
QString differentOptions(const ImportedFileTranscriptionOptions &request, const ImportedFileTranscriptionOptions &job)
{
    QStringList differ;
    const auto flag = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    if (request.includeTimestamps != job.includeTimestamps)
        differ << QStringLiteral("includeTimestamps: ") + flag(job.includeTimestamps);
    if (request.identifySpeakers != job.identifySpeakers)
        differ << QStringLiteral("identifySpeakers: ") + flag(job.identifySpeakers);
    return QStringLiteral("a job of this file with other options (") + differ.join(QStringLiteral(", ")) + u')';
}

// A look at a file (existence, attributes) reads no content: it gets a shorter deadline
// than an admission, whose copy may go on for as long as bytes keep arriving, yet room
// for a share whose every look-up takes seconds (a stat there is two round trips).
constexpr std::chrono::milliseconds kLookDeadline{10000};

// Finishes a started promise with the answer or with the exception that answer throws, so a caller
// waiting on its future is not left hanging when the work fails.
template <typename T>
void settle(const std::shared_ptr<QPromise<T>> &promise, const std::function<T()> &answer)
{
    try {
        promise->addResult(answer());
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}
} // namespace

TranscriptionJobManager::SourceState TranscriptionJobManager::lookAt(const QString &path)
{
    // One stat answers both: on a share each call on the path costs its round trips.
    SourceState state;
    // A file that cannot be looked at is no error here. The state then says that it does not
    // exist, and mismatch decides by path and source key alone.
    try {
        state.fingerprint = makeFingerprint(path);
        state.exists = true;
    } catch (...) {
    }
    return state;
}

// Tells whether a request with a known key means that key's job. No value means it does; an empty
// string means it is about another file; other text describes the difference for the conflict
// message. The checks run from cheap to subtle, and the first difference found is the one
// reported.
std::optional<QString> TranscriptionJobManager::mismatch(const ImportedTranscriptionRequest &request,
                                                         const JobSnapshot &job, const SourceState &source) const
{
    if (request.sourceKind != job.sourceKind)
        return QStringLiteral("a job from another source (") + rawValue(job.sourceKind) + u')';
    if (!(request.options == job.options))
        return differentOptions(request.options, job.options);
    // The request's path is compared with both the original source and the spool copy, because
    // agents are told to resubmit the recovery path, which is that copy.
    const QString r = standardizedPath(request.sourceURL);
    const QString s = standardizedPath(job.sourceFilePath);
    const QString p = standardizedPath(job.preservedAudioPath);
    // Source details are not compared when the request names the spool copy, or when the job has
    // none stored.
    if (r != p && !job.sourceMetadata.isEmpty() && request.sourceMetadata != job.sourceMetadata)
        return QStringLiteral("a job of this file with other source details");
    if (!(r == p || r == s || request.stableSourceKey == job.stableSourceKey))
        return QString();
    if (source.exists) {
        if (!source.fingerprint)
            return QString();
        const ImportedFileFingerprint &fresh = *source.fingerprint;
        if (r == p) {
            // The spool copy has its own path and modification time, so size is all that can be
            // compared with the original's fingerprint. An unknown size counts as a match.
            if (!job.requestFingerprint.fileSize || !fresh.fileSize || *job.requestFingerprint.fileSize == *fresh.fileSize)
                return std::nullopt;
            return QString();
        }
        if (sameFileAsStored(fresh, job.requestFingerprint))
            return std::nullopt;
        // Same path but another size or time: the user edited or replaced the file since. The
        // message says so, instead of claiming that the file is a different one.
        if (fresh.resolvedPath == job.requestFingerprint.resolvedPath)
            return QStringLiteral("this file as it was before it changed (its size or modification time differs)");
        return QString();
    }
    // The source is gone, so there is no fingerprint to compare. The same path or an equal source
    // key, present on both sides, is enough to join the job.
    if (r == s || r == p || (request.stableSourceKey && job.stableSourceKey && *request.stableSourceKey == *job.stableSourceKey))
        return std::nullopt;
    return QString();
}

// Entry for new work. A request whose key is free goes on directly; one whose key has a job or a
// running admission first has its file looked at, and then reaches submitLooked with the result.
QFuture<TranscriptionJobManager::Submission> TranscriptionJobManager::submit(const ImportedTranscriptionRequest &request,
                                                                         const Waiter &waiter)
{
    const std::optional<QString> key = normalizedKey(request.idempotencyKey);
    // The index is trusted only together with m_jobs, so an entry whose job is gone does not count
    // as taken.
    const bool keyTaken = key
        && ((m_idempotencyIndex.contains(*key) && m_jobs.contains(m_idempotencyIndex.value(*key)))
            || m_pendingAdmissions.contains(*key));
    // The waiter, with its hooks to give up or to refuse the job, is passed on for submissions
    // without a key. A keyed admission may have others waiting for the same answer.
    if (!keyTaken)
        return submitLooked(request, key, std::nullopt, key ? Waiter{} : waiter);
    // Matching the key's job looks at the file as it is now, on a file worker: the main
    // thread never waits on a user's disk.
    const QString path = standardizedPath(request.sourceURL);
    auto promise = std::make_shared<QPromise<Submission>>();
    QFuture<Submission> answer = promise->future();
    promise->start();
    QPointer<TranscriptionJobManager> self(this);
    // Takes the shorter of the two deadlines: with a fileDeadline of 3 seconds the look gets 3
    // seconds, with 60 seconds it gets 10.
    QFuture<SourceState> state = FileWorkers::shared().run<SourceState>(
        path, {std::min(kLookDeadline, m_config.fileDeadline)}, [path](FileWorkers::Context &) { return lookAt(path); });
    continueOnMain(this, state, [self, request, key, promise](QFuture<SourceState> looked) {
            std::optional<SourceState> source;
            try {
                source = looked.result();
            } catch (...) {
                promise->setException(submissionError(std::current_exception()));
                promise->finish();
                return;
            }
            // The manager may have been destroyed while the disk was slow. The promise is still
            // finished, so the caller gets an error and does not wait for ever.
            if (!self) {
                promise->setException(std::make_exception_ptr(TranscriptionJobError::managerUnavailable()));
                promise->finish();
                return;
            }
            self->submitLooked(request, key, source).then([promise](QFuture<Submission> f) {
                settle<Submission>(promise, [&f] { return f.result(); });
            });
        });
    return answer;
}

// Settles a submission on the main thread: answer from the key's job, join an admission under way,
// or start a new one. source is the look at the file and must be present when the key is taken.
// Errors thrown inside the block come back as a failed future.
QFuture<TranscriptionJobManager::Submission>
TranscriptionJobManager::submitLooked(const ImportedTranscriptionRequest &request, const std::optional<QString> &key,
                                      const std::optional<SourceState> &source, const Waiter &waiter)
{
    try {
        if (key) {
            const auto owner = m_idempotencyIndex.constFind(*key);
            const bool owned = owner != m_idempotencyIndex.cend() && m_jobs.contains(*owner);
            if ((owned || m_pendingAdmissions.contains(*key)) && !source)
                return submit(request); // the key was taken meanwhile: look at the file first
            if (owned) {
                const JobSnapshot job = m_jobs.value(*owner);
                if (const auto difference = mismatch(request, job, *source))
                    throw TranscriptionJobError::idempotencyConflict(*difference);
                // A failed or cancelled job is retried from its preserved copy, so repeating the
                // same request after a failure restarts the work. For other states the existing
                // job is returned, a completed one included.
                if (job.status == S::failed || job.status == S::cancelled)
                    return readyFuture(retry(job.operationID));
                return readyFuture(Submission{job.operationID, job.status, true});
            }
            const auto pending = m_pendingAdmissions.constFind(*key);
            // The first submission is still copying, so there is no job to compare with yet. The
            // look at the file is kept, and the comparison is made when the first admission ends.
            if (pending != m_pendingAdmissions.cend()) {
                // A QFuture takes one continuation only: joiners wait on the admission's own list.
                auto promise = std::make_shared<QPromise<Submission>>();
                QFuture<Submission> future = promise->future();
                promise->start();
                QPointer<TranscriptionJobManager> self(this);
                const SourceState looked = *source;
                (*pending)->waiters.append([self, request, looked, promise](const PendingAdmission &first) {
                    settle<Submission>(promise, [&]() -> Submission {
                        if (first.error)
                            std::rethrow_exception(first.error);
                        if (!self)
                            throw TranscriptionJobError::managerUnavailable();
                        // The job is fetched again, since its status may have changed or it may
                        // have been removed by the time the joiner is answered.
                        const auto job = self->job(first.answer.operationID);
                        if (!job)
                            throw TranscriptionJobError::idempotencyConflict();
                        if (const auto difference = self->mismatch(request, *job, looked))
                            throw TranscriptionJobError::idempotencyConflict(*difference);
                        return Submission{first.answer.operationID, job->status, true};
                    });
                });
                return future;
            }
        }
        // Asked after the key was matched, so a repeated request for an existing job is answered
        // even when models are missing. It comes before the reservation and the copy, so a refused
        // request costs neither.
        if (m_config.missingModels)
            if (const QStringList missing = m_config.missingModels(request.options.identifySpeakers); !missing.isEmpty())
                throw TranscriptionJobError::modelsMissing(missing.join(QStringLiteral(", ")));
        reserveAdmission();
    } catch (...) {
        return failedFuture<Submission>(std::current_exception());
    }
    QFuture<Submission> admission = startAdmission(request, key, waiter);
    if (!key)
        return admission;
    auto pending = std::make_shared<PendingAdmission>();
    // Entered before the continuation is attached, because that continuation removes it again. In
    // the other order a finished admission could leave an entry behind that blocks its key.
    m_pendingAdmissions.insert(*key, pending);
    QPointer<TranscriptionJobManager> self(this);
    const QString k = *key;
    return continueOnMain(this, admission, [self, k, pending](QFuture<Submission> f) {
        try {
            pending->answer = f.result();
        } catch (...) {
            pending->error = std::current_exception();
        }
        // By now admitNew has put the key in the index if the job was made, so the key passes from
        // one table to the other without a gap. After a failure it is free again. The entry goes
        // before the waiters run, so one that submits anew does not join a finished admission.
        if (self)
            self->m_pendingAdmissions.remove(k);
        for (const auto &waiter : pending->waiters)
            waiter(*pending);
        if (pending->error)
            std::rethrow_exception(pending->error);
        return pending->answer;
    });
}

// What the file worker brings back to the main thread: where the copy lies, and the source's size
// and time as they were when the copy was done.
struct TranscriptionJobManager::Admitted {
    QString preservedPath;
    ImportedFileFingerprint fingerprint;
};

QFuture<TranscriptionJobManager::Submission>
TranscriptionJobManager::startAdmission(const ImportedTranscriptionRequest &request, const std::optional<QString> &key,
                                        const Waiter &waiter)
{
    // The place reserved by the caller is given back on every path.
    const QString path = standardizedPath(request.sourceURL);
    // A plain path or a "file:" URL may go on; a URL with another scheme and a relative path such
    // as "talk.wav" are refused, since there is no local file they surely name.
    const bool isFileURL = !request.sourceURL.contains(QLatin1String("://")) || request.sourceURL.startsWith(QLatin1String("file:"));
    if (!isFileURL || !path.startsWith(QLatin1Char('/'))) {
        --m_admissionReservations;
        return failedFuture<Submission>(std::make_exception_ptr(TranscriptionJobError::fileNotFound(path)));
    }
    // Chosen before the copy starts, because the copy is named after it; admitNew gives the same
    // id to the job.
    const QUuid id = QUuid::createUuid();
    const QString spool = m_config.spoolDirectory;
    // Every look at the file runs on a file worker. The file is looked at as it is now,
    // not as it was when the caller checked it (a queue row waits, a path through "..", a
    // file replaced meanwhile): a job is only made of audio that can be read.
    const auto hasAudio = m_config.hasAudio;
    // The worker's closure captures values and not the manager, which may be gone before a slow
    // disk answers. The last argument deletes the copy of a result that comes too late to be used.
    QFuture<Admitted> admitted = FileWorkers::shared().run<Admitted>(
        path, {m_config.fileDeadline, m_config.fileDeadline, waiter.giveUp},
        [path, spool, id, hasAudio](FileWorkers::Context &context) {
            // Each step that answers moves the deadline on: a slow share gets there. The
            // share is asked as little as can be (each look-up is a round trip there): the
            // copy opens the file and looks at it once, and the audio check reads the copy.
            context.token().throwIfCancelled();
            Admitted result;
            result.preservedPath = preserveAudio(path, spool, id, &context, &result.fingerprint);
            context.stillMoving();
            if (hasAudio) {
                // An exception from the check leaves this false, so media that cannot be inspected
                // is refused like media without audio. The message names the user's file and not
                // the copy.
                bool audio = false;
                try {
                    audio = hasAudio(result.preservedPath);
                } catch (const std::exception &e) {
                    jobManagerLog().warning(QStringLiteral("Unable to inspect media at admission: ") + QString::fromUtf8(e.what()));
                }
                if (!audio) {
                    QFile::remove(result.preservedPath);
                    throw TranscriptionJobError::unreadableMedia(QFileInfo(path).fileName());
                }
            }
            return result;
        },
        [](Admitted &late) { QFile::remove(late.preservedPath); });
    QPointer<TranscriptionJobManager> self(this);
    return continueOnMain(this, admitted, [self, request, key, id, commit = waiter.commit](QFuture<Admitted> done) {
        if (!self)
            throw TranscriptionJobError::managerUnavailable();
        // Gives the reserved place back when the continuation ends, whether it returns or throws.
        // It lasts until admitNew has put the job in m_jobs, so the place is not free for a moment
        // in between. Declared after the test of self, as it needs the manager alive.
        struct Release {
            TranscriptionJobManager *m;
            ~Release() { --m->m_admissionReservations; }
        } release{self.data()};
        Admitted result;
        try {
            result = done.result();
        } catch (...) {
            std::rethrow_exception(submissionError(std::current_exception()));
        }
        // The copy may end after its caller was answered: then it becomes no job.
        if (commit && !commit()) {
            QFile::remove(result.preservedPath);
            throw CancellationError();
        }
        return self->admitNew(request, key, result.preservedPath, result.fingerprint, id);
    });
}

// Makes the record of a copied file, queues it and writes the list before anyone is told. A caller
// that gets an answer can thus rely on the job being on disk; if the write fails, nothing of it
// remains.
TranscriptionJobManager::Submission TranscriptionJobManager::admitNew(const ImportedTranscriptionRequest &request,
                                                                      const std::optional<QString> &key,
                                                                      const QString &preservedPath,
                                                                      const ImportedFileFingerprint &fingerprint,
                                                                      const QUuid &id)
{
    const QString path = standardizedPath(request.sourceURL);
    JobSnapshot job;
    job.operationID = id;
    job.sourceFilePath = path;
    job.preservedAudioPath = preservedPath;
    // A name given by the source wins over the file's own name, which may say little for a
    // temporary download.
    job.sourceDisplayName = request.sourceMetadata.contains(QStringLiteral("name"))
        ? request.sourceMetadata.value(QStringLiteral("name"))
        : QFileInfo(path).fileName();
    job.sourceKind = request.sourceKind;
    job.sourceMetadata = request.sourceMetadata;
    job.options = request.options;
    // The fallback key is computed from the fingerprint taken after the copy, so it describes the
    // file whose bytes were preserved.
    job.stableSourceKey = request.stableSourceKey ? request.stableSourceKey : fallbackStableSourceKey(path, fingerprint);
    job.idempotencyKey = key;
    job.requestFingerprint = fingerprint;
    job.createdAt = now();
    job.status = S::queued;
    job.phase = P::queued;
    job.progress = 0;
    job.agentMessage =
        QStringLiteral("Brintovale accepted this job and will report progress through the job status endpoint.");
    job.lastHeartbeatAt = now();
    // Set from the start, so the audio can be found again even if the job stops before it runs.
    job.recoveryFilePath = preservedPath;

    m_jobs.insert(id, job);
    if (key)
        m_idempotencyIndex.insert(*key, id);
    m_pendingQueue.append(id);
    try {
        persistJobs();
    } catch (...) {
        // Undoes the three insertions and deletes the copy. The exception is saved first, so that
        // the clean-up cannot get between it and the answer. No signal has been sent yet, so
        // observers do not see the job come and go.
        const auto error = std::current_exception();
        m_jobs.remove(id);
        m_pendingQueue.removeAll(id);
        if (key && m_idempotencyIndex.value(*key) == id)
            m_idempotencyIndex.remove(*key);
        QFile::remove(preservedPath);
        throw asJobError(error);
    }
    Q_EMIT jobsChanged();
    Q_EMIT pendingQueueChanged();
    notifyObservers();
    startProcessingIfNeeded();
    jobManagerLog().info(QStringLiteral("Imported transcription job submitted: operation=") + JobListCodec::uuidText(id)
               + QStringLiteral(" source=") + rawValue(request.sourceKind) + QStringLiteral(" idempotency=")
               + (key ? QStringLiteral("true") : QStringLiteral("false")));
    return Submission{id, S::queued, false};
}

// ---- retry, cancel, reorder, observers ----

TranscriptionJobManager::Submission TranscriptionJobManager::retry(const QUuid &id)
{
    const auto found = m_jobs.constFind(id);
    if (found == m_jobs.cend() || !(found->status == S::failed || found->status == S::cancelled))
        throw TranscriptionJobError::notRetryable();
    // A copy, because inserting the new job into m_jobs below can invalidate the iterator.
    const JobSnapshot old = *found;
    if (!isRegularFile(old.preservedAudioPath))
        throw TranscriptionJobError::recoveryUnavailable(old.preservedAudioPath);
    if (old.idempotencyKey) {
        const auto owner = m_idempotencyIndex.constFind(*old.idempotencyKey);
        // Another job has taken the key since. While that one is active, a retry would give the
        // key two live jobs; once it has finished, the retry may take the key over.
        if (owner != m_idempotencyIndex.cend() && *owner != id) {
            const auto other = m_jobs.constFind(*owner);
            if (other != m_jobs.cend() && isActive(other->status))
                throw TranscriptionJobError::idempotencyConflict();
        }
    }
    reserveAdmission();
    // The new job is in m_jobs before this gives the place back, so the queue limit counts it
    // throughout. It also covers the exception thrown after a failed write.
    struct Release {
        int &counter;
        ~Release() { --counter; }
    } release{m_admissionReservations};

    const QUuid fresh = QUuid::createUuid();
    JobSnapshot job;
    job.operationID = fresh;
    job.sourceFilePath = old.sourceFilePath;
    job.preservedAudioPath = old.preservedAudioPath;
    job.sourceDisplayName = old.sourceDisplayName;
    job.sourceKind = old.sourceKind;
    job.stableSourceKey = old.stableSourceKey;
    job.sourceMetadata = old.sourceMetadata;
    job.idempotencyKey = old.idempotencyKey;
    job.requestFingerprint = old.requestFingerprint;
    job.options = old.options;
    // Whole seconds on disk: one second later keeps the retry newest after a reload.
    job.createdAt = std::max(now(), old.createdAt.addMSecs(1000));
    job.agentMessage =
        QStringLiteral("Brintovale accepted this retry and will report progress through the job status endpoint.");
    job.lastHeartbeatAt = now();
    job.recoveryFilePath = old.preservedAudioPath;
    keepTimesInOrder(job);

    // Remembered so that a failed write can give the key back to the job that held it. Removing
    // the entry alone would let the next request with this key start a second job.
    std::optional<QUuid> previousOwner;
    if (job.idempotencyKey && m_idempotencyIndex.contains(*job.idempotencyKey))
        previousOwner = m_idempotencyIndex.value(*job.idempotencyKey);
    m_jobs.insert(fresh, job);
    if (job.idempotencyKey)
        m_idempotencyIndex.insert(*job.idempotencyKey, fresh);
    m_pendingQueue.append(fresh);
    try {
        persistJobs();
    } catch (...) {
        const auto error = std::current_exception();
        m_jobs.remove(fresh);
        m_pendingQueue.removeAll(fresh);
        if (job.idempotencyKey) {
            if (previousOwner)
                m_idempotencyIndex.insert(*job.idempotencyKey, *previousOwner);
            else
                m_idempotencyIndex.remove(*job.idempotencyKey);
        }
        throw asJobError(error);
    }
    Q_EMIT jobsChanged();
    Q_EMIT pendingQueueChanged();
    notifyObservers();
    startProcessingIfNeeded();
    return Submission{fresh, S::queued, false};
}

// Marks the job cancelled at once and does not wait for the runner. The runner stays owned until
// its future ends, so the next job starts after that. Jobs that are unknown or finished are left
// alone.
void TranscriptionJobManager::cancel(const QUuid &id)
{
    const auto found = m_jobs.constFind(id);
    if (found == m_jobs.cend() || isTerminal(found->status))
        return;
    if (found->status == S::running) {
        if (m_runningOperationID == id) {
            // Recorded before the source is cancelled, so that the request is known however
            // quickly the runner ends.
            m_cancellationRequested.insert(id);
            if (m_loopCancellation)
                m_loopCancellation->cancel();
        }
    } else {
        QList<QUuid> q = m_pendingQueue;
        q.removeAll(id);
        setPendingQueue(q);
    }
    transitionToCancelled(id);
}

bool TranscriptionJobManager::removeJob(const QUuid &id)
{
    const auto found = m_jobs.constFind(id);
    // A cancelled job can still own the runner for a while, and the runner may still be reading
    // its audio. It can be removed once the run has ended.
    if (found == m_jobs.cend() || !(found->status == S::failed || found->status == S::cancelled)
        || m_runningOperationID == id)
        return false;
    const JobSnapshot removed = *found;
    m_jobs.remove(id);
    try {
        // The list is written before the audio is deleted. A crash in between leaves a copy no job
        // names, which the next start sweeps; the other order could leave a job that offers audio
        // it no longer has.
        persistJobs();
    } catch (...) {
        m_jobs.insert(id, removed);
        jobManagerLog().warning(QStringLiteral("Imported transcription job not removed: the job list could not be written"));
        return false;
    }
    // The key goes back to the newest remaining job that carries it, or becomes free if there is
    // none.
    rebuildIdempotencyIndex();
    // Its kept audio goes with it unless a retry of the same file still uses it.
    bool shared = false;
    for (const JobSnapshot &j : std::as_const(m_jobs))
        shared = shared || j.preservedAudioPath == removed.preservedAudioPath;
    // Deletes the file only where the storage service accepts it as a direct child of the spool. A
    // record with a path elsewhere therefore cannot lead to the loss of a user's own file.
    if (!shared)
        if (const auto url = AudioStorageService::managedDirectChildFileURL(removed.preservedAudioPath, m_config.spoolDirectory))
            QFile::remove(*url);
    jobManagerLog().info(QStringLiteral("Imported transcription job removed: operation=") + JobListCodec::uuidText(id));
    Q_EMIT jobsChanged();
    notifyObservers();
    return true;
}

// Puts the given jobs into the places they already occupy among themselves and leaves the others
// where they are. With the queue A, B, C, D and the ids D, B, the result is A, D, C, B. The order
// lives in memory; the job list is not rewritten.
void TranscriptionJobManager::reorderQueuedJobs(const QList<QUuid> &ids)
{
    QList<QUuid> d;
    for (const QUuid &id : ids) {
        const auto it = m_jobs.constFind(id);
        if (it != m_jobs.cend() && it->status == S::queued)
            d.append(id);
    }
    if (d.isEmpty())
        return;
    QList<QUuid> queue;
    qsizetype next = 0;
    for (const QUuid &entry : m_pendingQueue) {
        if (d.contains(entry) && next < d.size())
            queue.append(d.at(next++));
        else
            queue.append(entry);
    }
    // Queued jobs that have no place in the queue are appended, in the order given.
    for (; next < d.size(); ++next)
        if (!m_pendingQueue.contains(d.at(next)))
            queue.append(d.at(next));
    if (queue == m_pendingQueue)
        return;
    setPendingQueue(queue);
    notifyObservers();
}

QUuid TranscriptionJobManager::addObserver(std::function<void()> callback)
{
    // The id is the handle for removeObserver. Whoever registers has to remove the callback before
    // what it captures goes away.
    const QUuid id = QUuid::createUuid();
    m_observers.insert(id, std::move(callback));
    return id;
}

void TranscriptionJobManager::removeObserver(const QUuid &id) { m_observers.remove(id); }

// ---- audio clean-up ----

AudioStorageCleanupResult TranscriptionJobManager::deleteTerminalJobAudio(JobMap &jobs, const QString &directory)
{
    // Works on the map it is given and touches no member, so it can run in the background on a
    // copy. It is refused as a whole, with one failed item, while a job is active, since that job
    // may need its audio.
    AudioStorageCleanupResult result;
    for (const JobSnapshot &j : jobs)
        if (isActive(j.status))
            return {0, 0, 1};
    auto markDeleted = [](JobSnapshot &j) {
        j.recoveryFilePath.reset();
        j.recoverySuggestion =
            QStringLiteral("The Agent task audio backup was deleted. Resubmit the original source file to retry.");
        j.agentMessage = QStringLiteral("This job record is available, but its Agent task audio backup was deleted.");
    };
    for (JobSnapshot &j : jobs) {
        const auto url = AudioStorageService::managedDirectChildFileURL(j.preservedAudioPath, directory);
        // A path outside the spool is counted as failed and is not deleted.
        if (!url) {
            ++result.failedItemCount;
            continue;
        }
        struct stat st{};
        const QByteArray native = QFile::encodeName(*url);
        // lstat looks at the entry itself, as unlink removes it, so a link would be measured and
        // removed and not its target. The size has to be read before the file is gone.
        if (::lstat(native.constData(), &st) != 0) {
            if (errno == ENOENT)
                markDeleted(j);
            else
                ++result.failedItemCount;
            continue;
        }
        if (::unlink(native.constData()) != 0) {
            // A file that is already gone counts as deleted but adds no bytes. When a job and its
            // retry share a copy of 5000 bytes, the first record removes it and the second finds
            // nothing: one file, 5000 bytes, both records marked.
            if (errno == ENOENT)
                markDeleted(j);
            else
                ++result.failedItemCount;
            continue;
        }
        ++result.deletedFileCount;
        result.reclaimedBytes += quint64(st.st_size);
        markDeleted(j);
    }
    return result;
}

QFuture<AudioStorageCleanupResult> TranscriptionJobManager::deleteTerminalJobAudio()
{
    // Counted on the live jobs before any work starts; the function above tests its own copy
    // again.
    if (activeJobCount() != 0)
        return readyFuture(AudioStorageCleanupResult{0, 0, 1});
    const JobMap snapshot = m_jobs;
    const QString spool = m_config.spoolDirectory;
    struct Work {
        // The untouched map is kept beside the changed one, so the difference between them shows
        // which records the file work really altered.
        JobMap before;
        JobMap after;
        AudioStorageCleanupResult result;
    };
    QFuture<Work> work = runInBackground([snapshot, spool] {
        Work w{snapshot, snapshot, {}};
        w.result = deleteTerminalJobAudio(w.after, spool);
        return w;
    });
    QPointer<TranscriptionJobManager> self(this);
    return continueOnMain(this, work, [self](Work w) {
        AudioStorageCleanupResult result = w.result;
        if (!self)
            return result;
        // Only the recovery fields the file work changed are applied to the live list, so
        // jobs admitted or updated meanwhile stay as they are.
        bool changed = false;
        for (auto it = w.after.cbegin(); it != w.after.cend(); ++it) {
            const JobSnapshot &before = w.before.value(it.key());
            if (before == it.value())
                continue;
            auto live = self->m_jobs.find(it.key());
            // The job may have been removed while the files were being deleted. The path is
            // compared as well, so the note goes only to a record that still names the same audio.
            if (live == self->m_jobs.end() || live->preservedAudioPath != it->preservedAudioPath)
                continue;
            live->recoveryFilePath = it->recoveryFilePath;
            live->recoverySuggestion = it->recoverySuggestion;
            live->agentMessage = it->agentMessage;
            changed = true;
        }
        if (changed) {
            try {
                self->persistJobs();
            } catch (...) {
                // The files are gone, but the records on disk still offer them. The result then
                // reports no success and one more failure, while the records in memory keep the
                // correct state for the next write.
                result = {0, 0, result.failedItemCount + 1};
            }
            Q_EMIT self->jobsChanged();
        }
        jobManagerLog().info(QStringLiteral("Agent audio cleanup removed %1 file(s), reclaimed %2 bytes, failures=%3")
                       .arg(result.deletedFileCount)
                       .arg(result.reclaimedBytes)
                       .arg(result.failedItemCount));
        return result;
    });
}

} // namespace brintovale
