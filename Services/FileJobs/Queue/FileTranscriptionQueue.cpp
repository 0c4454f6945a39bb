/*
 * Keeps the visible list of files waiting for, undergoing or failing transcription in step with
 * the jobs of a TranscriptionJobManager. New rows start as waiting; one submission loop hands them
 * to the manager one by one, and a row then takes its job's operation ID as its own. From there
 * the manager's observer drives syncFromManager, which copies job state into rows, drops completed
 * ones and projects device jobs into the manifest store. Sets of suppressed and pending IDs and
 * paths keep a removed or retried row from being revived while asynchronous work is still in
 * flight.
 */
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Platform/Core/JsonInteger.h"
#include <cmath>
#include "Models/L10n.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/UtcZone.h"
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include "Services/FileJobs/TranscriptionJobError.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QFutureWatcher>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace brintovale {

namespace {

using JobStatus = ImportedTranscriptionJobStatus;
using ItemStatus = FileTranscriptionQueueItemStatus;
using Source = FileTranscriptionQueueSource;

// Serves both as the message stored in rows and reports and as the translation key that
// displayName looks up, so changing the text affects both uses.
const QString cancelledText = QStringLiteral("转录已取消");

bool isManualOrDJI(const JobSnapshot &job)
{
    return job.sourceKind == ImportedTranscriptionSourceKind::manual
        || job.sourceKind == ImportedTranscriptionSourceKind::dji;
}

// Translates a job's status into a row's. Rows have no completed state: syncFromManager removes
// the row of a completed job before it would call this, so the default branch serves cancelled
// jobs.
ItemStatus mapped(JobStatus status)
{
    switch (status) {
    case JobStatus::queued: return ItemStatus::waiting;
    case JobStatus::running: return ItemStatus::processing;
    case JobStatus::failed: return ItemStatus::failed;
    default: return ItemStatus::cancelled;
    }
}

} // namespace

QString rawValue(FileTranscriptionQueueSource source)
{
    return source == Source::manual ? QStringLiteral("manual") : QStringLiteral("djiMic3");
}

QString rawValue(FileTranscriptionQueueItemStatus status)
{
    switch (status) {
    case ItemStatus::waiting: return QStringLiteral("waiting");
    case ItemStatus::processing: return QStringLiteral("processing");
    case ItemStatus::failed: return QStringLiteral("failed");
    case ItemStatus::cancelled: return QStringLiteral("cancelled");
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new status is left out.
    return {};
}

QString displayName(FileTranscriptionQueueItemStatus status)
{
    switch (status) {
    case ItemStatus::waiting: return L10n::translated(QStringLiteral("等待中"));
    case ItemStatus::processing: return L10n::translated(QStringLiteral("转录中"));
    case ItemStatus::failed: return L10n::translated(QStringLiteral("失败"));
    case ItemStatus::cancelled: return L10n::translated(cancelledText);
    }
    return {};
}

FileTranscriptionQueue::FileTranscriptionQueue(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies))
{
    // The manifest store is used without a null check throughout, so it must be supplied. The
    // manager may be missing; managerForUse finds one at the first submission or retry.
    Q_ASSERT(m_deps.manifestStore);
    if (m_deps.manager)
        bind(m_deps.manager);
}

// The flags are shared with the submission loop and pending retries, so they can still be read
// after the queue is gone. Jobs already handed to the manager are not cancelled here.
FileTranscriptionQueue::~FileTranscriptionQueue()
{
    if (m_manager && !m_managerObserverID.isNull())
        m_manager->removeObserver(m_managerObserverID);
    if (m_startTask)
        m_startTask->cancelled = true;
    for (const auto &flag : std::as_const(m_retryTasks))
        flag->cancelled = true;
}

// Brings a path to one standard form. Paths are compared or used as set keys in this form, so a
// raw URL put into one of those sets would fail to match.
QString FileTranscriptionQueue::sourcePath(const QString &url)
{
    return TranscriptionJobManager::standardizedPath(url);
}

void FileTranscriptionQueue::setItems(QList<FileTranscriptionQueueItem> items)
{
    m_items = std::move(items);
    Q_EMIT itemsChanged();
}

void FileTranscriptionQueue::setLastErrorMessage(const std::optional<QString> &text)
{
    // Returning early on an equal value keeps the repeated mirroring passes from emitting a change
    // signal when nothing has changed.
    if (m_lastErrorMessage == text)
        return;
    m_lastErrorMessage = text;
    Q_EMIT lastErrorMessageChanged();
}

void FileTranscriptionQueue::setLastOutputURL(const std::optional<QString> &path)
{
    if (m_lastOutputURL == path)
        return;
    m_lastOutputURL = path;
    Q_EMIT lastOutputURLChanged();
}

std::optional<FileTranscriptionQueueItem> FileTranscriptionQueue::activeItem() const
{
    for (const auto &item : m_items)
        if (item.status == ItemStatus::processing)
            return item;
    return std::nullopt;
}

// Looks at the manager as well as the rows, because a running job may have no processing row, for
// instance when its row was suppressed or has not been mirrored yet.
bool FileTranscriptionQueue::isProcessing() const
{
    if (activeItem())
        return true;
    if (!m_manager)
        return false;
    for (const auto &job : m_manager->jobs())
        if (isManualOrDJI(job) && job.status == JobStatus::running)
            return true;
    return false;
}

QList<FileTranscriptionQueueItem> FileTranscriptionQueue::itemsWith(ItemStatus status) const
{
    QList<FileTranscriptionQueueItem> out;
    for (const auto &item : m_items)
        if (item.status == status)
            out.append(item);
    return out;
}

QList<FileTranscriptionQueueItem> FileTranscriptionQueue::waitingItems() const { return itemsWith(ItemStatus::waiting); }

QList<FileTranscriptionQueueItem> FileTranscriptionQueue::failedItems() const { return itemsWith(ItemStatus::failed); }

QList<FileTranscriptionQueueItem> FileTranscriptionQueue::cancelledItems() const { return itemsWith(ItemStatus::cancelled); }

// True when at least one waiting row has no job in the manager yet and nothing is processing. With
// two waiting rows whose jobs are both queued there is nothing left to start, so the answer is
// false.
bool FileTranscriptionQueue::canStartWaitingItems() const
{
    const auto waiting = waitingItems();
    if (waiting.isEmpty())
        return false;
    if (m_manager) {
        bool allSubmitted = true;
        for (const auto &item : waiting)
            if (!m_manager->jobs().contains(item.id))
                allSubmitted = false;
        if (allSubmitted)
            return false;
    }
    return !isProcessing();
}

bool FileTranscriptionQueue::readinessPasses() const
{
    // Without a readiness provider, admission is open and the model is not looked up at all.
    if (!m_deps.readinessProvider)
        return true;
    const TranscriptionModel model =
        m_deps.selectedModel ? m_deps.selectedModel() : TranscriptionPreferences::shared().selectedModel();
    return m_deps.readinessProvider(model).kind == ImportedTranscriptionReadiness::Kind::ready;
}

// ---- admission, order, removal

int FileTranscriptionQueue::enqueue(const QList<Entry> &entries, bool autoStart)
{
    if (!readinessPasses())
        return 0;
    // Duplicates are judged in three separate groups: manual files by path, device files with a
    // candidate by manifest key, and device files without one by path. The same path may therefore
    // appear once as a manual row and once as a device row. Rows of every status count, so a
    // failed file is not added a second time while its row remains.
    QSet<QString> manualPaths, devicePaths, deviceKeys;
    for (const auto &item : std::as_const(m_items)) {
        if (item.source == Source::manual)
            manualPaths.insert(sourcePath(item.url));
        else if (!item.djiCandidate)
            devicePaths.insert(sourcePath(item.url));
        if (item.djiCandidate)
            deviceKeys.insert(TranscriptionManifestStore::manifestKey(*item.djiCandidate));
    }
    QList<FileTranscriptionQueueItem> added;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto &entry : entries) {
        const QString path = sourcePath(entry.url);
        // The path belongs to a row removed while its submission was in flight. Until submit lifts
        // the suppression, syncFromManager would cancel a job for this path, so a new row is not
        // accepted yet.
        if (m_suppressedSourcePaths.contains(path))
            continue;
        QSet<QString> *set = nullptr;
        QString value = path;
        if (entry.source == Source::djiMic3 && entry.candidate) {
            set = &deviceKeys;
            value = TranscriptionManifestStore::manifestKey(*entry.candidate);
        } else if (entry.source == Source::djiMic3) {
            set = &devicePaths;
        } else {
            set = &manualPaths;
        }
        if (set->contains(value))
            continue;
        // Recording the key at once also catches repeats inside the same batch: for the manual
        // files a, a and b, two rows are added and 2 is returned.
        set->insert(value);
        FileTranscriptionQueueItem item;
        // A provisional ID. Once the manager accepts the file, submit replaces it with the job's
        // operation ID.
        item.id = QUuid::createUuid();
        item.url = entry.url;
        item.source = entry.source;
        item.djiCandidate = entry.candidate;
        item.addedAt = now;
        item.status = ItemStatus::waiting;
        added.append(item);
    }
    if (added.isEmpty())
        return 0;
    m_items.append(added);
    Q_EMIT itemsChanged();
    if (onTaskDescriptionUpdate)
        onTaskDescriptionUpdate(L10n::render(QStringLiteral("已加入 {0} 个文件到转录队列"),
                                             {QString::number(added.size())}));
    // Starts after the signal and the description update, since the loop may begin submitting, and
    // so change rows, before this call returns.
    if (autoStart)
        startPendingSubmissions();
    return int(added.size());
}

int FileTranscriptionQueue::enqueueManualFiles(const QStringList &urls, bool autoStart)
{
    QList<Entry> entries;
    for (const auto &url : urls)
        entries.append({url, Source::manual, std::nullopt});
    return enqueue(entries, autoStart);
}

int FileTranscriptionQueue::enqueueDJICandidates(const QList<RecordingCandidate> &candidates, bool autoStart)
{
    // Checked here as well as in enqueue, so that a refused batch does not leave its candidates
    // marked as queued in the manifest.
    if (!readinessPasses())
        return 0;
    m_deps.manifestStore->update(candidates, TranscriptionManifestStatus::queued);
    QList<Entry> entries;
    for (const auto &c : candidates)
        entries.append({c.url, Source::djiMic3, c});
    return enqueue(entries, autoStart);
}

// Submits the rows added since the snapshot and counts those the manager accepted. The set is read
// before the first suspension, and the caller's coroutine keeps it alive while it waits.
QCoro::Task<int> FileTranscriptionQueue::awaitAdmission(const QSet<QUuid> &before)
{
    QList<QUuid> fresh;
    for (const auto &item : std::as_const(m_items))
        if (!before.contains(item.id))
            fresh.append(item.id);
    // Must happen before submissions start, because recordAdmission drops results for IDs that are
    // not tracked and the first one may arrive straight away.
    for (const auto &id : fresh)
        m_admissionTrackingIDs.insert(id);
    startPendingSubmissions();
    QPointer<FileTranscriptionQueue> self(this);
    // Waits for the whole submission loop to end, which includes rows that were already waiting.
    // The guarded pointer is tested again after each pause because the queue may be destroyed
    // meanwhile.
    while (self && self->hasSubmissionTask())
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (!self)
        co_return 0;
    int accepted = 0;
    for (const auto &id : fresh) {
        // Results are filed under the provisional ID, so the lookup works even though the row now
        // carries the job's ID. A row that was never submitted has no entry and counts as not
        // accepted.
        if (m_admissionResults.take(id))
            ++accepted;
        m_admissionTrackingIDs.remove(id);
    }
    co_return accepted;
}

QCoro::Task<int> FileTranscriptionQueue::admitManualFiles(QStringList urls)
{
    QSet<QUuid> before;
    for (const auto &item : std::as_const(m_items))
        before.insert(item.id);
    // Automatic start is off so that awaitAdmission can register the new IDs before any submission
    // runs.
    enqueueManualFiles(urls, false);
    co_return co_await awaitAdmission(before);
}

QCoro::Task<int> FileTranscriptionQueue::admitDJICandidates(QList<RecordingCandidate> candidates)
{
    QSet<QUuid> before;
    for (const auto &item : std::as_const(m_items))
        before.insert(item.id);
    enqueueDJICandidates(candidates, false);
    co_return co_await awaitAdmission(before);
}

// Swaps the row with the nearest waiting row in the given direction, passing over rows in other
// states. With waiting, processing, waiting at 0, 1 and 2, moving the last one up gives the
// waiting indexes 0 and 2, position 1 and target 0, so rows 0 and 2 swap and the processing row
// stays at 1.
void FileTranscriptionQueue::moveWaitingItem(const QUuid &id, MoveDirection direction)
{
    QList<int> waiting;
    for (int i = 0; i < m_items.size(); ++i)
        if (m_items[i].status == ItemStatus::waiting)
            waiting.append(i);
    int position = -1;
    for (int w = 0; w < waiting.size(); ++w)
        if (m_items[waiting[w]].id == id)
            position = w;
    if (position < 0)
        return;
    const int target = position + (direction == MoveDirection::up ? -1 : 1);
    // The first waiting row cannot go up and the last cannot go down; both requests are ignored.
    if (target < 0 || target >= waiting.size())
        return;
    auto items = m_items;
    items.swapItemsAt(waiting[position], waiting[target]);
    setItems(items);
    reconcileQueueOrderWithDisplay();
}

// Passes the displayed order of waiting rows to the manager. Rows without a job, or whose job has
// already left the queued state, are omitted, so the list holds just the jobs that can still be
// reordered.
void FileTranscriptionQueue::reconcileQueueOrderWithDisplay()
{
    if (!m_manager)
        return;
    QList<QUuid> order;
    for (const auto &item : std::as_const(m_items)) {
        if (item.status != ItemStatus::waiting)
            continue;
        const auto it = m_manager->jobs().constFind(item.id);
        if (it != m_manager->jobs().constEnd() && it->status == JobStatus::queued)
            order.append(item.id);
    }
    m_manager->reorderQueuedJobs(order);
}

void FileTranscriptionQueue::cancelItem(const QUuid &id)
{
    // The row's job stops; the mirroring pass its cancel causes shows the row cancelled.
    for (const auto &item : std::as_const(m_items))
        if (item.id == id) {
            // Rows in any other status are left alone. The row is not edited here, and the loop
            // returns right after the cancel because the mirroring pass may have changed the list
            // being iterated.
            if (item.status == ItemStatus::processing && m_manager && m_manager->jobs().contains(id))
                m_manager->cancel(id);
            return;
        }
}

int FileTranscriptionQueue::indexOfItem(const QUuid &id) const
{
    for (int i = 0; i < m_items.size(); ++i)
        if (m_items[i].id == id)
            return i;
    return -1;
}

void FileTranscriptionQueue::removeItem(const QUuid &id)
{
    const int index = indexOfItem(id);
    if (index < 0)
        return;
    // A copy, because cancelling the job below can run a mirroring pass that changes the list
    // under a reference.
    const FileTranscriptionQueueItem item = m_items[index];
    if (item.status == ItemStatus::processing)
        return;
    // The last error is cleared when it is the one this row shows, or when the list is about to
    // become empty, so no message outlives its row.
    if ((m_lastErrorMessage && item.errorMessage && *m_lastErrorMessage == *item.errorMessage) || m_items.size() == 1)
        setLastErrorMessage(std::nullopt);
    const QString path = sourcePath(item.url);
    if (m_manager && m_manager->jobs().contains(item.id)) {
        // Set before the cancel: the mirroring pass that follows must already see the job as
        // suppressed, or it would update this row or append a new one for the job.
        m_suppressedJobIDs.insert(item.id);
        if (isActive(m_manager->jobs().value(item.id).status))
            m_manager->cancel(item.id);
        // Its job leaves the list too once at rest, or the row would come back at the next start.
        if (!m_manager || !m_manager->removeJob(item.id))
            m_removedJobIDs.insert(item.id);
    } else if (m_submittingItemIDs.contains(item.id) || m_pendingSourcePaths.contains(path)) {
        // The submission is in flight and its job ID is not known yet, so the path is suppressed
        // instead. When the job appears, syncFromManager moves the suppression to its ID and
        // cancels it if it is unfinished.
        m_suppressedSourcePaths.insert(path);
    }
    if (auto flag = m_retryTasks.take(item.id))
        flag->cancelled = true;
    m_retryTaskTokens.remove(item.id);
    // The cancel above may have run a mirroring pass that moved rows.
    if (const int at = indexOfItem(id); at >= 0) {
        m_items.removeAt(at);
        Q_EMIT itemsChanged();
    }
}

// ---- binding and submission

void FileTranscriptionQueue::bind(TranscriptionJobManager *manager)
{
    // The old observer is removed first, so binding the same manager twice does not cause two
    // mirroring passes per change.
    if (m_manager && !m_managerObserverID.isNull())
        m_manager->removeObserver(m_managerObserverID);
    m_managerObserverID = QUuid();
    // These records are keyed to the work of the former manager and mean nothing for another one.
    // Binding the same manager again keeps them, so removed rows stay removed.
    if (m_manager != manager) {
        m_djiCandidatesByJobID.clear();
        m_projectedManifestStatuses.clear();
        m_suppressedJobIDs.clear();
        m_suppressedSourcePaths.clear();
    }
    m_manager = manager;
    if (!manager)
        return;
    QPointer<FileTranscriptionQueue> self(this);
    // The callback holds a guarded pointer, so a notification that arrives after the queue is
    // destroyed does nothing.
    m_managerObserverID = manager->addObserver([self] {
        if (self)
            self->syncFromManager();
    });
    // Picks up jobs the manager already had, which would otherwise stay invisible until its next
    // change.
    syncFromManager();
}

// Settles on a manager in order of preference: the bound one, then the one from the fallback
// provider, then one the queue creates and owns. The choice is bound, so later calls return the
// same manager.
TranscriptionJobManager *FileTranscriptionQueue::managerForUse()
{
    if (m_manager)
        return m_manager;
    TranscriptionJobManager *manager = m_deps.fallbackManager ? m_deps.fallbackManager() : nullptr;
    if (!manager) {
        m_ownedManager = std::make_unique<TranscriptionJobManager>();
        manager = m_ownedManager.get();
    }
    bind(manager);
    return manager;
}

void FileTranscriptionQueue::startPendingSubmissions()
{
    // A token that is set means a loop is running. It rescans the rows after each submission, so
    // it also picks up rows added since it began and a second loop is not needed.
    if (!m_startTaskToken.isNull())
        return;
    TranscriptionJobManager *manager = managerForUse();
    // Token and flag are set before the call because the coroutine runs at once up to its first
    // suspension, and may even finish and clear both before returning.
    m_startTaskToken = QUuid::createUuid();
    m_startTask = std::make_shared<TaskFlag>();
    submissionLoop(QPointer<FileTranscriptionQueue>(this), m_startTaskToken, m_startTask,
                   QPointer<TranscriptionJobManager>(manager));
}

// Works through the guarded pointer because the queue can be destroyed during a wait. Each round
// searches from the top of the list, so a reordering made during one submission decides which row
// goes next.
QCoro::Task<> FileTranscriptionQueue::submissionLoop(QPointer<FileTranscriptionQueue> self, QUuid token,
                                                     std::shared_ptr<TaskFlag> flag,
                                                     QPointer<TranscriptionJobManager> manager)
{
    while (self && manager) {
        std::optional<FileTranscriptionQueueItem> picked;
        for (const auto &item : std::as_const(self->m_items))
            if (item.status == ItemStatus::waiting && !manager->jobs().contains(item.id)
                && !self->m_submittingItemIDs.contains(item.id)) {
                // Copied, since the list may change while the submission is awaited.
                picked = item;
                break;
            }
        if (!picked)
            break;
        const QString path = sourcePath(picked->url);
        self->m_submittingItemIDs.insert(picked->id);
        // Marks the path as in flight. A mirroring pass can give the row its job's ID before
        // submit resumes, and locateSubmitted then finds the row by this path.
        self->m_pendingSourcePaths.insert(path);
        co_await self->submit(*picked, manager, flag);
        if (!self)
            co_return;
        self->m_submittingItemIDs.remove(picked->id);
        self->m_pendingSourcePaths.remove(path);
        if (flag->cancelled)
            break;
    }
    // stopOwnWork may have cleared the token and a newer loop may have set its own. Comparing
    // tokens keeps this older loop from clearing the newer one's state.
    if (self && self->m_startTaskToken == token) {
        self->m_startTask.reset();
        self->m_startTaskToken = QUuid();
    }
}

// Builds the manager's request from a row. The stable key is the path for manual files and the
// manifest key for device candidates; queueItemMatches compares jobs with rows by the same rule,
// so the two must change together.
ImportedTranscriptionRequest FileTranscriptionQueue::request(const FileTranscriptionQueueItem &item)
{
    ImportedTranscriptionRequest r;
    r.sourceURL = item.url;
    const QString path = sourcePath(item.url);
    const QString name = QFileInfo(path).fileName();
    if (item.source == Source::manual) {
        r.sourceKind = ImportedTranscriptionSourceKind::manual;
        r.stableSourceKey = path;
        r.sourceMetadata.insert(QStringLiteral("name"), name);
    } else {
        r.sourceKind = ImportedTranscriptionSourceKind::dji;
        const QString key = item.djiCandidate ? TranscriptionManifestStore::manifestKey(*item.djiCandidate) : path;
        r.stableSourceKey = key;
        r.sourceMetadata.insert(QStringLiteral("name"), name);
        r.sourceMetadata.insert(QStringLiteral("manifestKey"), key);
        // Together with manifestKey, these entries are what reconstructedDJICandidate needs to
        // rebuild the candidate from a job. Leaving one out makes that function return nothing.
        if (item.djiCandidate) {
            r.sourceMetadata.insert(QStringLiteral("relativePath"), item.djiCandidate->relativePath);
            r.sourceMetadata.insert(QStringLiteral("stableSourceID"), item.djiCandidate->sourceIdentity.stableSourceID);
            r.sourceMetadata.insert(QStringLiteral("providerID"), item.djiCandidate->sourceIdentity.providerID);
        }
    }
    r.options = ImportedFileTranscriptionOptions{false, false};
    return r;
}

// Finds the row a submission belongs to, by ID or else by path and source while the path is
// pending. Returns -1 when the row was removed in the meantime.
int FileTranscriptionQueue::locateSubmitted(const FileTranscriptionQueueItem &item) const
{
    const QString path = sourcePath(item.url);
    for (int i = 0; i < m_items.size(); ++i) {
        const auto &row = m_items[i];
        if (row.id == item.id)
            return i;
        if (sourcePath(row.url) == path && row.source == item.source && m_pendingSourcePaths.contains(path))
            return i;
    }
    return -1;
}

void FileTranscriptionQueue::markCancelled(int index)
{
    m_items[index].status = ItemStatus::cancelled;
    m_items[index].errorMessage = cancelledText;
    Q_EMIT itemsChanged();
}

void FileTranscriptionQueue::reportFailure(const QString &text)
{
    if (m_reports.queueFailed)
        m_reports.queueFailed(text);
}

QCoro::Task<> FileTranscriptionQueue::submit(FileTranscriptionQueueItem item, QPointer<TranscriptionJobManager> manager,
                                             std::shared_ptr<TaskFlag> flag)
{
    QPointer<FileTranscriptionQueue> self(this);
    const QString path = sourcePath(item.url);
    // Starts as failed, so a refusal thrown before there is any future ends in the failure branch
    // without further handling.
    enum class Outcome { success, cancelled, failed } outcome = Outcome::failed;
    QUuid jobID;
    QString failure;
    std::optional<QString> failureCode; // the manager's refusal, which says whether a retry can help
    const auto describe = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const TranscriptionJobError &e) {
            failure = e.localizedDescription();
            failureCode = e.code();
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("Unknown error");
        }
    };
    std::optional<QFuture<TranscriptionJobManager::Submission>> future;
    try {
        future = manager->submit(request(item));
    } catch (...) {
        describe(std::current_exception()); // a refusal made before any work started
    }
    if (future) {
        // Awaiting the future itself would rethrow its error inside the coroutine machinery.
        if (!future->isFinished()) {
            QFutureWatcher<TranscriptionJobManager::Submission> watcher;
            watcher.setFuture(*future);
            if (!future->isFinished())
                co_await qCoro(&watcher, &QFutureWatcherBase::finished);
        }
        // The queue may have been destroyed during the wait. Nothing below may touch members in
        // that case.
        if (!self)
            co_return;
        try {
            future->waitForFinished(); // rethrows the manager's error
            // A future that finished without a result and without an error is treated as a
            // cancellation.
            if (future->resultCount() > 0) {
                jobID = future->result().operationID;
                outcome = Outcome::success;
            } else {
                outcome = Outcome::cancelled;
            }
        } catch (...) {
            describe(std::current_exception());
        }
    }
    const auto &candidate = item.djiCandidate;
    switch (outcome) {
    case Outcome::success: {
        recordAdmission(item.id, true);
        // The queue's work was stopped while the manager was accepting the file. A job that is
        // still active is withdrawn and its row marked cancelled; one that is already at rest is
        // mirrored as it stands.
        if (flag->cancelled) {
            const auto job = manager ? manager->job(jobID) : std::nullopt;
            if (job && isActive(job->status)) {
                suppressAndCancelSubmission(jobID, candidate, manager);
                const int i = locateSubmitted(item);
                if (i >= 0)
                    markCancelled(i);
                if (candidate) {
                    m_deps.manifestStore->update({*candidate}, TranscriptionManifestStatus::cancelled);
                    reportFailure(cancelledText);
                }
            } else {
                syncFromManager();
            }
            break;
        }
        const int i = locateSubmitted(item);
        if (i >= 0) {
            // From here on the row is tied to the job by ID. This precedes the mirroring pass, so
            // that pass matches the row directly and does not have to rely on path or key.
            m_items[i].id = jobID;
            Q_EMIT itemsChanged();
            const auto c = m_items[i].djiCandidate ? m_items[i].djiCandidate : candidate;
            if (c)
                m_djiCandidatesByJobID.insert(jobID, *c);
            syncFromManager();
            // The new job enters the manager's own order, which may differ from the rows if they
            // were moved during the submission.
            reconcileQueueOrderWithDisplay();
        } else {
            // The row was removed during the submission. The candidate is still recorded, because
            // projectManifest looks it up to write the job's final state to the manifest.
            if (candidate)
                m_djiCandidatesByJobID.insert(jobID, *candidate);
            const auto job = manager ? manager->job(jobID) : std::nullopt;
            if (job && isTerminal(job->status))
                projectManifest(*job);
            else if (manager)
                suppressAndCancelSubmission(jobID, std::nullopt, manager);
        }
        break;
    }
    case Outcome::cancelled: {
        recordAdmission(item.id, false);
        const int i = locateSubmitted(item);
        if (i >= 0)
            markCancelled(i);
        if (candidate) {
            m_deps.manifestStore->update({*candidate}, TranscriptionManifestStatus::cancelled);
            reportFailure(cancelledText);
        }
        break;
    }
    case Outcome::failed: {
        recordAdmission(item.id, false);
        const int i = locateSubmitted(item);
        // With no row left there is nothing to show, so the failure is neither reported nor
        // written to the manifest here.
        if (i < 0)
            break;
        m_items[i].status = ItemStatus::failed;
        m_items[i].errorMessage = failure;
        m_items[i].errorCode = failureCode;
        Q_EMIT itemsChanged();
        setLastErrorMessage(failure);
        if (candidate) {
            m_deps.manifestStore->update({*candidate}, TranscriptionManifestStatus::failed, std::nullopt, failure);
            reportFailure(failure);
        }
        break;
    }
    }
    // The submission is settled and any unwanted job is now suppressed by its ID, so the path can
    // be released and the file added again.
    m_suppressedSourcePaths.remove(path);
}

// Results nobody waits for are discarded, so the table does not grow with ordinary submissions.
void FileTranscriptionQueue::recordAdmission(const QUuid &id, bool accepted)
{
    if (m_admissionTrackingIDs.contains(id))
        m_admissionResults.insert(id, accepted);
}

// Decides whether a job belongs to a row. The source kind must agree; after that an equal ID
// settles it, and otherwise key or path is compared, with a time check for finished jobs.
bool FileTranscriptionQueue::queueItemMatches(const FileTranscriptionQueueItem &item, const JobSnapshot &job) const
{
    const bool kindMatches = item.source == Source::manual ? job.sourceKind == ImportedTranscriptionSourceKind::manual
                                                           : job.sourceKind == ImportedTranscriptionSourceKind::dji;
    if (!kindMatches)
        return false;
    if (item.id == job.operationID)
        return true;
    const QString p = sourcePath(item.url);
    const QString q = sourcePath(job.sourceFilePath);
    const QString expectedKey = item.source == Source::djiMic3 && item.djiCandidate
        ? TranscriptionManifestStore::manifestKey(*item.djiCandidate)
        : p;
    const bool keyMatches = job.stableSourceKey && *job.stableSourceKey == expectedKey;
    if (item.source == Source::djiMic3) {
        // Device files are matched by manifest key, not by path alone. The path is accepted only
        // for a job that has no key at all, and only while that path is being submitted.
        if (!keyMatches && !(!job.stableSourceKey && m_pendingSourcePaths.contains(p) && p == q))
            return false;
    } else if (!(p == q || keyMatches)) {
        return false;
    }
    if (isActive(job.status))
        return true;
    // A finished job older than the row is an earlier run of the same file, never this
    // row's: while the row's submission is in flight its path is pending, and matching
    // then would let the old result remove the row and cancel the new job.
    return item.addedAt <= job.createdAt;
}

// ---- mirroring

void FileTranscriptionQueue::syncFromManager()
{
    if (!m_manager)
        return;
    // The relevant jobs are copied first, because cancelling or projecting inside the loop can
    // lead back to the manager and change the collection being read.
    QList<JobSnapshot> jobs;
    for (const auto &job : m_manager->jobs())
        if (isManualOrDJI(job))
            jobs.append(job);
    bool changed = false;
    for (const auto &job : std::as_const(jobs)) {
        const QString path = sourcePath(job.sourceFilePath);
        // Jobs this queue did not submit, such as those loaded from an earlier run, have no
        // recorded candidate. It is rebuilt from their metadata so that projectManifest can handle
        // them.
        if (job.sourceKind == ImportedTranscriptionSourceKind::dji && !m_djiCandidatesByJobID.contains(job.operationID))
            if (auto c = reconstructedDJICandidate(job))
                m_djiCandidatesByJobID.insert(job.operationID, *c);
        // Suppressed jobs no longer touch the rows, yet their final state still goes to the
        // manifest, which would otherwise keep showing the recording as queued.
        if (m_suppressedJobIDs.contains(job.operationID)) {
            if (isTerminal(job.status)) {
                projectManifest(job);
                // A removed row's job that has come to rest leaves the list (not from inside this pass).
                if (m_removedJobIDs.contains(job.operationID))
                    QTimer::singleShot(0, this, [self = QPointer<FileTranscriptionQueue>(this), id = job.operationID] {
                        if (self && self->m_manager && self->m_manager->removeJob(id))
                            self->m_removedJobIDs.remove(id);
                    });
            }
            continue;
        }
        // The row was removed before its job was known. Suppressing the job by ID keeps it hidden
        // after submit has released the path.
        if (m_suppressedSourcePaths.contains(path)) {
            m_suppressedJobIDs.insert(job.operationID);
            if (isTerminal(job.status))
                projectManifest(job);
            else if (m_manager)
                m_manager->cancel(job.operationID);
            continue;
        }
        int match = -1;
        for (int i = 0; i < m_items.size(); ++i)
            if (queueItemMatches(m_items[i], job)) {
                match = i;
                break;
            }
        // A completed job removes its row instead of updating it, and is handled before the code
        // below so that no row is created for it.
        if (job.status == JobStatus::completed) {
            if (job.outputMarkdownPath)
                setLastOutputURL(*job.outputMarkdownPath);
            projectManifest(job);
            // Projection can reach the coordinator but never changes rows, so the index holds.
            if (match >= 0) {
                m_items.removeAt(match);
                changed = true;
            }
            continue;
        }
        if (match < 0) {
            // The job has no row, for example because it existed before the queue was bound. A row
            // is made from the job and uses its creation time as the time of adding.
            FileTranscriptionQueueItem item;
            item.id = job.operationID;
            item.url = job.sourceFilePath;
            item.source = job.sourceKind == ImportedTranscriptionSourceKind::dji ? Source::djiMic3 : Source::manual;
            if (m_djiCandidatesByJobID.contains(job.operationID))
                item.djiCandidate = m_djiCandidatesByJobID.value(job.operationID);
            item.addedAt = job.createdAt;
            item.status = mapped(job.status);
            item.errorMessage = job.error;
            item.errorCode = job.errorCode;
            item.recoverySuggestion = job.recoverySuggestion;
            item.recoveryFilePath = job.recoveryFilePath;
            m_items.append(item);
            changed = true;
        } else {
            auto &item = m_items[match];
            const auto status = mapped(job.status);
            // The comparison comes before the assignments below, so a pass that finds the row
            // already up to date does not emit itemsChanged.
            if (item.id != job.operationID || item.status != status || item.errorMessage != job.error
                || item.errorCode != job.errorCode || item.recoverySuggestion != job.recoverySuggestion
                || item.recoveryFilePath != job.recoveryFilePath)
                changed = true;
            item.id = job.operationID;
            item.status = status;
            item.errorMessage = job.error;
            item.errorCode = job.errorCode;
            item.recoverySuggestion = job.recoverySuggestion;
            item.recoveryFilePath = job.recoveryFilePath;
        }
        projectManifest(job);
    }
    if (changed)
        Q_EMIT itemsChanged();
}

// Writes a device job's state to the manifest and notifies the report callbacks. Manual jobs have
// no candidate and stop at the first test. Since mirroring passes repeat, each job's last
// projected status is remembered, so a failure is not reported again on every pass.
void FileTranscriptionQueue::projectManifest(const JobSnapshot &job)
{
    const auto it = m_djiCandidatesByJobID.constFind(job.operationID);
    if (it == m_djiCandidatesByJobID.constEnd())
        return;
    // An older job for the same recording must not overwrite the state of a newer one, such as a
    // past failure replacing the queued state of its retry.
    if (hasNewerDJIJob(job))
        return;
    const auto previous = m_projectedManifestStatuses.constFind(job.operationID);
    if (previous != m_projectedManifestStatuses.constEnd() && *previous == job.status)
        return;
    // Recorded before the store and the callbacks are called, so a mirroring pass they set off
    // finds this status already handled.
    m_projectedManifestStatuses.insert(job.operationID, job.status);
    // Copied because a nested pass may insert into the hash and invalidate the iterator.
    const RecordingCandidate candidate = *it;
    switch (job.status) {
    case JobStatus::queued:
    case JobStatus::running:
        m_deps.manifestStore->update({candidate}, TranscriptionManifestStatus::queued);
        break;
    case JobStatus::completed:
        if (!job.outputMarkdownPath)
            break;
        m_deps.manifestStore->update({candidate}, TranscriptionManifestStatus::completed, *job.outputMarkdownPath);
        if (m_reports.transcriptionCompleted)
            m_reports.transcriptionCompleted(*job.outputMarkdownPath);
        break;
    case JobStatus::failed:
        m_deps.manifestStore->update({candidate}, TranscriptionManifestStatus::failed, std::nullopt,
                                     job.error.value_or(QStringLiteral("转录失败。源录音未删除。")));
        reportFailure(job.error.value_or(QStringLiteral("转录失败")));
        break;
    case JobStatus::cancelled:
        m_deps.manifestStore->update({candidate}, TranscriptionManifestStatus::cancelled);
        reportFailure(cancelledText);
        break;
    }
}

// Looks for a device job on the same recording with a strictly later creation time; equal times do
// not count as newer. Stable keys are compared when both jobs have one, otherwise the paths are.
bool FileTranscriptionQueue::hasNewerDJIJob(const JobSnapshot &job) const
{
    if (!m_manager)
        return false;
    const QString path = sourcePath(job.sourceFilePath);
    for (const auto &other : m_manager->jobs()) {
        if (other.operationID == job.operationID || other.sourceKind != ImportedTranscriptionSourceKind::dji
            || !(other.createdAt > job.createdAt))
            continue;
        const bool same = job.stableSourceKey && other.stableSourceKey ? *job.stableSourceKey == *other.stableSourceKey
                                                                       : sourcePath(other.sourceFilePath) == path;
        if (same)
            return true;
    }
    return false;
}

// Rebuilds a candidate from the metadata that request stored with the job. Returns nothing if one
// of the four required entries is missing or the key cannot be parsed, and such a job then has no
// effect on the manifest.
std::optional<RecordingCandidate> FileTranscriptionQueue::reconstructedDJICandidate(const JobSnapshot &job)
{
    const auto &m = job.sourceMetadata;
    for (const char *key : {"manifestKey", "relativePath", "stableSourceID", "providerID"})
        if (!m.contains(QLatin1String(key)))
            return std::nullopt;
    const QString manifestKey = m.value(QStringLiteral("manifestKey"));
    const QStringList fields = manifestKey.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (fields.size() < 2)
        return std::nullopt;
    bool sizeOK = false, timeOK = false;
    // Size and time are counted from the end of the key, so separators in the earlier part do no
    // harm. A key ending in |1024|1700000000.5 gives a size of 1024 and, with seconds turned into
    // milliseconds, a time of 1700000000500.
    const qint64 keySize = fields[fields.size() - 2].toLongLong(&sizeOK);
    const double keyTime = fields.last().toDouble(&timeOK);
    // The key comes from the job list on disk: its time must be a representable instant.
    constexpr qint64 kLimit = 8'640'000'000'000'000; // ±100,000 years in milliseconds
    const auto keyMilliseconds = timeOK ? roundedInteger(std::trunc(keyTime * 1000.0), -kLimit, kLimit) : std::nullopt;
    if (!sizeOK || !keyMilliseconds)
        return std::nullopt;
    RecordingCandidate c;
    c.id = manifestKey;
    c.url = job.sourceFilePath;
    c.sourceIdentity.providerID = m.value(QStringLiteral("providerID"));
    c.sourceIdentity.stableSourceID = m.value(QStringLiteral("stableSourceID"));
    c.sourceIdentity.sourceKind = QStringLiteral("removableVolume");
    // The display name is not part of the stored metadata, so the stable ID takes its place.
    c.sourceIdentity.displayName = c.sourceIdentity.stableSourceID;
    c.relativePath = m.value(QStringLiteral("relativePath"));
    if (m.contains(QStringLiteral("name")))
        c.filename = m.value(QStringLiteral("name"));
    else if (job.sourceDisplayName)
        c.filename = *job.sourceDisplayName;
    else
        c.filename = QFileInfo(job.sourceFilePath).fileName();
    const auto &fp = job.requestFingerprint;
    // The fingerprint's size is preferred to the key's. It is unsigned, and a value too large for
    // the signed field falls back to the size from the key.
    c.fileSize = fp.fileSize && *fp.fileSize <= quint64(std::numeric_limits<qint64>::max()) ? qint64(*fp.fileSize)
                                                                                           : keySize;
    c.modificationDate = fp.modificationTime ? *fp.modificationTime
                                             : QDateTime::fromMSecsSinceEpoch(*keyMilliseconds, utcZone());
    c.status = RecordingCandidateStatus::retryable;
    return c;
}

// ---- retry, cancel, reset

void FileTranscriptionQueue::suppressAndCancelSubmission(const QUuid &jobID,
                                                         const std::optional<RecordingCandidate> &candidate,
                                                         TranscriptionJobManager *manager)
{
    // Stored before the cancel, because the pass that follows it needs the candidate to mark the
    // recording as cancelled. Callers that have already stored it pass nothing.
    if (candidate)
        m_djiCandidatesByJobID.insert(jobID, *candidate);
    m_suppressedJobIDs.insert(jobID);
    manager->cancel(jobID);
}

void FileTranscriptionQueue::retryItem(const QUuid &id)
{
    const int index = indexOfItem(id);
    if (index < 0)
        return;
    // Only rows at rest can be retried. Since the row turns to waiting below, a second request for
    // the same row stops here.
    if (m_items[index].status != ItemStatus::failed && m_items[index].status != ItemStatus::cancelled)
        return;
    const QString path = sourcePath(m_items[index].url);
    const Source source = m_items[index].source;
    const auto candidate = m_items[index].djiCandidate;
    TranscriptionJobManager *manager = managerForUse();
    auto &item = m_items[index];
    item.status = ItemStatus::waiting;
    item.errorMessage.reset();
    item.errorCode.reset();
    item.recoverySuggestion.reset();
    item.recoveryFilePath.reset();
    Q_EMIT itemsChanged();
    // The row never got a job, or its job is gone, so there is nothing for the manager to retry
    // and the row goes through ordinary submission.
    if (!manager->jobs().contains(id)) {
        startPendingSubmissions();
        return;
    }
    // Hides the old job while the retry is pending. Without this, the next mirroring pass would
    // put its failed or cancelled status back on the row.
    m_suppressedJobIDs.insert(id);
    m_pendingSourcePaths.insert(path);
    const QUuid token = QUuid::createUuid();
    m_retryTaskTokens.insert(id, token);
    auto flag = std::make_shared<TaskFlag>();
    m_retryTasks.insert(id, flag);
    QPointer<TranscriptionJobManager> guardedManager(manager);
    // The retry answers on a later turn, as a task would: the caller returns first.
    QTimer::singleShot(0, this, [=, this] { runRetry(path, id, id, token, guardedManager, candidate, source, flag); });
}

void FileTranscriptionQueue::runRetry(QString path, QUuid oldJob, QUuid itemID, QUuid token,
                                      QPointer<TranscriptionJobManager> manager,
                                      std::optional<RecordingCandidate> candidate, FileTranscriptionQueueSource source,
                                      std::shared_ptr<TaskFlag> flag)
{
    // Has to run on every way out, or the path would stay pending and later lookups could pair it
    // with the wrong job. The token check leaves the records of a newer retry of the same item
    // untouched.
    const auto finish = [&] {
        m_pendingSourcePaths.remove(path);
        if (m_retryTaskTokens.value(itemID) == token) {
            m_retryTasks.remove(itemID);
            m_retryTaskTokens.remove(itemID);
        }
    };
    if (!manager) {
        finish();
        return;
    }
    std::optional<TranscriptionJobManager::Submission> submission;
    QString failure;
    std::optional<QString> failureCode;
    try {
        submission = manager->retry(oldJob);
    } catch (const TranscriptionJobError &e) {
        failure = e.localizedDescription();
        failureCode = e.code();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // Finds the row by the old job's ID or by path. The path is needed because a mirroring pass
    // during the retry may already have given the row the new job's ID.
    const auto findItem = [&](bool compareSource, bool requirePending) {
        for (int i = 0; i < m_items.size(); ++i) {
            const auto &row = m_items[i];
            if (row.id == oldJob)
                return i;
            if (sourcePath(row.url) == path && (!compareSource || row.source == source)
                && (!requirePending || m_pendingSourcePaths.contains(path)))
                return i;
        }
        return -1;
    };
    if (submission) {
        const QUuid newJob = submission->operationID;
        // The retry takes the failed job's place: that failure never comes back at a start.
        QTimer::singleShot(0, this, [manager, oldJob] {
            if (manager)
                manager->removeJob(oldJob);
        });
        // The work was stopped before the retry was answered. An active new job is withdrawn and
        // the row marked cancelled, while one already finished or no longer known is left to the
        // mirroring pass.
        if (flag->cancelled) {
            const auto job = manager->job(newJob);
            if (!job || isTerminal(job->status)) {
                syncFromManager();
            } else {
                suppressAndCancelSubmission(newJob, candidate, manager);
                if (candidate) {
                    m_deps.manifestStore->update({*candidate}, TranscriptionManifestStatus::cancelled);
                    reportFailure(cancelledText);
                }
                const int i = findItem(true, false);
                if (i >= 0)
                    markCancelled(i);
            }
        } else {
            const int i = findItem(true, true);
            if (i >= 0) {
                // The row moves to the new job before mirroring, so the pass matches it by ID; the
                // old job stays suppressed and cannot claim the row.
                m_items[i].id = newJob;
                Q_EMIT itemsChanged();
                if (m_items[i].djiCandidate)
                    m_djiCandidatesByJobID.insert(newJob, *m_items[i].djiCandidate);
                syncFromManager();
                reconcileQueueOrderWithDisplay();
            } else {
                // The row was removed while the retry was pending. As in submit, the candidate is
                // stored first so that the manifest still receives the job's final state.
                if (candidate)
                    m_djiCandidatesByJobID.insert(newJob, *candidate);
                const auto job = manager->job(newJob);
                if (job && isTerminal(job->status))
                    projectManifest(*job);
                else
                    suppressAndCancelSubmission(newJob, std::nullopt, manager);
            }
        }
    } else if (!flag->cancelled) {
        // The retry was refused, so the old job is still the current one for this row and may be
        // mirrored again. The row shows the reason for the refusal in place of the earlier error.
        m_suppressedJobIDs.remove(oldJob);
        const int i = findItem(false, false);
        if (i >= 0) {
            m_items[i].status = ItemStatus::failed;
            m_items[i].errorMessage = failure;
            m_items[i].errorCode = failureCode;
            m_items[i].recoverySuggestion.reset();
            m_items[i].recoveryFilePath.reset();
            Q_EMIT itemsChanged();
            setLastErrorMessage(failure);
        }
    }
    finish();
}

// Stops the queue's own start and retry work and every running manual or DJI job.
void FileTranscriptionQueue::stopOwnWork()
{
    if (m_startTask)
        m_startTask->cancelled = true;
    m_startTask.reset();
    // Clearing the token at once lets a new loop start while the cancelled one is still finishing
    // its current submission.
    m_startTaskToken = QUuid();
    for (const auto &flag : std::as_const(m_retryTasks))
        flag->cancelled = true;
    m_retryTasks.clear();
    m_retryTaskTokens.clear();
    if (m_manager) {
        // IDs are gathered first because cancelling can change the manager's job collection during
        // the iteration.
        QList<QUuid> ids;
        for (const auto &job : m_manager->jobs())
            if (isManualOrDJI(job) && isActive(job.status))
                ids.append(job.operationID);
        for (const auto &id : ids)
            m_manager->cancel(id);
    }
}

void FileTranscriptionQueue::cancelActiveProcessing()
{
    stopOwnWork();
    bool changed = false;
    // Rows with a job get their cancelled status through mirroring. Only processing rows that the
    // manager knows nothing about have to be changed here.
    for (auto &item : m_items)
        if (item.status == ItemStatus::processing && !(m_manager && m_manager->jobs().contains(item.id))) {
            item.status = ItemStatus::cancelled;
            item.errorMessage = cancelledText;
            changed = true;
        }
    if (changed)
        Q_EMIT itemsChanged();
    setLastErrorMessage(std::nullopt);
}

void FileTranscriptionQueue::resetForTesting()
{
    // Comes first because the cancels can run mirroring passes that fill rows and lookup tables
    // again; what they leave behind is cleared below. The manager stays bound.
    stopOwnWork();
    setItems({});
    m_submittingItemIDs.clear();
    m_pendingSourcePaths.clear();
    m_admissionTrackingIDs.clear();
    m_admissionResults.clear();
    m_djiCandidatesByJobID.clear();
    m_projectedManifestStatuses.clear();
    m_suppressedJobIDs.clear();
    m_suppressedSourcePaths.clear();
    setLastOutputURL(std::nullopt);
    setLastErrorMessage(std::nullopt);
}

} // namespace brintovale
