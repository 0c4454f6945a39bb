#pragma once
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include <QHash>
#include <QString>
#include <map>
#include <optional>

namespace brintovale {

// One started, uncommitted file of the download state file.
struct DownloadStateEntry {
    QString endpoint;
    qint64 expectedSize = 0;
    QString partialRelativePath;
    bool operator==(const DownloadStateEntry &) const = default;
};

// ".brintovale-download-state.json" in a download's root folder.
struct DownloadState {
    qint64 version = 1;
    std::map<QString, DownloadStateEntry> files;
    // The whole download's bytes so far and in all (the listing's sizes), for a
    // progress bar that survives a restart; absent in files written before.
    std::optional<qint64> completedBytes;
    std::optional<qint64> totalBytes;

    static QString fileName() { return QStringLiteral(".brintovale-download-state.json"); }
    // Missing, unreadable or malformed files all read as version 1 without files.
    static DownloadState load(const QString &directory);
    // Writes compact JSON atomically, or deletes the file when files is empty.
    // Errors are swallowed.
    static void save(const DownloadState &state, const QString &directory);
};

// What one attempt is about to create and which state entries it writes, so a
// failed attempt can be undone. Never throws.
class HuggingFaceDownloader::DownloadAttemptTracker {
public:
    explicit DownloadAttemptTracker(const QString &directory);

    const QString &directory() const { return m_directory; }
    const DownloadState &initialState() const { return m_initialState; }

    void trackNewPath(const QString &path, const std::optional<QString> &stateKey = {},
                      const std::optional<DownloadStateEntry> &stateEntry = {});
    void trackStateEntry(const DownloadStateEntry &entry, const QString &key);
    void forgetStateEntry(const QString &key);

    // Removes what the attempt created and puts its state entries back.
    void cleanup();

    // The direct pass's bookkeeping around one file.
    void startFile(const QString &key, const QString &partialPath, const DownloadStateEntry &entry);
    void clearCommittedFile(const QString &key);
    // Records the bytes done and in all while files are open (the file is deleted
    // once none is).
    void recordBytes(qint64 completed, qint64 total);

private:
    struct TrackedPath {
        QString path;
        bool initiallyAbsent = true;
        bool forceRemoval = false;
        std::optional<QString> stateKey;
        std::optional<DownloadStateEntry> stateEntry;
    };
    struct TrackedStateEntry {
        DownloadStateEntry entry;
        bool restoreInitial = true;
        std::optional<DownloadStateEntry> initial;
    };
    bool isInside(const QString &path) const;

    QString m_directory;
    DownloadState m_initialState;
    std::map<QString, TrackedPath> m_paths;
    std::map<QString, TrackedStateEntry> m_stateEntries;
};

using DownloadAttemptTracker = HuggingFaceDownloader::DownloadAttemptTracker;

} // namespace brintovale
