#pragma once
#include <functional>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>
#include <stdexcept>

namespace brintovale {

// The outcome of any audio clean-up; results add field by field.
struct AudioStorageCleanupResult {
    qint64 deletedFileCount = 0;
    quint64 reclaimedBytes = 0;
    qint64 failedItemCount = 0;

    AudioStorageCleanupResult &operator+=(const AudioStorageCleanupResult &o)
    {
        deletedFileCount += o.deletedFileCount;
        reclaimedBytes += o.reclaimedBytes;
        failedItemCount += o.failedItemCount;
        return *this;
    }
    friend AudioStorageCleanupResult operator+(AudioStorageCleanupResult a, const AudioStorageCleanupResult &b)
    {
        return a += b;
    }
    friend bool operator==(const AudioStorageCleanupResult &, const AudioStorageCleanupResult &) = default;
};

// Byte counts of the four storage areas.
struct AudioStorageUsage {
    quint64 recordingHistoryBytes = 0;
    quint64 recordingHistoryContentBytes = 0;
    bool recordingHistoryHasEntries = false;
    quint64 importCacheBytes = 0;
    quint64 agentJobAudioBytes = 0;
    quint64 importedHistoryBytes = 0;
    friend bool operator==(const AudioStorageUsage &, const AudioStorageUsage &) = default;
};

enum class RecordingHistoryCleanupKind { audio, rawTranscript, processedTranscript, all };

struct AudioImportDestination {
    QString url;
    bool shouldCopy = true;
    friend bool operator==(const AudioImportDestination &, const AudioImportDestination &) = default;
};

struct CompletedFileTranscriptionArchive {
    QString audioURL;
    QString folderURL;
    friend bool operator==(const CompletedFileTranscriptionArchive &, const CompletedFileTranscriptionArchive &) = default;
};

// Stateless file-system work over the places that keep audio: "AudioHistory",
// ".AudioCache", "AgentJobs/Audio" and "ImportedAudio" in the application folder.
// Deleting operations never remove anything when the checked listing of their
// area fails. Any thread; callers run scans and clean-ups off the main thread.
class AudioStorageService {
public:
    // A listing or inspection that could not be completed.
    class Error : public std::runtime_error {
    public:
        // The codes callers tell apart: no such file, unknown, corrupt, unsupported (not a folder).
        enum class Code { noSuchFile, unknown, corruptFile, notAFolder };
        Error(Code code, const QString &what) : std::runtime_error(what.toStdString()), code(code) {}
        QString localizedDescription() const { return QString::fromStdString(what()); }
        Code code;
    };

    struct Entry {
        QString path;
        bool isRegularFile = false;
        bool isDirectory = false;
        bool isSymbolicLink = false;
    };

    static const QStringList &audioFileExtensions();
    static const QStringList &shellFileNames();
    static bool hasAudioExtension(const QString &path);
    // The same test on an extension alone (any case).
    static bool isAudioFileExtension(const QString &suffix) { return audioFileExtensions().contains(suffix.toLower()); }

    static AudioStorageUsage scan(const QString &applicationSupportURL);
    static quint64 audioFilesSize(const QString &url);
    static quint64 directorySize(const QString &url);
    static quint64 regularFileSize(const QString &url);
    // True for a real folder, false when nothing is there; anything else (a file,
    // a link to a folder) throws.
    static bool directoryExists(const QString &url);
    // Every entry below the folder, a folder before its contents, or an error.
    static std::vector<Entry> checkedEntries(const QString &root);
    static std::vector<Entry> checkedRegularFiles(const QString &root);
    static bool isRecoveryBuffer(const QString &folder);
    // The folders directly in `folder` (links left out) modified at or after `since`,
    // read entry by entry with nothing made for those passed over: a day's folder of
    // recordings is read after every dictation.
    static QStringList foldersChangedSince(const QString &folder, const QDateTime &since);
    // Calls `visit` with the name of each entry in `folder` but "." and "..", in the
    // folder's own order, until it answers false; nothing when it cannot be read.
    static void forEachName(const QString &folder, const std::function<bool(const char *name)> &visit);

    static AudioStorageCleanupResult removeRecordingHistoryContent(RecordingHistoryCleanupKind kind, const QString &root);
    static AudioStorageCleanupResult removeAudioFiles(const QString &dir);
    static AudioStorageCleanupResult clearDirectoryContents(const QString &dir);
    static AudioStorageCleanupResult removeEmptyDirectories(const QString &root);
    static AudioStorageCleanupResult removeFiles(const QString &name, const QString &dir);
    static AudioStorageCleanupResult pruneRecordingHistoryShells(const QString &root);

    static std::optional<CompletedFileTranscriptionArchive>
    archiveCompletedFileTranscription(const QString &sourceURL, const std::optional<QString> &transcriptURL,
                                      const QString &recordingHistoryURL, const QDateTime &now, const QUuid &id,
                                      bool preserveAudio);
    static AudioImportDestination importDestination(const QString &source, const QString &directory);
    static std::optional<QString> managedDirectChildFileURL(const QString &path, const QString &directory);
    static bool filesAreIdentical(const QString &a, const QString &b);

private:
    static qint64 regularFileCount(const QString &item);
};

} // namespace brintovale
