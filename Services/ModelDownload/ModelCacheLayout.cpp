// Where a model repository lives on disk, when a folder holds a usable copy, and
// the guards every remote name passes before it becomes a local path.
#include "Services/ModelDownload/DownloadAttemptTracker.h"
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Logging/AppLog.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <sys/stat.h>

namespace brintovale {

namespace {

// Decides which folder a model belongs in and whether that folder can be used as it stands.
// Readiness combines a non-empty config, at least one weights file, the requested extra files, all
// shards named by the index and a state file with no open entries. The checks look at directory
// entries without following links, so a linked file does not count as present. The path helpers
// work on the text of a path only, and the download code uses them to keep remote names inside the
// chosen folder.
bool isWeightsFile(const QFileInfo &entry)
{
    return entry.suffix() == QStringLiteral("safetensors")
        && HuggingFaceDownloader::isNonEmptyRegularFile(entry.filePath());
}

// Every shard that the index names is present (an interrupted sharded download
// must not count as complete). An unreadable index counts as incomplete.
bool indexedShardsPresent(const QString &directory)
{
    const QString indexPath = QDir(directory).filePath(QStringLiteral("model.safetensors.index.json"));
    struct stat st;
    // No index means the weights are not declared as sharded, so there is nothing to compare.
    if (::lstat(QFile::encodeName(indexPath).constData(), &st) != 0)
        return true;
    QFile file(indexPath);
    if (!S_ISREG(st.st_mode) || !file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QJsonValue map = doc.object().value(QStringLiteral("weight_map"));
    // JSON that does not parse ends up here too, since an empty document has no weight_map.
    if (!map.isObject())
        return false;
    // The map has one entry per tensor, and many share a file. The set reduces 300 tensors in 2
    // shards to 2 file checks.
    QSet<QString> shards;
    for (const QJsonValue &v : map.toObject()) {
        if (!v.isString())
            return false;
        shards.insert(v.toString());
    }
    for (const QString &shard : shards) {
        try {
            if (!HuggingFaceDownloader::isNonEmptyRegularFile(
                    HuggingFaceDownloader::validatedRelativeLocalPath(directory, shard)))
                return false;
        } catch (const DownloadError &) {
            // A shard name that would leave the folder makes the copy incomplete instead of
            // passing the exception to the caller.
            return false;
        }
    }
    return true;
}

} // namespace

// Makes a path absolute against the current folder and tidies it as text, so "/m/./x/" becomes
// "/m/x". Links are not resolved, and an empty path stays empty instead of turning into the
// current folder.
QString HuggingFaceDownloader::standardized(const QString &path)
{
    if (path.isEmpty())
        return path;
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

QString HuggingFaceDownloader::resolveBaseCacheDir(const QString &cacheDirName)
{
    QString root;
    // The order is the precedence: the first variable that is not blank wins, and only then do the
    // configured folder and the system cache location count.
    for (const char *name : {"QWEN3_CACHE_DIR", "QWEN3_ASR_CACHE_DIR"}) {
        const QString value = LaunchEnvironment::effectiveValue(QString::fromLatin1(name));
        if (!value.trimmed().isEmpty()) {
            root = value;
            break;
        }
    }
    if (root.isEmpty()) {
        root = configuration().cachesFolder;
        if (root.isEmpty())
            root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    }
    return QDir(root).filePath(cacheDirName);
}

// Turns an id into one flat folder name: "org/My Model" becomes "org_My_Model". Working on UCS-4
// gives a character outside the basic plane one underscore, not two.
QString HuggingFaceDownloader::sanitizedCacheKey(const QString &repositoryId)
{
    static const QString allowed =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-");
    QString out;
    for (char32_t scalar : repositoryId.toUcs4()) {
        if (scalar < 128 && allowed.contains(QChar(char16_t(scalar))))
            out += QChar(char16_t(scalar));
        else
            out += QLatin1Char('_');
    }
    // Dots and underscores are trimmed at both ends, so the result cannot be a hidden name, "." or
    // "..". An id such as "../.." loses everything and becomes "model".
    qsizetype start = 0, end = out.size();
    auto trimmable = [](QChar c) { return c == QLatin1Char('.') || c == QLatin1Char('_'); };
    while (start < end && trimmable(out.at(start)))
        ++start;
    while (end > start && trimmable(out.at(end - 1)))
        --end;
    out = out.mid(start, end - start);
    return out.isEmpty() ? QStringLiteral("model") : out;
}

// Knows two layouts, a flat folder and "models/" plus the id. The flat one is chosen only when it
// has weights and the other has none; in all other cases the hub layout is created and returned.
QString HuggingFaceDownloader::getCacheDirectory(const QString &repositoryId, const QString &cacheDirName)
{
    const QString base = resolveBaseCacheDir(cacheDirName);
    const QString flat = QDir(base).filePath(sanitizedCacheKey(repositoryId));
    const QString hub = QDir(base).filePath(QStringLiteral("models/") + repositoryId);
    if (!weightsExist(flat) || weightsExist(hub)) {
        if (!QDir().mkpath(hub))
            throw DownloadFileSystemError(QStringLiteral("could not create folder ") + hub);
        return hub;
    }
    return flat;
}

bool HuggingFaceDownloader::isNonEmptyRegularFile(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

// Looks at the top level of the folder only, and one non-empty weights file is enough. Whether a
// sharded set is complete is checked separately.
bool HuggingFaceDownloader::weightsExist(const QString &directory)
{
    const QDir dir(directory);
    if (!dir.exists()) {
        // A missing folder is the normal case before a first download and stays silent. Only a
        // path that exists but is no folder is logged.
        if (QFileInfo::exists(directory))
            AppLog(QStringLiteral("Download")).debug(QStringLiteral("Could not list directory %1").arg(directory));
        return false;
    }
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries)
        if (isWeightsFile(entry))
            return true;
    return false;
}

bool HuggingFaceDownloader::hasLocallyUsableModelFiles(const QString &directory, const QStringList &additionalFiles)
{
    const QDir dir(directory);
    if (!isNonEmptyRegularFile(dir.filePath(QStringLiteral("config.json"))))
        return false;
    if (!weightsExist(directory))
        return false;
    for (const QString &name : additionalFiles) {
        // A pattern with a star names no single file, so its absence cannot be established here.
        if (name.contains(QLatin1Char('*')))
            continue;
        if (!isNonEmptyRegularFile(dir.filePath(name)))
            return false;
    }
    if (!indexedShardsPresent(directory))
        return false;
    // Open entries in the state file: a download stopped there mid-way.
    return DownloadState::load(directory).files.empty();
}

// Accepts a single plain file name and returns it unchanged: "model-1.safetensors" passes, while
// "a/b", ".hidden" and "a..b" throw.
QString HuggingFaceDownloader::validatedRemoteFileName(const QString &name)
{
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9._-]+$"));
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))
        || name.contains(QStringLiteral("..")) || !safe.match(name).hasMatch())
        throw DownloadError::invalidRemoteFileName(name);
    return name;
}

// Returns the joined path as built, not the tidied form that was compared. The check is textual
// and does not notice links inside the folder.
QString HuggingFaceDownloader::validatedLocalPath(const QString &directory, const QString &fileName)
{
    const QString candidate = directory.endsWith(QLatin1Char('/')) ? QString(directory + fileName)
                                                                   : QString(directory + QLatin1Char('/') + fileName);
    QString root = standardized(directory);
    // The closing slash keeps a sibling out: "/m/xy/f" starts with "/m/x" but not with "/m/x/".
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    if (!standardized(candidate).startsWith(root))
        throw DownloadError::invalidRemoteFileName(fileName);
    return candidate;
}

// Unlike validatedRemoteFileName it allows sub-folders. Two dots are refused anywhere in the text,
// so even "a..b" throws.
QString HuggingFaceDownloader::validatedRelativeLocalPath(const QString &directory, const QString &relativePath)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')) || relativePath.contains(QStringLiteral("..")))
        throw DownloadError::invalidRemoteFileName(relativePath);
    try {
        return validatedLocalPath(directory, relativePath);
    } catch (const DownloadError &) {
        throw DownloadError::invalidRemoteFileName(relativePath);
    }
}

QString HuggingFaceDownloader::relativePath(const QString &base, const QString &item)
{
    const QString b = standardized(base);
    const QString i = standardized(item);
    // With the base "/s" and the item "/s/a/b.json" this gives "a/b.json"; the extra 1 skips the
    // slash. An item outside the base falls back to its bare file name.
    if (i.startsWith(b + QLatin1Char('/')))
        return i.mid(b.size() + 1);
    return QFileInfo(i).fileName();
}

} // namespace brintovale
