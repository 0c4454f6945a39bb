// The last resort after every direct attempt failed: the hub client's snapshot
// raced against a stall watchdog, copied into the target, with a per-file curl
// recovery when the snapshot fails.
#include "Services/ModelDownload/DownloadActivityTracker.h"
#include "Services/ModelDownload/DownloadAttemptTracker.h"
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"
#include "Services/ModelDownload/ModelHubClient.h"

#include "Platform/Core/ExceptionText.h"
#include "Platform/Logging/AppLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace brintovale {

namespace {

// Tries to fetch a whole model through the hub client when the direct downloads have failed, for
// one endpoint per call. The client writes either straight into the target's own cache layout or
// into a staging folder inside the target, from which regular files are then copied over. The
// snapshot runs on a worker thread while the calling thread watches for stalls and cancellation.
// If that fails, the tracked leftovers are rolled back and the files are fetched one by one with
// curl into the target. When this recovery fails too, the caller gets the snapshot's error, not
// the recovery's.
QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The configuration arrives as a copy, so the factory runs with no configuration lock held and may
// itself read the configuration.
std::unique_ptr<ModelHubClient> makeClient(const ModelHubClientOptions &options)
{
    const auto factory = HuggingFaceDownloader::configuration().hubClientFactory;
    return factory ? factory(options) : ModelHubClient::make(options);
}

// Removes the staging folder on every exit of the attempt.
struct StagingFolder {
    // Empty means there is nothing to delete. It is set only once the folder exists.
    QString path;
    ~StagingFolder()
    {
        if (!path.isEmpty())
            QDir(path).removeRecursively();
    }
};

// The snapshot on its own thread, raced against the watchdog on the caller's.
QString snapshotWithWatchdog(ModelHubClient &hub, const QString &modelId, const QStringList &matching,
                             const HuggingFaceDownloader::ProgressHandler &progressHandler,
                             const HuggingFaceDownloader::StatusHandler &statusHandler, const QString &endpoint,
                             DownloadActivityTracker &activity, const CancellationToken &outer)
{
    // A source of its own lets a stall cancel the snapshot alone. The outer token stays live, and
    // the caller still needs it for the per-file recovery that follows.
    CancellationSource inner;
    const int link = outer.onCancel([&inner] { inner.cancel(); });
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    QString folder;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            QString result = hub.snapshot(modelId, QStringLiteral("main"), matching,
                                          [&](double fraction) {
                                              // Each progress report restarts the stall clock,
                                              // even when there is no handler to pass it to.
                                              activity.recordProgress(fraction);
                                              if (progressHandler)
                                                  progressHandler(fraction);
                                          },
                                          inner.token());
            std::lock_guard lock(mutex);
            folder = result;
        } catch (...) {
            // An exception must not leave the thread function, or the process would terminate. It
            // is carried over to the calling thread and rethrown there.
            std::lock_guard lock(mutex);
            error = std::current_exception();
        }
        // Set last on both paths, so whoever sees finished under the lock also finds the folder or
        // the error already stored.
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    });
    std::exception_ptr watchdogError;
    // An interval of 0 or less becomes 1 ms, so the loop below waits between its checks rather
    // than spinning.
    const auto interval = std::chrono::milliseconds(std::max(1, HuggingFaceDownloader::configuration().watchdogIntervalMs));
    {
        std::unique_lock lock(mutex);
        while (!finished) {
            // True means finished or cancelled. False means a full interval went by and the stall
            // check is due. Cancelling does not notify this condition by itself, so it may be
            // noticed only when the interval ends.
            if (changed.wait_for(lock, interval, [&] { return finished || outer.isCancelled(); }))
                break;
            const auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   DownloadActivityTracker::Clock::now() - activity.lastProgress())
                                   .count();
            // Stalls are only looked for once per interval: with a 60 s limit and 5 s checks, one
            // is found up to about 5 s late.
            if (quint64(quiet) >= HuggingFaceDownloader::stallTimeoutNanoseconds()) {
                // The handler is foreign code and may be slow. Holding the mutex during the call
                // would block the worker from storing its result.
                lock.unlock();
                if (statusHandler)
                    statusHandler(QStringLiteral("Hub snapshot stalled on ") + endpoint + QStringLiteral("..."));
                watchdogError = std::make_exception_ptr(DownloadError::failedToDownload(
                    modelId + QStringLiteral(": hub snapshot stalled on ") + endpoint));
                lock.lock();
                break;
            }
        }
    }
    if (!finished || outer.isCancelled())
        inner.cancel();
    // The worker uses this function's locals by reference, so nothing may return or throw before
    // the join. After a stall the wait lasts until the snapshot reacts to its cancelled token.
    worker.join();
    // The callback refers to inner, so it has to be gone before this function leaves by any of the
    // exits below.
    outer.removeCallback(link);
    // The order decides which error is reported: the caller's cancel first, then the stall, then
    // the worker's own error. Cancelling inner can make the worker fail as well, and that
    // secondary error must not hide the stall.
    if (outer.isCancelled())
        throw CancellationError();
    if (watchdogError)
        std::rethrow_exception(watchdogError);
    if (error)
        std::rethrow_exception(error);
    return folder;
}

} // namespace

// Copies the regular files of a snapshot into the target one at a time. Each file is replaced in a
// single step, but the set is not: a throw half-way leaves the files already copied in place.
void HuggingFaceDownloader::copySnapshotFiles(const QString &from, const QString &to)
{
    const QFileInfo source(from);
    if (!source.isDir() || !source.isReadable())
        throw DownloadError::failedToDownload(QStringLiteral("Hub snapshot is not readable"));
    // The items below are compared by canonical path, so the root must be canonical too. Otherwise
    // a link anywhere above the staging folder would make every item look foreign.
    const QString root = source.canonicalFilePath();
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString itemPath = it.next();
        const QFileInfo item(itemPath);
        // Empty for a link whose target does not exist, which is refused like one that leads
        // outside. The slash after the root keeps "/s/ab" from passing as part of "/s/a".
        const QString resolved = item.canonicalFilePath();
        if (resolved.isEmpty() || !resolved.startsWith(root + QLatin1Char('/')))
            throw DownloadError::failedToDownload(QStringLiteral("Hub snapshot escaped its staging root"));
        // The relative name as listed (a link keeps its own name, not its target's).
        const QString relative = relativePath(from, itemPath);
        // The bookkeeping folder at the top of the snapshot stays behind; only model files go to
        // the target.
        if (relative == QStringLiteral(".cache") || relative.startsWith(QStringLiteral(".cache/")))
            continue;
        // lstat looks at the entry itself, so a link is seen as a link and skipped below. Folders
        // are skipped as well, since mkpath makes them when a file needs them; empty ones are
        // therefore not created.
        struct stat st;
        if (::lstat(QFile::encodeName(itemPath).constData(), &st) != 0)
            throw DownloadFileSystemError(itemPath + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        if (!S_ISREG(st.st_mode))
            continue;
        const QString destination = validatedRelativeLocalPath(to, relative);
        const QString parent = QFileInfo(destination).path();
        if (!QDir().mkpath(parent))
            throw DownloadFileSystemError(QStringLiteral("could not create folder ") + parent);
        // A failing lstat is taken as nothing being there yet. An existing regular file may be
        // replaced; a folder, link or device may not.
        struct stat existing;
        if (::lstat(QFile::encodeName(destination).constData(), &existing) == 0 && !S_ISREG(existing.st_mode))
            throw DownloadError::failedToDownload(QStringLiteral("Refusing to replace non-file destination: ") + relative);
        // The temporary file sits beside its destination so that the rename stays within one file
        // system, and readers see either the old file or the complete new one.
        const QString temp = QDir(parent).filePath(QStringLiteral(".brintovale-snapshot-") + newUuid()
                                                   + QStringLiteral(".partial"));
        const bool copied = QFile::copy(itemPath, temp);
        int renameError = 0;
        // errno is saved at once because the remove below may overwrite it. EIO stands in if it
        // was 0, so a failed rename cannot pass as success.
        if (copied && ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(destination).constData()) != 0)
            renameError = errno ? errno : EIO;
        // After a successful rename nothing is left under this name. After a failed copy or rename
        // this clears the remains before the throw.
        QFile::remove(temp);
        if (!copied)
            throw DownloadFileSystemError(destination + QStringLiteral(": copy failed"));
        if (renameError)
            throw DownloadFileSystemError(destination + QStringLiteral(": ")
                                          + QString::fromLocal8Bit(std::strerror(renameError)));
    }
}

// Fetches the matching files one by one into the directory. Failures and cancellation come back as
// false, not as exceptions, so the caller can report the snapshot's error or its own cancellation.
bool HuggingFaceDownloader::recoverHubSnapshotFiles(ModelHubClient &hub, const QString &modelId,
                                                    const QString &directory, const QStringList &matching,
                                                    const QString &endpoint, const ProgressHandler &progressHandler,
                                                    const CancellationToken &cancel)
{
    if (cancel.isCancelled())
        return false;
    DownloadAttemptTracker attempt(directory);
    try {
        const QStringList names = hub.fileNames(modelId, QStringLiteral("main"), matching, cancel);
        if (names.isEmpty()) {
            attempt.cleanup();
            return false;
        }
        for (const QString &name : names) {
            const QString destination = validatedRelativeLocalPath(directory, name);
            const QUrl url = resolveDirectDownloadURL(modelId, name, endpoint);
            const ModelHubClient::FileMetadata metadata = hub.fileMetadata(url, cancel);
            // A file already present counts only with the size the hub gives for it.
            if (isNonEmptyRegularFile(destination)
                && (!metadata.size || QFileInfo(destination).size() == *metadata.size))
                continue;
            // The new UUID gives every try its own partial file, so it never continues from the
            // bytes of an earlier one.
            const QString partial = QDir(directory).filePath(QStringLiteral(".cache/huggingface/download/") + name
                                                              + QStringLiteral(".brintovale-recovery-") + newUuid()
                                                              + QStringLiteral(".partial"));
            if (!QDir().mkpath(QFileInfo(partial).path()))
                throw DownloadFileSystemError(QStringLiteral("could not create folder ") + QFileInfo(partial).path());
            // A file in a sub-folder needs its folder before the commit can move it there.
            const QString parent = QFileInfo(destination).path();
            if (!QFileInfo::exists(parent)) {
                // Registered before it is created, so the rollback knows of the folder even if a
                // later step throws.
                attempt.trackNewPath(parent);
                if (!QDir().mkpath(parent))
                    throw DownloadFileSystemError(QStringLiteral("could not create folder ") + parent);
            }
            attempt.trackNewPath(partial);
            attempt.trackNewPath(destination);
            // An unknown size becomes 0, which also switches off progress and avoids a division by
            // zero. Otherwise the fraction covers the current file only: 50 of 200 bytes reports
            // 0.25.
            const qint64 size = metadata.size.value_or(0);
            downloadFileWithCurl(url, destination, partial, tokenFor(url), size,
                                 [&](qint64 bytes) {
                                     if (progressHandler && size > 0)
                                         progressHandler(DownloadProgress(double(bytes) / double(size), bytes, size));
                                 },
                                 cancel);
        }
    } catch (...) {
        attempt.cleanup();
        return false;
    }
    // Finishing the loop is not enough: the folder must also pass the readiness check, and a
    // cancel that arrived late still counts as failure.
    if (hasLocallyUsableModelFiles(directory, {}) && !cancel.isCancelled()) {
        rememberSuccessfulEndpoint(endpoint);
        return true;
    }
    attempt.cleanup();
    return false;
}

// Returns only when the target holds a usable copy. The staging guard is declared before the
// client and the tracker, so it is destroyed after them and deletes its folder last.
void HuggingFaceDownloader::hubSnapshotAttempt(const QString &modelId, const QString &to, const QStringList &matching,
                                               const QStringList &additionalFiles,
                                               const ProgressHandler &progressHandler,
                                               const StatusHandler &statusHandler, const QString &endpoint,
                                               const CancellationToken &cancel)
{
    const QString suffix = QStringLiteral("/models/") + modelId;
    const QString target = standardized(to);
    StagingFolder staging;
    QString base;
    // For the model "org/m", the target "/c/models/org/m" gives the base "/c", which lets the
    // client work in the cache layout directly. Other targets get a staging folder.
    if (target.endsWith(suffix)) {
        base = target.left(target.size() - suffix.size());
    } else {
        const QString folder = QDir(target).filePath(QStringLiteral(".brintovale-hub-") + newUuid());
        // This throw lies outside the try block below, so it skips the recovery and reaches the
        // endpoint loop as a staging error.
        if (!QDir().mkpath(folder))
            throw DownloadStagingError(QStringLiteral("could not create folder ") + folder);
        staging.path = folder;
        base = folder;
    }
    std::unique_ptr<ModelHubClient> hub = makeClient({base, std::nullopt, endpoint, false, false});
    DownloadAttemptTracker attempt(standardized(hub->repositoryLocation(modelId)));

    std::exception_ptr failure;
    try {
        // What the client may leave half-done, so a rollback can remove it.
        try {
            for (const QString &name : hub->fileNames(modelId, QStringLiteral("main"), matching, cancel)) {
                try {
                    const QUrl url = resolveDirectDownloadURL(modelId, name, endpoint);
                    const ModelHubClient::FileMetadata metadata = hub->fileMetadata(url, cancel);
                    // Without an etag the name of the partial file cannot be worked out, so there
                    // is nothing to track.
                    if (!metadata.etag || metadata.etag->isEmpty())
                        continue;
                    // For "config.json" with the etag "abc" this tracks
                    // ".cache/huggingface/download/config.json.abc.incomplete".
                    attempt.trackNewPath(validatedRelativeLocalPath(
                        attempt.directory(), QStringLiteral(".cache/huggingface/download/") + name + QLatin1Char('.')
                                                 + *metadata.etag + QStringLiteral(".incomplete")));
                } catch (const CancellationError &) {
                    // Only cancellation stops this preparation. Other errors are dropped, because
                    // a missing entry just means less to roll back, and the snapshot may still
                    // succeed.
                    throw;
                } catch (...) {
                }
            }
        } catch (const CancellationError &) {
            throw;
        } catch (...) {
        }
        if (statusHandler)
            statusHandler(QStringLiteral("Syncing hub metadata via ") + endpoint + QStringLiteral("..."));
        DownloadActivityTracker activity;
        const QString folder =
            snapshotWithWatchdog(*hub, modelId, matching, progressHandler, statusHandler, endpoint, activity, cancel);
        cancel.throwIfCancelled();
        // The result is checked before the copy, so an incomplete snapshot does not reach a
        // separate target.
        if (!hasLocallyUsableModelFiles(folder, additionalFiles))
            throw DownloadError::failedToDownload(QStringLiteral("Hub snapshot is incomplete"));
        if (standardized(folder) != target)
            copySnapshotFiles(folder, target);
        // A cancel during the copy still ends as cancelled, and the endpoint is not remembered.
        cancel.throwIfCancelled();
        rememberSuccessfulEndpoint(endpoint);
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The rollback comes before the recovery, so that it cannot remove files which the recovery
    // has just fetched.
    attempt.cleanup();
    if (cancel.isCancelled())
        throw CancellationError();
    if (recoverHubSnapshotFiles(*hub, modelId, target, matching, endpoint, progressHandler, cancel))
        return;
    AppLog(QStringLiteral("Download"))
        .error(QStringLiteral("Hub snapshot fallback failed for %1 via %2: %3").arg(modelId, endpoint, exceptionText(failure)));
    std::rethrow_exception(failure);
}

} // namespace brintovale
