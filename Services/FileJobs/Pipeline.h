#pragma once
#include "Models/TranscriptionModel.h"
#include "Services/FileJobs/AudioCopier.h"
#include "Services/FileJobs/AudioSlicer.h"
#include "Services/FileJobs/ImportedFileTranscribing.h"
#include "Services/FileJobs/ImportedTranscriptionOutput.h"
#include "Services/FileJobs/TranscriptStore.h"
#include "Services/History/AudioStorageService.h"
#include "Services/ModelStore/ModelSelectionPolicy.h"
#include <QFuture>
#include <chrono>
#include <memory>
#include <mutex>

class QThreadPool;

namespace brintovale {

// Turns the audio of one file job into a Markdown transcript: copy, slice, recognise slice
// by slice on the file-job engine, save, file the working copy away. Every run is
// supervised: one at a time, refused while the audio storage is being cleaned, cancellable,
// watched for stalls in speaker mode, and always followed by the engine's unload.
class Pipeline {
public:
    // Whether the models of file jobs are ready (the companion-model manager's answer).
    using ReadinessCheck = std::function<ImportedTranscriptionReadiness(TranscriptionModel)>;

    struct Dependencies {
        ReadinessCheck readiness; // empty: always ready
        // What a job that asks for no speakers needs; empty: readiness.
        ReadinessCheck plainReadiness;
        std::shared_ptr<ImportedAudioCopying> audioCopier;
        std::shared_ptr<AudioSlicing> audioSlicer;
        std::shared_ptr<TranscriptStoring> transcriptStore;
        std::function<std::shared_ptr<ImportedFileTranscribing>()> importedEngineProvider;
        // The application's status output (runs without an event callback, and cancel()).
        std::function<std::shared_ptr<ImportedTranscriptionOutput>()> applicationOutput;
        std::function<void(const QString &transcriptPath)> sendCompletionNotification;
        // Files a finished working copy away; empty: the storage service into "ImportedAudio".
        std::function<std::optional<CompletedFileTranscriptionArchive>(const QString &workingCopy,
                                                                        const QString &transcript)>
            archiveCompletedFile;
        std::chrono::milliseconds stallThreshold{90000};
        std::chrono::milliseconds watchdogInterval{5000};
        double speakerSliceTimeLimitSeconds = 1800;
    };

    explicit Pipeline(Dependencies dependencies);
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // Main thread. The future yields the transcript's path or fails with the run's error
    // (CancellationError when cancelled).
    QFuture<QString> runImportedFilesReturningOutput(const QStringList &files, const QStringList &sourceFiles,
                                                     const ImportedFileTranscriptionOptions &options,
                                                     std::function<void(const ImportedTranscriptionEvent &)> onEvent);
    // Any thread; asks the run in progress to stop.
    void cancel();
    bool isRunning() const;
    // Waits until no run is in flight (tests, termination).
    void waitForIdle() const;

    static void assertImportedModelsReady(TranscriptionModel model, const ReadinessCheck &readiness);
    static void cleanupImportedWorkingFiles(const QStringList &workingCopies);
    static RecognitionResult ensureSliceTimestamps(const RecognitionResult &result, const AudioSlice &slice);

private:
    struct Run;
    struct Watchdog;
    using Operation = std::function<QString(Run &run)>;

    const ReadinessCheck &readinessFor(const ImportedFileTranscriptionOptions &options) const;
    void waitForModelCheck(Run &run, const ReadinessCheck &readiness);

    QFuture<QString> supervisedRun(bool unloadsImportedEngine, std::shared_ptr<ImportedTranscriptionOutput> output,
                                   Operation operation);
    QString runImportedCore(Run &run, const QStringList &files, const QStringList &sourceFiles,
                            const ImportedFileTranscriptionOptions &options);
    QString transcribeAndSaveCore(Run &run, const QStringList &audioFiles, bool segmentation, bool chunked,
                                  bool includeTimestamps, ImportedFileTranscribing &engine,
                                  const std::function<QString(const QList<SliceResult> &)> &save);
    void archiveCompletedWorkingFiles(const QStringList &workingCopies, const QString &transcript);
    void heartbeat(Run &run, const std::optional<QString> &text, ImportedTranscriptionPhase phase);
    void startWatchdog(Run &run);
    void stopWatchdog(Run *run, ImportedTranscriptionOutput &output);

    Dependencies m_deps;
    std::unique_ptr<QThreadPool> m_pool;
    mutable std::mutex m_lock;
    std::shared_ptr<Run> m_currentTask;      // the run in flight, until its clean-up ends
    std::shared_ptr<Watchdog> m_watchdog;    // the running watchdog and the run it watches
};

} // namespace brintovale
