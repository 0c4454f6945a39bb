#pragma once
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionRecord.h"
#include "Platform/Logging/AppLog.h"

#include <QSet>
#include <functional>
#include <vector>

namespace brintovale {

// Every history record: one list in memory, one JSON file per record on disk.
// A record that cannot be written to the records folder goes to a fallback
// folder in the temporary directory instead. Main thread only.
class TranscriptionHistory {
public:
    struct Folders {
        QString applicationSupport;
        QString temporary;
    };
    static Folders defaultFolders();

    explicit TranscriptionHistory(Folders folders = defaultFolders());
    static TranscriptionHistory &shared();

    std::vector<TranscriptionRecord> records;

    const QString &recordsDirectoryURL() const { return m_recordsDirectory; }
    const QString &archiveRootURL() const { return m_archiveRoot; }
    const QString &fallbackDirectoryURL() const { return m_fallbackDirectory; }

    std::optional<TranscriptionRecord> record(const QUuid &id) const;
    // `persisted` (when given) tells whether the new record reached disk.
    TranscriptionRecord createRecord(const ArchivedAudio &audio, const QString &modelName, bool *persisted = nullptr);
    // Changes the loaded record in place and writes it; false when absent or unwritten.
    bool updateRecord(const QUuid &id, const std::function<void(TranscriptionRecord &)> &change);
    bool incrementRetryCount(const QUuid &id);
    // True when written to the records folder or the fallback folder.
    bool persist(const TranscriptionRecord &record);
    TranscriptionRecord *loadedRecord(const QUuid &id);

    QSet<QUuid> activeRecordIDs() const;
    QSet<QUuid> allRecordIDs() const;
    QString relativeArchivePath(const QString &url) const;

private:
    void ensureDirectoryExists();
    void load();
    void removeStaleFallback(const QUuid &id);

    QString m_recordsDirectory;
    QString m_archiveRoot;
    QString m_fallbackDirectory;
    AppLog m_log{QStringLiteral("TranscriptionHistory")};
};

} // namespace brintovale
