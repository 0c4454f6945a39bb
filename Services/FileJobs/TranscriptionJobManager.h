#pragma once
#include "Services/FileJobs/FileWorkers.h"
#include "Services/FileJobs/ImportedTranscriptionEvent.h"
#include "Services/FileJobs/JobSnapshot.h"
#include "Services/History/AudioStorageService.h"
#include <QFuture>
#include <QList>
#include <QObject>
#include <QSet>
#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace brintovale {

class CancellationSource;

// The one owner of every file-transcription job: admission with idempotency, the strictly
// serial processing loop, the runner's events folded into the records in order, the
// terminal transitions, and the job list file rewritten on every change. Main thread only.
class TranscriptionJobManager : public QObject {
    Q_OBJECT
public:
    using EventCallback = std::function<void(const ImportedTranscriptionEvent &)>;
    // Runs one job: preserved audio path, the request, the event callback (any thread);
    // the future yields the Markdown transcript's path or fails.
    using Runner = std::function<QFuture<QString>(const QString &, const ImportedTranscriptionRequest &, EventCallback)>;
    // Writes the job list bytes (tests inject failures); throws on failure.
    using ListWriter = std::function<void(const QString &path, const QByteArray &bytes)>;

    struct Configuration {
        QString spoolDirectory;  // empty: <app support>/AgentJobs/Audio
        QString jobsStoreURL;    // empty: jobs.json beside the spool folder
        Runner runner;           // empty: every job fails with runnerUnavailable
        std::function<void()> cancelRunner;
        std::function<bool()> foregroundIsBusy; // empty: never busy
        // Whether a file holds audio a job can read, asked at admission (off the main
        // thread; may throw when the file cannot be opened as media). Empty: any regular
        // file is taken.
        std::function<bool(const QString &path)> hasAudio;
        std::function<bool()> storageIsBusy;    // empty: the shared storage lease's cleaning flag
        // The models a new job needs and lacks (their display names), given whether it
        // asks for speakers, asked on the main thread before every new job is made: a
        // submission that lacks one is refused with modelsMissing rather than queued to
        // fail. Empty: none is missing.
        std::function<QStringList(bool identifySpeakers)> missingModels;
        std::chrono::milliseconds foregroundPollInterval{250};
        std::function<QDateTime()> now;
        int maxQueuedJobs = 20;
        ListWriter writeList; // empty: atomic write, file 0600
        // Progress-only changes (fraction, message, heartbeat) are written at most this
        // often; status and phase changes are written at once. Zero writes every change.
        std::chrono::milliseconds progressWriteInterval{1000};
        // How long the checks of a submitted file, or its copy while no bytes arrive, may
        // take before the submission is answered with request_timeout (a hung share).
        std::chrono::milliseconds fileDeadline{30000};
    };

    struct Submission {
        QUuid operationID;
        ImportedTranscriptionJobStatus status = ImportedTranscriptionJobStatus::queued;
        bool duplicate = false;
        bool operator==(const Submission &) const = default;
    };

    explicit TranscriptionJobManager(QObject *parent = nullptr);
    explicit TranscriptionJobManager(Configuration configuration, QObject *parent = nullptr);
    ~TranscriptionJobManager() override;

    const JobMap &jobs() const { return m_jobs; }
    std::optional<JobSnapshot> job(const QUuid &id) const;
    const QList<QUuid> &pendingQueue() const { return m_pendingQueue; }
    int activeJobCount() const;
    bool isRunnerActive() const { return !m_runningOperationID.isNull(); }
    bool isProcessing() const { return m_processing; }
    QString spoolDirectory() const { return m_config.spoolDirectory; }
    QString jobsStoreURL() const { return m_config.jobsStoreURL; }
    int admissionReservations() const { return m_admissionReservations; }

    void setOnRunnerReleased(std::function<void()> callback) { m_onRunnerReleased = std::move(callback); }

    // A caller that may stop waiting before a submission without an idempotency key is
    // admitted (the local API's deadline): giveUp stops the file work at once, and commit,
    // asked on the main thread right before the job is made, says whether the caller will
    // still hear of it; when it will not, nothing is made and the copy is removed. A keyed
    // submission goes on regardless: a retry with its key is answered with its job.
    struct Waiter {
        CancellationToken giveUp;
        std::function<bool()> commit;
    };

    // Fails with TranscriptionJobError.
    QFuture<Submission> submit(const ImportedTranscriptionRequest &request, const Waiter &waiter = {});
    Submission retry(const QUuid &id);
    void cancel(const QUuid &id);
    // Drops a failed or cancelled job from the list for good (the user removed its row);
    // false when there is no such job or the list cannot be written.
    bool removeJob(const QUuid &id);
    void reorderQueuedJobs(const QList<QUuid> &ids);
    QUuid addObserver(std::function<void()> callback);
    void removeObserver(const QUuid &id);
    QFuture<AudioStorageCleanupResult> deleteTerminalJobAudio();
    // The file work of the clean-up on a copy of the list; any thread.
    static AudioStorageCleanupResult deleteTerminalJobAudio(JobMap &jobs, const QString &directory);

    void persistJobs();
    // Writes a progress change still waiting for its interval (quit, tests).
    void flushPendingWrites();
    bool hasPendingWrite() const { return m_writePending; }
    void startProcessingIfNeeded();

    static QString defaultSpoolDirectory();
    static QString standardizedPath(const QString &path);
    static ImportedFileFingerprint makeFingerprint(const QString &path); // throws std::runtime_error
    static QString fallbackStableSourceKey(const QString &path, const ImportedFileFingerprint &fingerprint);
    // Copies on a file worker: the copy stops when the work is cancelled and tells the
    // worker it is still moving; holes of a sparse source stay holes. The source is
    // looked at through the descriptor the copy reads (a path's look-up is a round trip
    // on a share): a source that is no regular file is not found; `fingerprint`, when
    // given, is the source as the copy ended.
    static QString preserveAudio(const QString &source, const QString &spoolDirectory, const QUuid &id,
                                 FileWorkers::Context *context = nullptr, ImportedFileFingerprint *fingerprint = nullptr);

Q_SIGNALS:
    void jobsChanged();
    void pendingQueueChanged();
    void runnerActiveChanged();

private:
    struct Delivery;
    struct RunContext;

    void loadPersistedJobs();
    // Removes spool copies no job names and temporaries of the job list (load only).
    void sweepLeftovers();
    void rebuildIdempotencyIndex();
    void updateJob(const QUuid &id, const std::function<void(JobSnapshot &)> &mutation, bool fromRunnerEvent = false);
    void notifyObservers();
    void loopPass();
    void endLoop();
    void markWaitingToStart(const QUuid &id, bool forForeground);
    void processJob(const QUuid &id);
    void finishRun(const std::shared_ptr<RunContext> &run, QFuture<QString> future);
    // The transcript and its JSON companion as a file worker found them.
    struct OutputFiles {
        bool regular = false;
        std::optional<QString> jsonPath;
        std::optional<RecognitionResult> result;
    };
    static OutputFiles readOutputFiles(const QString &output);
    void recordOutcome(const QUuid &id, const std::optional<QString> &output, std::exception_ptr error,
                       const std::optional<OutputFiles> &files);
    void apply(const ImportedTranscriptionEvent &event, const QUuid &id);
    void transitionToCancelled(const QUuid &id);
    void transitionToFailed(const QUuid &id, const std::exception_ptr &error);
    void transitionToCompleted(const QUuid &id, const QString &output, const std::optional<QString> &json,
                               const std::optional<RecognitionResult> &result);
    void releaseRunnerOwner();
    void reserveAdmission();
    // A submitted path as it looked on a file worker.
    struct SourceState {
        bool exists = false;
        std::optional<ImportedFileFingerprint> fingerprint;
    };
    struct Admitted;
    static SourceState lookAt(const QString &path);
    QFuture<Submission> submitLooked(const ImportedTranscriptionRequest &request, const std::optional<QString> &key,
                                     const std::optional<SourceState> &source, const Waiter &waiter = {});
    Submission admitNew(const ImportedTranscriptionRequest &request, const std::optional<QString> &key,
                        const QString &preservedPath, const ImportedFileFingerprint &fingerprint, const QUuid &id);
    // What keeps the request from repeating the job's submission; nullopt when it repeats it.
    std::optional<QString> mismatch(const ImportedTranscriptionRequest &request, const JobSnapshot &job,
                                    const SourceState &source) const;
    QFuture<Submission> startAdmission(const ImportedTranscriptionRequest &request, const std::optional<QString> &key,
                                       const Waiter &waiter);
    void setPendingQueue(QList<QUuid> queue);
    QDateTime now() const { return m_config.now(); }

    Configuration m_config;
    JobMap m_jobs;
    QList<QUuid> m_pendingQueue;
    bool m_processing = false;
    std::shared_ptr<CancellationSource> m_loopCancellation;
    QTimer *m_pollTimer = nullptr;
    QUuid m_runningOperationID;
    std::function<void()> m_onRunnerReleased;
    QSet<QUuid> m_cancellationRequested;
    int m_admissionReservations = 0;
    QHash<QString, QUuid> m_idempotencyIndex;
    struct PendingAdmission;
    QHash<QString, std::shared_ptr<PendingAdmission>> m_pendingAdmissions;
    QHash<QUuid, std::function<void()>> m_observers;
    QTimer *m_writeTimer = nullptr;
    bool m_writePending = false;
};

} // namespace brintovale
