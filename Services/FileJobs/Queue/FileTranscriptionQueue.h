#pragma once
#include "Models/TranscriptionModel.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueueItem.h"
#include "Services/FileJobs/JobSnapshot.h"
#include "Services/FileJobs/Pipeline.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace brintovale {

class TranscriptionJobManager;
class TranscriptionManifestStore;

// The user-visible list of files waiting for, undergoing or failing file transcription:
// manual files and device recordings. Each row becomes one job of the job manager,
// submitted one at a time in row order; the job's state is mirrored back into the row
// and, for device recordings, into the device manifest. Main thread only.
class FileTranscriptionQueue : public QObject {
    Q_OBJECT
public:
    enum class MoveDirection { up, down };
    using ReadinessProvider = std::function<ImportedTranscriptionReadiness(TranscriptionModel)>;

    // What the queue reports about device recordings to the device coordinator.
    struct DeviceReports {
        std::function<void(const QString &text)> queueFailed;
        std::function<void(const QString &outputPath)> transcriptionCompleted;
    };

    struct Dependencies {
        TranscriptionManifestStore *manifestStore = nullptr; // required
        TranscriptionJobManager *manager = nullptr;          // bound at once when given
        ReadinessProvider readinessProvider;                 // empty: admission always passes
        std::function<TranscriptionModel()> selectedModel;   // empty: the preference
        // Builds the manager used when none is bound (empty: the job manager's defaults).
        std::function<TranscriptionJobManager *()> fallbackManager;
    };

    explicit FileTranscriptionQueue(Dependencies dependencies, QObject *parent = nullptr);
    ~FileTranscriptionQueue() override;

    void setDeviceReports(DeviceReports reports) { m_reports = std::move(reports); }
    std::function<void(const QString &)> onTaskDescriptionUpdate;

    const QList<FileTranscriptionQueueItem> &items() const { return m_items; }
    void setItems(QList<FileTranscriptionQueueItem> items);
    std::optional<FileTranscriptionQueueItem> activeItem() const;
    bool isProcessing() const;
    QList<FileTranscriptionQueueItem> waitingItems() const;
    QList<FileTranscriptionQueueItem> failedItems() const;
    QList<FileTranscriptionQueueItem> cancelledItems() const;
    bool canStartWaitingItems() const;
    const std::optional<QString> &lastOutputURL() const { return m_lastOutputURL; }
    const std::optional<QString> &lastErrorMessage() const { return m_lastErrorMessage; }
    TranscriptionJobManager *boundManager() const { return m_manager; }

    int enqueueManualFiles(const QStringList &urls, bool autoStart);
    int enqueueDJICandidates(const QList<RecordingCandidate> &candidates, bool autoStart);
    QCoro::Task<int> admitManualFiles(QStringList urls);
    QCoro::Task<int> admitDJICandidates(QList<RecordingCandidate> candidates);
    void moveWaitingItem(const QUuid &id, MoveDirection direction);
    void removeItem(const QUuid &id);
    // Stops a processing row's job; the row stays, cancelled, and can be retried.
    void cancelItem(const QUuid &id);

    void bind(TranscriptionJobManager *manager);
    void startPendingSubmissions();
    bool hasSubmissionTask() const { return !m_startTaskToken.isNull(); }
    void retryItem(const QUuid &id);
    void cancelActiveProcessing();
    void resetForTesting();

    static QString sourcePath(const QString &url);
    // The request sent for one row.
    static ImportedTranscriptionRequest request(const FileTranscriptionQueueItem &item);
    // A device recording rebuilt from a job's metadata; none when it does not name one.
    static std::optional<RecordingCandidate> reconstructedDJICandidate(const JobSnapshot &job);

Q_SIGNALS:
    void itemsChanged();
    void lastOutputURLChanged();
    void lastErrorMessageChanged();

private:
    void stopOwnWork();
    QList<FileTranscriptionQueueItem> itemsWith(FileTranscriptionQueueItemStatus status) const;
    struct Entry {
        QString url;
        FileTranscriptionQueueSource source;
        std::optional<RecordingCandidate> candidate;
    };
    struct TaskFlag {
        bool cancelled = false;
    };

    bool readinessPasses() const;
    int enqueue(const QList<Entry> &entries, bool autoStart);
    QCoro::Task<int> awaitAdmission(const QSet<QUuid> &before);
    void reconcileQueueOrderWithDisplay();
    TranscriptionJobManager *managerForUse();
    static QCoro::Task<> submissionLoop(QPointer<FileTranscriptionQueue> self, QUuid token,
                                        std::shared_ptr<TaskFlag> flag, QPointer<TranscriptionJobManager> manager);
    QCoro::Task<> submit(FileTranscriptionQueueItem item, QPointer<TranscriptionJobManager> manager,
                         std::shared_ptr<TaskFlag> flag);
    int locateSubmitted(const FileTranscriptionQueueItem &item) const;
    void recordAdmission(const QUuid &id, bool accepted);
    bool queueItemMatches(const FileTranscriptionQueueItem &item, const JobSnapshot &job) const;
    void syncFromManager();
    void projectManifest(const JobSnapshot &job);
    bool hasNewerDJIJob(const JobSnapshot &job) const;
    void suppressAndCancelSubmission(const QUuid &jobID, const std::optional<RecordingCandidate> &candidate,
                                     TranscriptionJobManager *manager);
    void runRetry(QString path, QUuid oldJob, QUuid itemID, QUuid token, QPointer<TranscriptionJobManager> manager,
                  std::optional<RecordingCandidate> candidate, FileTranscriptionQueueSource source,
                  std::shared_ptr<TaskFlag> flag);
    void reportFailure(const QString &text);
    void setLastErrorMessage(const std::optional<QString> &text);
    void setLastOutputURL(const std::optional<QString> &path);
    void markCancelled(int index);
    // The row's index, or -1 when no row has that id.
    int indexOfItem(const QUuid &id) const;

    Dependencies m_deps;
    DeviceReports m_reports;
    QPointer<TranscriptionJobManager> m_manager;
    std::unique_ptr<TranscriptionJobManager> m_ownedManager;
    QUuid m_managerObserverID;
    QHash<QUuid, RecordingCandidate> m_djiCandidatesByJobID;
    QHash<QUuid, ImportedTranscriptionJobStatus> m_projectedManifestStatuses;
    QSet<QUuid> m_submittingItemIDs;
    QSet<QString> m_pendingSourcePaths;
    QSet<QUuid> m_admissionTrackingIDs;
    QHash<QUuid, bool> m_admissionResults;
    QHash<QUuid, std::shared_ptr<TaskFlag>> m_retryTasks;
    QHash<QUuid, QUuid> m_retryTaskTokens;
    std::shared_ptr<TaskFlag> m_startTask;
    QUuid m_startTaskToken;
    QSet<QUuid> m_suppressedJobIDs;
    QSet<QUuid> m_removedJobIDs; // removed rows whose job is still winding down
    QSet<QString> m_suppressedSourcePaths;
    QList<FileTranscriptionQueueItem> m_items;
    std::optional<QString> m_lastOutputURL;
    std::optional<QString> m_lastErrorMessage;
};

} // namespace brintovale
