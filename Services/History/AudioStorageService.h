#pragma once
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// The outcome of one audio clean-up.
struct AudioStorageCleanupResult {
    int deletedFileCount = 0;
    quint64 reclaimedBytes = 0;
    int failedItemCount = 0;

    AudioStorageCleanupResult operator+(const AudioStorageCleanupResult &o) const
    {
        return {deletedFileCount + o.deletedFileCount, reclaimedBytes + o.reclaimedBytes,
                failedItemCount + o.failedItemCount};
    }
    bool operator==(const AudioStorageCleanupResult &) const = default;
};

struct AudioImportDestination {
    QString url;
    bool shouldCopy = true;
    bool operator==(const AudioImportDestination &) const = default;
};

struct CompletedFileTranscriptionArchive {
    QString audioURL;
    QString folderURL;
    bool operator==(const CompletedFileTranscriptionArchive &) const = default;
};

// Stateless placement rules of the audio storage areas: where an imported file goes, which
// spool files may be deleted, and how a finished file transcription is filed away. Paths
// are absolute local paths; any thread.
class AudioStorageService {
public:
    static bool isAudioFileExtension(const QString &suffix);
    // Size of a regular file (links are not followed); 0 otherwise.
    static quint64 regularFileSize(const QString &path);
    // Byte comparison in 1 MiB reads.
    static bool filesAreIdentical(const QString &a, const QString &b);
    // A byte-identical file already in the folder (shouldCopy false), else a free name:
    // the source's name, then "<stem>-2.<ext>", "-3" … Nothing is created.
    static AudioImportDestination importDestination(const QString &source, const QString &directory);
    // The path resolved with links when it names a regular file (or nothing) directly
    // inside the folder; none otherwise.
    static std::optional<QString> managedDirectChildFileURL(const QString &path, const QString &directory);
    // Moves a finished working copy into root/<day>/<HH-mm-ss>_<UUID>_file/recording.<ext>
    // with the transcript text and a marker beside it; none when the source is not an
    // audio file or cannot be placed.
    static std::optional<CompletedFileTranscriptionArchive>
    archiveCompletedFileTranscription(const QString &sourceURL, const std::optional<QString> &transcriptURL,
                                      const QString &recordingHistoryURL, const QDateTime &now, const QUuid &id,
                                      bool preserveAudio);
};

} // namespace brintovale
