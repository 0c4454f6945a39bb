#include "Services/FileJobs/AudioCopier.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Media/MediaProbe.h"
#include "Services/FileJobs/FileWorkers.h"
#include "Services/History/AudioStorageService.h"
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <stdexcept>

namespace brintovale {

namespace {

const AppLog &log()
{
    static const AppLog instance(QStringLiteral("AudioCopier"));
    return instance;
}

// A local path for a path or a "file:" URL text; empty for anything else.
QString localPath(const QString &item)
{
    if (item.startsWith(QLatin1Char('/')))
        return item;
    const QUrl url(item);
    if (url.isLocalFile())
        return url.toLocalFile();
    return {};
}

QString itemName(const QString &item)
{
    const QString path = localPath(item);
    if (!path.isEmpty())
        return QFileInfo(path).fileName();
    const QUrl url(item);
    const QString name = url.fileName();
    return name.isEmpty() ? item : name;
}

} // namespace

bool AudioCopier::isImportCandidate(const QString &item)
{
    const QString path = localPath(item);
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

bool AudioCopier::containsAudioTrack(const QString &path)
{
    // On a thread of its own with a deadline: a read of a hung mount never returns, and
    // the import goes on without that file.
    const auto verdict = FileWorkers::shared().check(path, kAudioCheckDeadline, [path] {
        try {
            return MediaProbe::hasAudioTrack(path);
        } catch (const std::exception &e) {
            log().warning(QStringLiteral("Unable to inspect dropped file ") + path + QStringLiteral(": ")
                          + QString::fromUtf8(e.what()));
            return false;
        }
    });
    if (!verdict)
        log().warning(QStringLiteral("Dropped file did not answer in time: ") + path);
    return verdict.value_or(false);
}

void AudioCopier::migrateCacheContents(const QString &from, const QString &to, bool removeSource)
{
    if (!QDir().mkpath(to))
        throw std::runtime_error("cannot create " + to.toStdString());
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    const QString prefix = from + QLatin1Char('/');
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(prefix.size());
        const QString target = QDir(to).filePath(relative);
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            if (!QDir().mkpath(target))
                throw std::runtime_error("cannot create " + target.toStdString());
        } else if (!QFileInfo::exists(target)) {
            QDir().mkpath(QFileInfo(target).absolutePath());
            if (!QFile::copy(path, target))
                throw std::runtime_error("cannot copy " + path.toStdString());
        }
    }
    if (removeSource && !QDir(from).removeRecursively())
        throw std::runtime_error("cannot remove " + from.toStdString());
}

QString AudioCopier::getCacheDirectory()
{
    const QString support = AppPaths::applicationSupportURL();
    const QString hidden = QDir(support).filePath(QStringLiteral(".AudioCache"));
    const QString visible = QDir(support).filePath(QStringLiteral("AudioCache"));
    const QString former = QDir(QFileInfo(support).absolutePath()).filePath(QStringLiteral("Velmora/AudioCache"));
    if (QFileInfo(visible).isDir()) {
        try {
            migrateCacheContents(visible, hidden, true);
        } catch (const std::exception &e) {
            log().warning(QStringLiteral("Failed to migrate visible audio cache to hidden cache: ")
                          + QString::fromUtf8(e.what()));
        }
    }
    if (QFileInfo(former).isDir() && !QFileInfo::exists(hidden)) {
        try {
            migrateCacheContents(former, hidden, false);
        } catch (const std::exception &e) {
            log().warning(QStringLiteral("Falling back to legacy audio cache at ") + former + QStringLiteral(": ")
                          + QString::fromUtf8(e.what()));
            return former;
        }
    }
    if (!QDir().mkpath(hidden))
        throw std::runtime_error("cannot create " + hidden.toStdString());
    return hidden;
}

ImportedAudioCopying::ImportResult AudioCopier::importAudioContainingFiles(
    const QStringList &from, const std::optional<QString> &cacheDirectoryOverride,
    const std::function<void(double)> &progress, const CancellationToken &token)
{
    token.throwIfCancelled();
    QStringList items;
    for (const QString &item : from)
        if (!items.contains(item))
            items.append(item);
    std::stable_sort(items.begin(), items.end(),
                     [](const QString &a, const QString &b) { return itemName(a) < itemName(b); });
    ImportResult result;
    const qsizetype count = items.size();
    if (count == 0)
        return result;
    const QString base = cacheDirectoryOverride ? *cacheDirectoryOverride : getCacheDirectory();
    const QString working = QDir(base).filePath(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))
                                                + QStringLiteral("/imported/original"));
    if (!QFileInfo::exists(working) && !QDir().mkpath(working))
        throw std::runtime_error("cannot create " + working.toStdString());
    for (qsizetype i = 0; i < count; ++i) {
        token.throwIfCancelled();
        const QString &item = items.at(i);
        const QString path = localPath(item);
        if (!isImportCandidate(item)) {
            log().warning(QStringLiteral("Skipping non-file import item: ") + (path.isEmpty() ? item : path));
            result.skippedItems.append(itemName(item));
        } else if (!containsAudioTrack(path)) {
            log().warning(QStringLiteral("Skipping unsupported file without audio track: ") + path);
            result.skippedItems.append(itemName(item));
        } else {
            const AudioImportDestination destination = AudioStorageService::importDestination(path, working);
            if (destination.shouldCopy) {
                log().debug(QStringLiteral("Importing media file ") + QFileInfo(path).fileName());
                if (!QFile::copy(path, destination.url))
                    throw std::runtime_error("cannot copy " + path.toStdString() + " to " + destination.url.toStdString());
            } else {
                log().info(QStringLiteral("Reusing byte-identical imported media file ")
                           + QFileInfo(destination.url).fileName());
            }
            if (!result.importedFiles.contains(destination.url))
                result.importedFiles.append(destination.url);
        }
        if (progress)
            progress(double(i + 1) / double(count));
    }
    log().info(QStringLiteral("Successfully imported %1 audio-containing file(s)").arg(result.importedFiles.size()));
    return result;
}

} // namespace brintovale
