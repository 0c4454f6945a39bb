#pragma once
#include "Models/DictationMode.h"
#include "Platform/Logging/AppLog.h"
#include "Services/History/AudioStorageService.h"
#include <QSet>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <optional>
#include <vector>

namespace brintovale {

// A recording filed in the archive.
struct ArchivedAudio {
    QUuid id;
    QString url;
    QString folderURL;
    DictationMode mode = DictationMode::dictate;
    QDateTime timestamp;
    double durationSeconds = 0;
    bool shouldWriteRecordIDSidecar = true;
};

// The on-disk layout of the recording history: AudioHistory/yyyy-MM-dd/HH-mm-ss_UUID_word/,
// the sidecars beside each recording, and the rules that recover a recording's
// identity and mode from that tree. Paths are absolute local file paths.
class AudioArchive {
public:
    struct ArchivePath {
        QString url;
        QUuid id;
        QString folderURL;
    };

    // Where the archive reads what it depends on; the defaults read the live
    // application folder and the audio preferences.
    struct Environment {
        std::function<QString()> applicationSupport;
        std::function<bool()> isAudioPreservationEnabled;
        std::function<QDateTime()> now;
        // Seeds the file-manager view settings of the root, the date folder and
        // the new folder (the history organiser installs it).
        std::function<void(const QStringList &folders)> prepareViews;
    };

    static inline const QString rootFolderName = QStringLiteral("AudioHistory");
    static inline const QString legacyRootFolderName = QStringLiteral("AudioArchive");
    static inline const QString recoveryMarkerFileName = QStringLiteral(".recovery-buffer");
    static inline const QString recoveryMarkerContent = QStringLiteral("v1");
    static inline const QString recordIDFileName = QStringLiteral("record_id.txt");
    static inline const QString transcriptFileName = QStringLiteral("transcript.txt");
    static inline const QString rawTranscriptFileName = QStringLiteral("raw_transcript.txt");
    static inline const QString recordingModeFileName = QStringLiteral(".recording-mode");
    static inline const QString completedFileTranscriptionFileName = QStringLiteral("completed_file_transcription.txt");

    static Environment defaultEnvironment();
    // Runs the legacy-folder migration and creates the root.
    explicit AudioArchive(Environment environment = defaultEnvironment());
    static AudioArchive &shared();

    QString rootURL() const;

    ArchivePath createArchivePath(DictationMode mode, const QString &preferredExtension);
    std::optional<ArchivedAudio> archive(const QString &source, DictationMode mode);
    bool isHealthy();

    static std::optional<QUuid> extractUUID(const QString &url);
    static std::optional<QUuid> readRecordID(const QString &folder);
    static DictationMode extractMode(const QString &url);
    static bool isDiscoverableRecordingFile(const QString &file, const QString &archiveRoot);
    static bool saveTranscript(const QString &text, const QString &folder);
    static bool saveRawTranscript(const QString &text, const QString &folder);

    static bool isRecordingFolder(const QString &folder);
    static std::optional<QString> existingRecordingFileURL(const QString &folder);
    static QString recordingFileURL(const QString &folder, const QString &preferredExtension);
    static double audioDuration(const QString &url);
    // Rewrites the RIFF and data sizes of a WAV whose header claims zero length
    // (a recorder stopped before it could finish the header).
    static void repairZeroLengthWAVHeaderIfNeeded(const QString &url);

    // What the last retention pass leaves the next one, so that a pass after a
    // dictation reads only what may have changed since instead of the whole
    // archive: the folders whose audio a later pass may still remove or must rank
    // (recovery buffers, the newest five, those held by a checkpoint) and when it
    // looked. Not complete: the next pass reads the whole archive.
    struct RetentionScan {
        bool complete = false;
        QDateTime lookedAt;
        QDateTime wholeAt;
        QStringList watched;
        // Folders changed after this are looked at again; invalid when the next pass is whole.
        QDateTime changedSince() const;
    };

    // Retention pass: deletes recording files only (never their folders or texts),
    // and nothing at all when any part of the tree cannot be read. With a complete
    // `scan` only its watched folders and those changed since it looked are read
    // (it never deletes what a whole pass would keep); either way `scan` is brought
    // up to date.
    static AudioStorageCleanupResult purgeExpired(const QString &archiveRoot, int retentionDays,
                                                  const QSet<QUuid> &activeIDs, const QSet<QUuid> &terminalIDs,
                                                  const QDateTime &now, RetentionScan *scan = nullptr);
    // Age-and-size purge of whole recording folders; answers what it removed.
    static QStringList purgeExpired(int retentionDays, quint64 maxSizeBytes, const QSet<QUuid> &activeIDs,
                                    const QString &archiveRoot);
    // Recordings no history record knows (a crash between archiving and the record
    // write). Removes empty shells and wraps legacy bare files on the way.
    static std::vector<ArchivedAudio> findOrphans(const QSet<QUuid> &knownIDs, const QString &archiveRoot);
    // A fixed identifier for a folder that carries none (two FNV-1a hashes of its path).
    static QUuid stableIdentity(const QString &folder);

    static QString modeWord(DictationMode mode);
    static const QStringList &recordingSidecars();
    static const QStringList &audioFileExtensions();

private:
    struct NewFolder {
        QUuid id;
        QDateTime instant;
        QString folder;
    };
    NewFolder makeRecordingFolder(DictationMode mode);
    static std::optional<QString> wrapLegacyBareAudioFile(const QString &file, const QUuid &id);

    Environment m_env;
    AppLog m_log{QStringLiteral("AudioArchive")};
};

} // namespace brintovale
