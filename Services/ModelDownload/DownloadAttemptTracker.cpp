/*
 * Keeps a small JSON record of started files in the download folder and undoes the traces of a
 * failed attempt. The tracker loads that record once at construction as its picture of the time
 * before the attempt; later steps reload it, change it and save it, so the disk holds the current
 * state while the maps hold what this attempt did. startFile has to run before the partial file is
 * created, because a path that exists already is not tracked. Afterwards clearCommittedFile drops
 * a finished entry, or cleanup compares the maps with the disk and reverts what still matches.
 */
#include "Services/ModelDownload/DownloadAttemptTracker.h"
#include "Platform/Core/JsonInteger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <set>
#include <sys/stat.h>

namespace brintovale {

namespace {

// lstat does not follow links, so a symlink whose target is gone still counts as an existing item.
bool itemExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

void removeItem(const QString &path)
{
    const QFileInfo info(path);
    // A link to a folder must take the other branch: removing recursively through it would empty
    // the folder it points to, while QFile::remove deletes the link itself.
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// Strict on purpose: one missing or wrongly typed field yields nullopt, which makes load give up
// the whole file.
std::optional<DownloadStateEntry> decodeAttemptEntry(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue endpoint = o.value(QStringLiteral("endpoint"));
    const QJsonValue size = o.value(QStringLiteral("expectedSize"));
    const QJsonValue partial = o.value(QStringLiteral("partialRelativePath"));
    const auto n = jsonInteger(size);
    if (!endpoint.isString() || !partial.isString() || !n)
        return std::nullopt;
    return DownloadStateEntry{endpoint.toString(), *n, partial.toString()};
}

} // namespace

DownloadState DownloadState::load(const QString &directory)
{
    QFile file(QDir(directory).filePath(fileName()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return {};
    const QJsonObject root = doc.object();
    const QJsonValue version = root.value(QStringLiteral("version"));
    const QJsonValue files = root.value(QStringLiteral("files"));
    const auto versionNumber = jsonInteger(version);
    if (!versionNumber || !files.isObject())
        return {};
    DownloadState state;
    state.version = *versionNumber;
    for (auto [name, field] : {std::pair{QStringLiteral("completedBytes"), &DownloadState::completedBytes},
                               std::pair{QStringLiteral("totalBytes"), &DownloadState::totalBytes}}) {
        // The byte counts are optional, so a bad value leaves the field empty; a bad version or
        // files value discards the state.
        if (const auto n = jsonInteger(root.value(name), 0))
            state.*field = *n;
    }
    const QJsonObject entries = files.toObject();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const auto entry = decodeAttemptEntry(it.value());
        if (!entry)
            return {};
        state.files[it.key()] = *entry;
    }
    return state;
}

void DownloadState::save(const DownloadState &state, const QString &directory)
{
    const QString path = QDir(directory).filePath(fileName());
    // Without entries the byte counts are dropped too, since they live in the same file.
    if (state.files.empty()) {
        QFile::remove(path);
        return;
    }
    QJsonObject files;
    for (const auto &[key, entry] : state.files) {
        // Numbers are passed as double, which is exact for whole numbers up to 2^53.
        files.insert(key, QJsonObject{{QStringLiteral("endpoint"), entry.endpoint},
                                      {QStringLiteral("expectedSize"), double(entry.expectedSize)},
                                      {QStringLiteral("partialRelativePath"), entry.partialRelativePath}});
    }
    QJsonObject root{{QStringLiteral("version"), double(state.version)}, {QStringLiteral("files"), files}};
    if (state.completedBytes)
        root.insert(QStringLiteral("completedBytes"), double(*state.completedBytes));
    if (state.totalBytes)
        root.insert(QStringLiteral("totalBytes"), double(*state.totalBytes));
    // QSaveFile writes to a temporary file that commit moves over the target, so a failure before
    // that leaves the previous state readable.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    file.commit();
}

// m_directory is declared before m_initialState and therefore initialised first; the load relies
// on that order.
DownloadAttemptTracker::DownloadAttemptTracker(const QString &directory)
    : m_directory(HuggingFaceDownloader::standardized(directory)), m_initialState(DownloadState::load(m_directory))
{
}

bool DownloadAttemptTracker::isInside(const QString &path) const
{
    // The closing slash stops sibling folders from matching: with root "/a/models/",
    // "/a/models-old/x" is outside, and so is "/a/models" itself.
    QString root = m_directory;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return HuggingFaceDownloader::standardized(path).startsWith(root);
}

void DownloadAttemptTracker::trackNewPath(const QString &path, const std::optional<QString> &stateKey,
                                          const std::optional<DownloadStateEntry> &stateEntry)
{
    // Whatever exists already is not this attempt's to delete. A repeated call after the file was
    // created also ends here and keeps the first record.
    if (!isInside(path) || itemExists(path))
        return;
    m_paths[path] = TrackedPath{path, true, false, stateKey, stateEntry};
}

void DownloadAttemptTracker::trackStateEntry(const DownloadStateEntry &entry, const QString &key)
{
    // Taken from the construction snapshot, not from the disk, so a second start of the same key
    // still remembers the entry from before the attempt.
    std::optional<DownloadStateEntry> initial;
    if (auto it = m_initialState.files.find(key); it != m_initialState.files.end())
        initial = it->second;
    m_stateEntries[key] = TrackedStateEntry{entry, true, initial};
}

void DownloadAttemptTracker::forgetStateEntry(const QString &key)
{
    m_stateEntries.erase(key);
}

void DownloadAttemptTracker::startFile(const QString &key, const QString &partialPath, const DownloadStateEntry &entry)
{
    DownloadState state = DownloadState::load(m_directory);
    trackStateEntry(entry, key);
    trackNewPath(partialPath, key, entry);
    state.files[key] = entry;
    DownloadState::save(state, m_directory);
}

// The path record stays in m_paths, so a later cleanup still removes a leftover at the partial
// path.
void DownloadAttemptTracker::clearCommittedFile(const QString &key)
{
    DownloadState state = DownloadState::load(m_directory);
    state.files.erase(key);
    DownloadState::save(state, m_directory);
    forgetStateEntry(key);
}

void DownloadAttemptTracker::recordBytes(qint64 completed, qint64 total)
{
    DownloadState state = DownloadState::load(m_directory);
    if (state.files.empty())
        return;
    state.completedBytes = completed;
    state.totalBytes = total;
    DownloadState::save(state, m_directory);
}

// Paths go first and state entries second, because the second pass needs to know which partial
// files have just been deleted.
void DownloadAttemptTracker::cleanup()
{
    DownloadState state = DownloadState::load(m_directory);
    std::set<QString> removed;
    for (const auto &[path, record] : m_paths) {
        if (record.stateKey && record.stateEntry) {
            // Example: this attempt noted size 100 for a partial, and the disk now says 120 for
            // the same partial, so the file is kept. If the disk entry names another partial, this
            // one is removed.
            auto it = state.files.find(*record.stateKey);
            // Rewritten since (another run took the same partial over): leave it.
            if (it != state.files.end() && !(it->second == *record.stateEntry)
                && it->second.partialRelativePath == record.stateEntry->partialRelativePath)
                continue;
        }
        if (!record.initiallyAbsent && !record.forceRemoval)
            continue;
        if (!isInside(record.path) || !itemExists(record.path))
            continue;
        removeItem(record.path);
        // Removal can fail, so a path is listed as removed only once it is really gone.
        if (!itemExists(record.path))
            removed.insert(HuggingFaceDownloader::standardized(record.path));
    }
    for (const auto &[key, record] : m_stateEntries) {
        auto it = state.files.find(key);
        // An entry that no longer equals what this attempt wrote belongs to someone else and is
        // left as it is.
        if (it == state.files.end() || !(it->second == record.entry))
            continue;
        if (record.restoreInitial && record.initial) {
            // The earlier entry returns only if its partial file is still there to resume.
            // Example: the old entry names A.partial and this attempt wrote B.partial; B is
            // deleted, A still exists, so the old entry is put back. Otherwise the key is erased
            // below.
            const QString p = QDir(m_directory).filePath(record.initial->partialRelativePath);
            if (isInside(p) && !removed.count(HuggingFaceDownloader::standardized(p)) && itemExists(p)) {
                it->second = *record.initial;
                continue;
            }
        }
        state.files.erase(it);
    }
    DownloadState::save(state, m_directory);
}

} // namespace brintovale
