// Recording history in the running application: the recovery list (its retry
// is the shell's), the reconciliation of what the last run left on disk, the retention
// loop and the storage clean-up.
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/LaterServices.h"

#include "Platform/Core/UserDefaults.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/History/Runtime/AudioRecoveryService.h"
#include "Services/History/Runtime/AudioRetentionService.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "Services/History/Runtime/StartupRecoveryService.h"

#include <QPointer>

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

QCoro::Task<QString> performCleanup(QPointer<AudioStorageCleanupCoordinator> cleanup, AudioStorageCleanupTarget target)
{
    if (!cleanup)
        co_return QString();
    QCoro::Task<QString> run = cleanup->perform(target);
    co_return co_await run;
}

} // namespace

HistorySlot LaterServices::wireHistory(AppDelegate &app)
{
    QPointer<AppDelegate> self(&app);
    AppState *state = &app.appState();
    HistorySlot slot;
    slot.available = true;

    AudioRecoveryService::Dependencies recoveryDeps;
    recoveryDeps.appState = state;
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
        startup.initializeContentSafety(AudioArchive::shared(), TranscriptionHistory::shared(), UserDefaults::standard());
    };

    AudioRetentionService::Dependencies retentionDeps;
    retentionDeps.appState = state;
    retentionDeps.history = &TranscriptionHistory::shared();
    retentionDeps.archiveRoot = AudioArchive::shared().rootURL();
    retentionDeps.hasActiveAudioWork = [self] {
        if (!self)
            return false;
        AudioRecorder &r = self->recorder();
        return r.isStartRequested() || r.isRecording() || r.isTranscribing() || r.hasCaptureSession();
    };
    auto *retention = new AudioRetentionService(std::move(retentionDeps), &app);
    // The shell's answers: a run, a hand-off or queued rounds; queued and running jobs.
    retention->hasDictationTask = [self] { return self && self->hasDictationTask(); };
    retention->activeJobCount = [self] { return self ? self->activeFileJobCount() : 0; };
    QPointer<AudioRetentionService> guardedRetention(retention);
    slot.scheduleRetention = [guardedRetention] {
        if (guardedRetention)
            guardedRetention->scheduleMaintenanceIfNeeded();
    };
    slot.runScheduledRetention = [guardedRetention] { return runRetentionPass(guardedRetention); };

    // The storage page's one way to free disk space; built here so its guard sees
    // the same retention service and lease as the loop.
    AudioStorageCleanupCoordinator::Dependencies cleanupDeps;
    cleanupDeps.retentionService = retention;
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
        {});
    cleanupDeps.agentJobActiveCount = [self]() -> std::optional<int> {
        if (!self || !self->services().fileJobs.jobManager || !self->services().fileJobs.jobManager())
            return std::nullopt;
        return self->activeFileJobCount();
    };
    auto *cleanup = new AudioStorageCleanupCoordinator(std::move(cleanupDeps), &app);
    QPointer<AudioStorageCleanupCoordinator> guardedCleanup(cleanup);
    slot.performCleanup = [guardedCleanup](AudioStorageCleanupTarget target) {
        return performCleanup(guardedCleanup, target);
    };
    return slot;
}

} // namespace brintovale
