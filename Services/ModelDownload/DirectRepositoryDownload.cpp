// One attempt to bring a repository from one endpoint, file by file through curl,
// skipping complete files and resuming partial ones.
#include "Services/ModelDownload/DownloadAttemptTracker.h"
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <atomic>

namespace brintovale {

void HuggingFaceDownloader::directDownloadWeights(const QString &modelId, const QString &to, const QStringList &matching,
                                                  const ProgressHandler &progressHandler,
                                                  const StatusHandler &statusHandler, const QString &endpoint,
                                                  DownloadAttemptTracker &attempt, const CancellationToken &cancel)
{
    if (statusHandler)
        statusHandler(QStringLiteral("Trying direct download from ") + endpoint + QStringLiteral("..."));
    const QList<RepoTreeEntry> listing = fetchRepoTreeEntries(modelId, endpoint, true, cancel);
    QList<RepoTreeEntry> selected;
    for (const RepoTreeEntry &entry : listing) {
        if (entry.type != QStringLiteral("file"))
            continue;
        if (std::any_of(matching.begin(), matching.end(),
                        [&](const QString &pattern) { return matchesPattern(entry.path, pattern); }))
            selected << entry;
    }
    if (selected.isEmpty())
        throw DownloadError::failedToDownload(modelId + QStringLiteral(": No matching files found"));
    sortForDownload(selected);

    qint64 total = 0;
    for (const RepoTreeEntry &entry : selected)
        total += entry.size.value_or(0);
    std::atomic<qint64> completed{0};
    const std::optional<QString> token = huggingFaceToken();
    // The state file carries the bytes too, written at most twice a second: a
    // rewrite per curl report would cost more than the download's own bookkeeping.
    QElapsedTimer sinceRecorded;
    auto report = [&](qint64 bytes) {
        if (progressHandler && total > 0)
            progressHandler(DownloadProgress(std::min(1.0, double(bytes) / double(total)), std::min(bytes, total), total));
        if (total > 0 && (!sinceRecorded.isValid() || sinceRecorded.elapsed() >= 500)) {
            attempt.recordBytes(std::min(bytes, total), total);
            sinceRecorded.start();
        }
    };

    for (const RepoTreeEntry &entry : selected) {
        cancel.throwIfCancelled();
        const QString destination = validatedRelativeLocalPath(to, entry.path);
        const QString parent = QFileInfo(destination).path();
        if (!QDir().mkpath(parent))
            throw DownloadFileSystemError(QStringLiteral("could not create folder ") + parent);

        if (entry.size && QFileInfo(destination).isFile() && QFileInfo(destination).size() == *entry.size) {
            completed += *entry.size;
            report(completed);
            continue;
        }

        const QString key = relativePath(to, destination);
        const QString partial = endpointScopedPartialURL(destination, endpoint);
        const DownloadStateEntry stateEntry{endpoint, entry.size.value_or(0), relativePath(to, partial)};
        attempt.startFile(key, partial, stateEntry);
        if (total > 0)
            attempt.recordBytes(completed, total);

        const QUrl address = resolveDirectDownloadURL(modelId, entry.path, endpoint);
        if (statusHandler)
            statusHandler(QStringLiteral("Downloading ") + entry.path + QStringLiteral(" from ") + endpoint
                          + QStringLiteral("..."));
        const qint64 listed = entry.size.value_or(0);
        const qint64 base = completed;
        downloadFileWithCurl(address, destination, partial, tokenFor(address) ? token : std::nullopt, listed,
                             [&, base, listed](qint64 bytes) { report(base + std::min(bytes, listed)); }, cancel);

        rememberSuccessfulEndpoint(endpoint);
        const QFileInfo committed(destination);
        if (entry.size && committed.exists() && committed.size() != *entry.size) {
            const qint64 found = committed.size();
            QFile::remove(destination);
            throw DownloadError::failedToDownload(entry.path + QStringLiteral(": downloaded size mismatch (expected %1, got %2)")
                                                                   .arg(*entry.size)
                                                                   .arg(found));
        }
        attempt.clearCommittedFile(key);
        completed += committed.exists() ? committed.size() : listed;
        report(completed);
    }
    if (progressHandler)
        progressHandler(DownloadProgress(1.0, total, total));
}

} // namespace brintovale
