#pragma once
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionRecord.h"
#include "Platform/Logging/AppLog.h"
#include "Services/History/AudioStorageService.h"

#include <QCoro/QCoroTask>
#include <QHash>

#include <QSet>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

class QObject;

namespace brintovale {

class SerialExecutor;

// Every history record: one list in memory, one JSON file per record on disk.
// A record that cannot be written to the records folder goes to a private
// fallback folder instead and is brought back at the next start. Main thread only.
//
// Every record file (and every file queued beside it) is written by one writer
// thread, in the order asked, each atomically (temporary file, fsync, rename,
// fsync of the folder) before the next starts: after a crash a record is whole,
// at worst older than asked. The plain calls wait for their write; the queued
// ones return at once and report on the main thread.
class TranscriptionHistory {
public:
    // Writes bytes atomically; false with `error` set on failure.
    using FileWriter = std::function<bool(const QString &path, const QByteArray &bytes, QString *error)>;

    struct Folders {
        QString applicationSupport;
        // Parent of the fallback folder: the user's private runtime folder where
        // there is one, else the temporary folder.
        QString temporary;
        // Test seam for failing writes (tests run as root, which ignores permissions).
        FileWriter writeFile = {};
    };
    static Folders defaultFolders();

    // A deletion step that failed; the record stays.
    class DeletionError : public std::runtime_error {
    public:
        explicit DeletionError(const QString &what) : std::runtime_error(what.toStdString()) {}
        QString localizedDescription() const { return QString::fromStdString(what()); }
    };

    explicit TranscriptionHistory(Folders folders = defaultFolders());
    // Finishes the queued writes first.
    ~TranscriptionHistory();
    TranscriptionHistory(const TranscriptionHistory &) = delete;
    TranscriptionHistory &operator=(const TranscriptionHistory &) = delete;
    static TranscriptionHistory &shared();

    // Told on the main thread whether a queued write reached the records folder or
    // the fallback folder.
    using WriteDone = std::function<void(bool written)>;

    // Newest first. A deque, so that putting a new record in front costs the same
    // however long the history is.
    std::deque<TranscriptionRecord> records;

    const QString &recordsDirectoryURL() const { return m_recordsDirectory; }
    const QString &legacyVisibleRecordsDirectoryURL() const { return m_legacyVisibleDirectory; }
    const QString &archiveRootURL() const { return m_archiveRoot; }
    const QString &fallbackDirectoryURL() const { return m_fallbackDirectory; }
    const QString &officialCleanupDirectoryURL() const { return m_officialCleanupDirectory; }

    std::optional<TranscriptionRecord> record(const QUuid &id) const;
    // `persisted` (when given) tells whether the new record reached disk.
    TranscriptionRecord createRecord(const ArchivedAudio &audio, const QString &modelName, bool *persisted = nullptr);
    // A recording found without a record: a failed record that says how the last run
    // ended (the crash message unless told otherwise).
    TranscriptionRecord createOrphanRecord(const ArchivedAudio &audio, const QString &errorMessage = crashMessage);
    // Changes the loaded record in place and writes it; false when absent or unwritten.
    bool updateRecord(const QUuid &id, const std::function<void(TranscriptionRecord &)> &change);
    // The same without waiting for the disk: the record as it is now is queued.
    TranscriptionRecord createRecordQueued(const ArchivedAudio &audio, const QString &modelName, WriteDone done);
    // False (and `done` never called) when the record is absent.
    bool updateRecordQueued(const QUuid &id, const std::function<void(TranscriptionRecord &)> &change, WriteDone done);
    // Another file of a record (its transcripts): `job` runs on the writer thread in
    // turn with the record writes and answers whether it wrote.
    void queueWrite(std::function<bool()> job, WriteDone done = {});
    // Waits until every write queued so far is done and has reported.
    void flush();
    // For an exit that cannot wait without bound: waits at most `timeout` for the
    // writes queued so far (their reports are not delivered); whether they landed.
    bool finishQueuedWritesWithin(std::chrono::milliseconds timeout);
    bool incrementRetryCount(const QUuid &id);
    // The same two without holding the calling thread while the disk works: the
    // record changes at once, and the task ends when its write has landed (true)
    // or failed, in turn with the writes queued before it.
    QCoro::Task<bool> updateRecordAsync(const QUuid &id, std::function<void(TranscriptionRecord &)> change);
    QCoro::Task<bool> incrementRetryCountAsync(const QUuid &id);
    // True when written to the records folder or the fallback folder.
    bool persist(const TranscriptionRecord &record);
    TranscriptionRecord *loadedRecord(const QUuid &id);

    // The record of an archived recording: its folder's sidecar, else the UUID in its
    // file (or folder) name, else the record whose stored path is that file.
    static std::optional<QUuid> recordID(const QString &audioURL, const std::deque<TranscriptionRecord> &records,
                                         const QString &archiveRoot);

    // Records in every state but delivered and cancelled.
    QSet<QUuid> activeRecordIDs() const;
    QSet<QUuid> allRecordIDs() const;
    QString relativeArchivePath(const QString &url) const;

    // Two-phase deletion: first the record's texts leave the clean-up journal, then
    // its files and the in-memory entry. Both throw; a failure leaves the record.
    void prepareRecordDeletion(const QUuid &id);
    void finishRecordDeletion(const QUuid &id);

    static const QString crashMessage; // "应用异常退出，录音已保留"

    // What removing one kind of history content did to the record files.
    struct RecordFileCleanup {
        QHash<QUuid, TranscriptionRecord> updated;
        QSet<QUuid> removed;
        qint64 failures = 0;
    };
    // Clears the kind's fields of every record (a record left with neither text nor
    // audio goes), after scrubbing the clean-up journal; any thread.
    static RecordFileCleanup cleanRecordFiles(const std::deque<TranscriptionRecord> &records,
                                              RecordingHistoryCleanupKind kind, const QString &directory,
                                              const QString &archive, const std::optional<QString> &journal);
    // The same on a worker thread, then the in-memory list follows.
    // Answers (affected records, failures).
    QCoro::Task<std::pair<qint64, qint64>> removeRecordingHistoryContent(RecordingHistoryCleanupKind kind);

private:
    TranscriptionRecord makeRecord(const ArchivedAudio &audio, const QString &modelName);
    void writeSidecar(const ArchivedAudio &audio, const QString &skipLine);
    void migrateVisibleRecordsDirectoryIfNeeded();
    void ensureDirectoryExists() const;
    // Creates (0700) or verifies the fallback folder: ours, a real folder, private.
    bool ensurePrivateFallbackFolder(QString *why) const;
    bool fallbackFolderIsTrusted() const;
    void recoverFromFallback();
    void load();
    void moveAside(const QString &path);
    void removeStaleFallback(const QUuid &id) const;
    bool write(const QString &path, const QByteArray &bytes, QString *error) const;
    // Writer thread: the record's file, else its fallback copy.
    bool writeRecordFile(const QUuid &id, const QByteArray &bytes) const;
    void enqueue(std::function<bool()> job, WriteDone done);
    QCoro::Task<bool> persistAsync(const TranscriptionRecord &record);
    void deliverReports();

    QString m_recordsDirectory;
    QString m_legacyVisibleDirectory;
    QString m_archiveRoot;
    QString m_fallbackDirectory;
    QString m_officialCleanupDirectory;
    FileWriter m_writeFile;
    AppLog m_log{QStringLiteral("TranscriptionHistory")};

    struct Report {
        WriteDone done;
        bool written = false;
    };
    std::mutex m_reportsLock;
    std::vector<Report> m_reports;
    // Receives the writer's reports on the main thread; gone with the history.
    std::unique_ptr<QObject> m_reportContext;
    // Last, so that its queue drains while everything it uses still exists.
    std::unique_ptr<SerialExecutor> m_writer;
};

} // namespace brintovale
