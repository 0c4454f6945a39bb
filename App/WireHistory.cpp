// Recording history in the running application: the recovery list (its retry
// is the shell's), the reconciliation of what the last run left on disk, the retention
// loop and the storage clean-up.
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/LaterServices.h"
#include "App/StorageCleanupWiring.h"

#include "Models/AudioPreferences.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/History/Runtime/AudioRecoveryService.h"
#include "Services/History/Runtime/AudioRetentionService.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "Services/History/Runtime/StartupRecoveryService.h"

#include <QPointer>
#include <qcoro/qcorofuture.h>

namespace brintovale {

namespace {

// Coroutines take their state as parameters: a lambda's captures would end with
// the call that started them.
QCoro::Task<void> runRetentionPass(QPointer<AudioRetentionService> retention)
{
    if (!retention)
        co_return;
    QCoro::Task<void> pass = retention->runScheduledRetention(false);
    co_await pass;
}

QCoro::Task<AudioStorageCleanupResult> deleteJobAudio(QPointer<TranscriptionJobManager> jobs)
{
    if (!jobs)
        co_return AudioStorageCleanupResult{};
    const AudioStorageCleanupResult result = co_await jobs->deleteTerminalJobAudio();
    co_return result;
}

} // namespace

std::function<QCoro::Task<AudioStorageCleanupResult>()>
terminalJobAudioCleanup(std::function<TranscriptionJobManager *()> jobManager)
{
    return [jobManager = std::move(jobManager)] {
        return deleteJobAudio(QPointer<TranscriptionJobManager>(jobManager ? jobManager() : nullptr));
    };
}

StorageMaintenance makeStorageMaintenance(AudioRetentionService::Dependencies retentionDeps, ShellBusyAnswers busy,
                                          AudioStorageCleanupCoordinator::Dependencies cleanupDeps, QObject *parent)
{
    retentionDeps.hasActiveAudioWork = std::move(busy.hasActiveAudioWork);
    auto *retention = new AudioRetentionService(std::move(retentionDeps), parent);
    retention->hasDictationTask = std::move(busy.hasDictationTask);
    retention->activeJobCount = std::move(busy.activeFileJobCount);
    cleanupDeps.retentionService = retention;
    return {retention, new AudioStorageCleanupCoordinator(std::move(cleanupDeps), parent)};
}

HistorySlot LaterServices::wireHistory(AppDelegate &app)
{
    QPointer<AppDelegate> self(&app);
    AppState *state = &app.appState();
    HistorySlot slot;
    slot.available = true;

    AudioRecoveryService::Dependencies recoveryDeps;
    recoveryDeps.appState = state;
    // A failed dictation whose recording was kept offers its retry on the capsule. The
    // HUD slot is read at each call: the headless road builds the history without one.
    recoveryDeps.bindHUDRetry = [self](std::function<void()> retry) {
        if (self && self->services().hud.bindRecoveryRetry)
            self->services().hud.bindRecoveryRetry(std::move(retry));
    };
    auto recovery = std::make_shared<AudioRecoveryService>(std::move(recoveryDeps));
    recovery->onRetry = [self](const RecoveryRecording &row) {
        if (self)
            self->retryTranscription(row);
    };
    slot.recoveryRows = recovery;
    slot.preserveBusyArtifact = [recovery](const RecordingArtifact &artifact, DictationMode mode) {
        return recovery->preserveBusyArtifact(artifact, mode);
    };

    slot.initializeContentSafety = [state] {
        StartupRecoveryService startup(*state);
        startup.setClipboardReader([] { return Pasteboard::general().string(); });
        startup.initializeContentSafety(AudioArchive::shared(), TranscriptionHistory::shared(), UserDefaults::standard());
    };
    slot.endRunCleanly = [] { StartupRecoveryService::endRunCleanly(); };

    AudioRetentionService::Dependencies retentionDeps;
    retentionDeps.appState = state;
    retentionDeps.history = &TranscriptionHistory::shared();
    retentionDeps.archiveRoot = AudioArchive::shared().rootURL();
    ShellBusyAnswers busy;
    busy.hasActiveAudioWork = [self] {
        if (!self)
            return false;
        AudioRecorder &r = self->recorder();
        return r.isStartRequested() || r.isRecording() || r.isTranscribing() || r.hasCaptureSession();
    };
    busy.hasDictationTask = [self] { return self && self->hasDictationTask(); };
    busy.activeFileJobCount = [self] { return self ? self->activeFileJobCount() : 0; };
    // The storage page's one way to free disk space, the only coordinator of the run:
    // its guard sees the same retention service, busy answers and lease as the loop.
    AudioStorageCleanupCoordinator::Dependencies cleanupDeps;
    cleanupDeps.backend = AudioStorageCleanupBackend::live(
        [state](RecordingHistoryCleanupKind kind) {
            AppState::CleanupKind menuKind = AppState::CleanupKind::all;
            switch (kind) {
            case RecordingHistoryCleanupKind::audio: menuKind = AppState::CleanupKind::audio; break;
            case RecordingHistoryCleanupKind::rawTranscript: menuKind = AppState::CleanupKind::rawTranscript; break;
            case RecordingHistoryCleanupKind::processedTranscript:
                menuKind = AppState::CleanupKind::processedTranscript;
                break;
            case RecordingHistoryCleanupKind::all: break;
            }
            state->clearRecentTranscriptions(menuKind, *UserDefaults::standard(), AudioArchive::shared().rootURL());
        },
        // The file jobs are wired after the history: the job manager is looked up when asked.
        terminalJobAudioCleanup([self]() -> TranscriptionJobManager * {
            if (!self || !self->services().fileJobs.jobManager)
                return nullptr;
            return self->services().fileJobs.jobManager();
        }));
    cleanupDeps.agentJobActiveCount = [self]() -> std::optional<int> {
        if (!self || !self->services().fileJobs.jobManager || !self->services().fileJobs.jobManager())
            return std::nullopt;
        return self->activeFileJobCount();
    };
    cleanupDeps.storeRetentionPeriod = [](AudioRetentionPeriod p) { Settings::shared().audio->setAudioRetentionPeriod(p); };
    const StorageMaintenance maintenance =
        makeStorageMaintenance(std::move(retentionDeps), std::move(busy), std::move(cleanupDeps), &app);
    slot.cleanupCoordinator = maintenance.coordinator;
    QPointer<AudioRetentionService> guardedRetention(maintenance.retention);
    slot.scheduleRetention = [guardedRetention] {
        if (guardedRetention)
            guardedRetention->scheduleMaintenanceIfNeeded();
    };
    slot.runScheduledRetention = [guardedRetention] { return runRetentionPass(guardedRetention); };
    return slot;
}

} // namespace brintovale
