#pragma once
#include "Platform/Logging/AppLog.h"
#include "Services/DJIMic/RecordingCandidate.h"
#include <QHash>
#include <QList>
#include <optional>

namespace brintovale {

enum class TranscriptionManifestStatus { queued, completed, failed, cancelled, ignored };
QString rawValue(TranscriptionManifestStatus status);
std::optional<TranscriptionManifestStatus> transcriptionManifestStatus(const QString &raw);

// One recording version and what happened to it.
struct TranscriptionManifestEntry {
    QString key;
    SourceIdentity sourceIdentity;
    QString relativePath;
    qint64 fileSize = 0;
    double modificationTimestamp = 0; // seconds since 1970, with the fraction
    TranscriptionManifestStatus status = TranscriptionManifestStatus::queued;
    std::optional<QString> outputPath;
    std::optional<QString> error;
    QDateTime updatedAt; // stored as seconds since 2001-01-01

    bool operator==(const TranscriptionManifestEntry &) const = default;
};

// What became of every device recording version ever queued: one JSON file per user,
// read once, rewritten whole (atomically) after every change. Main thread only.
class TranscriptionManifestStore {
public:
    static inline const QString fileName = QStringLiteral(".DeviceTranscriptionManifest.json");
    static inline const QString visibleFileName = QStringLiteral("DeviceTranscriptionManifest.json");

    // Empty path: the default file in the application folder.
    explicit TranscriptionManifestStore(const QString &filePath = {});
    static TranscriptionManifestStore &shared();
    static QString defaultFilePath();

    static QString manifestKey(const RecordingCandidate &candidate);

    QList<RecordingCandidate> candidatesWithManifestStatus(const QList<RecordingCandidate> &candidates) const;
    QList<RecordingCandidate> untranscribedCandidates(const QList<RecordingCandidate> &candidates) const;
    void update(const QList<RecordingCandidate> &candidates, TranscriptionManifestStatus status,
                const std::optional<QString> &outputPath = std::nullopt,
                const std::optional<QString> &error = std::nullopt);

    const QString &filePath() const { return m_filePath; }
    std::optional<TranscriptionManifestEntry> entry(const QString &key) const;
    int entryCount() const { return int(m_entries.size()); }

    // Set when the file on disk could not be read: it was moved aside (to this path, or
    // none when even that failed) so its record survives, and the projection cannot tell
    // new recordings from handled ones until the user confirms.
    bool needsConfirmationAfterUnreadableFile() const { return m_unreadable; }
    const std::optional<QString> &setAsidePath() const { return m_setAsidePath; }
    void confirmAfterUnreadableFile() { m_unreadable = false; }

    static QByteArray encode(const QList<TranscriptionManifestEntry> &entries);
    // Throws std::runtime_error with the reason when any entry is unreadable.
    static QList<TranscriptionManifestEntry> decode(const QByteArray &bytes);

private:
    void migrateVisibleFile();
    void load();
    void save();

    QString m_filePath;
    QHash<QString, TranscriptionManifestEntry> m_entries;
    bool m_unreadable = false;
    std::optional<QString> m_setAsidePath;
    AppLog m_log{QStringLiteral("DeviceMonitor")};
};

} // namespace brintovale
