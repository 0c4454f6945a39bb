// Recording history in the running application: the recovery list and its
// retry, the reconciliation of what the last run left on disk, the retention
// loop and the storage clean-up.
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/LaterServices.h"

#include "Models/L10n.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/DictationSession/DictationSession.h"
#include "Services/DictationState/AudioRecorderEventForwarder.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/History/Runtime/AudioRecoveryService.h"
#include "Services/History/Runtime/AudioRetentionService.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "Services/History/Runtime/StartupRecoveryService.h"

#include <QFileInfo>
#include <QPointer>

namespace brintovale {

namespace {

const AppLog &log()
{
    static const AppLog l(QStringLiteral("App"));
    return l;
}

DictationMode modeFromLabel(const QString &label)
{
    if (label == QLatin1String("translate"))
        return DictationMode::translate;
    if (label == QLatin1String("ask") || label == QLatin1String("askAnything"))
        return DictationMode::askAnything;
    return DictationMode::dictate;
}

// A row without a source event gets the same identity for the same file every time.
QUuid persistentAudioIdentity(const QString &url)
{
    static const QUuid ns(QStringLiteral("{6c0f3f2e-9a57-4d0e-8d8e-2b1f0b7a4c11}"));
    return QUuid::createUuidV5(ns, canonicalPath(url));
}

// Runs a recovery row's recording again as a normal foreground dictation.
void retryTranscription(AppDelegate &app, const RecoveryRecording &row)
{
    log().info(QStringLiteral("Retry requested: id=%1, url=%2, mode=%3")
                   .arg(row.id.toString(QUuid::WithoutBraces), QFileInfo(row.url).fileName(), row.mode));
    const HUDSlot &hud = app.services().hud;
    AudioRecorder &recorder = app.recorder();
    if (app.dictationSession().isActive() || recorder.isTranscribing() || recorder.isRecording()) {
        log().info(QStringLiteral("Ignoring retry while dictation session is busy"));
        const QString message = L10n::translated(QStringLiteral("当前正在录音或转写，请完成后再重试"));
        app.appState().setErrorMessage(message);
        if (hud.recorder.setProcessingSessionActive)
            hud.recorder.setProcessingSessionActive(false);
        if (hud.recorder.present)
            hud.recorder.present(RecordingHUDPort::State::error, message);
        return;
    }
    if (hud.recorder.setProcessingSessionActive)
        hud.recorder.setProcessingSessionActive(true);
    if (hud.recorder.present)
        hud.recorder.present(RecordingHUDPort::State::transcribing, QString());

    TranscriptionHistory &history = TranscriptionHistory::shared();
    const std::optional<QUuid> recordID =
        TranscriptionHistory::recordID(row.url, history.records, AudioArchive::shared().rootURL());
    AudioArchive::repairZeroLengthWAVHeaderIfNeeded(row.url);

    DictationRequest request;
    request.artifact.url = row.url;
    request.artifact.sourceEventID = row.sourceEventID.value_or(persistentAudioIdentity(row.url));
    if (recordID && history.record(*recordID))
        request.artifact.directArchive = RecordingArtifact::DirectArchive{*recordID, QFileInfo(row.url).path()};
    request.mode = modeFromLabel(row.mode);
    request.origin = DictationRequest::Origin::retry(recordID && history.record(*recordID) ? recordID : std::nullopt);
    request.execution = DictationRequest::Execution::interactive;
    app.beginDictation(request, canonicalPath(row.url));
}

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
            retryTranscription(*self, row);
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
    retention->hasDictationTask = [self] {
        if (!self)
            return false;
        const std::optional<QString> input = self->recorderEventForwarder().activeInputPath();
        return self->dictationSession().isActive() || (input && !input->isEmpty());
    };
    retention->activeJobCount = [self] {
        if (!self || !self->services().localAPI.jobManager)
            return 0;
        TranscriptionJobManager *manager = self->services().localAPI.jobManager();
        return manager ? manager->activeJobCount() : 0;
    };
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
        if (!self || !self->services().localAPI.jobManager)
            return std::nullopt;
        TranscriptionJobManager *manager = self->services().localAPI.jobManager();
        if (!manager)
            return std::nullopt;
        return manager->activeJobCount();
    };
    auto *cleanup = new AudioStorageCleanupCoordinator(std::move(cleanupDeps), &app);
    QPointer<AudioStorageCleanupCoordinator> guardedCleanup(cleanup);
    slot.performCleanup = [guardedCleanup](AudioStorageCleanupTarget target) {
        return performCleanup(guardedCleanup, target);
    };
    return slot;
}

} // namespace brintovale
