// The delegate as the host of the foreground-work rules: the recorder, session,
// forwarder, projection and HUD behind ForegroundWorkHost, and the hooks the
// recorder and the shortcut executor ask at capture start and key handling.
#include "App/AppDelegate.h"
#include "App/ForegroundRounds.h"

#include "App/AppState.h"
#include "Models/AIProviderPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/Delivery/AXSelectionReader.h"
#include "Services/Delivery/PreparedDeliveryAdmission.h"
#include "Services/Delivery/PreparedDictationDeliveryTarget.h"
#include "Services/DictationSession/DictationSession.h"
#include "Services/DictationSession/DictationSessionSettings.h"
#include "Services/History/Runtime/ArchivedArtifactDurability.h"
#include "Services/DictationState/AudioRecorderEventForwarder.h"
#include "Services/DictationState/DictationRoundCoordinator.h"
#include "Services/DictationState/DictationSessionRoundExecutor.h"
#include "Services/DictationState/ForegroundDictationProjection.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/LanguageModels/TextPostProcessor.h"
#include "Services/Shortcuts/ShortcutManager.h"

namespace brintovale {

// Answers the rules from the live services. It keeps no state beyond the delegate reference, so
// each answer is as fresh as the service behind it, and the delegate must outlive it. The session
// and forwarder are built on first use and may still be null, so the queries test them first.
// Service slots are tested before each call, because an unset one counts as "nothing running" or
// "nothing to do".
class AppDelegate::LiveWorkHost final : public ForegroundWorkHost {
public:
    explicit LiveWorkHost(AppDelegate &app) : m_app(app) {}

    bool recorderStartRequested() const override { return rec().isStartRequested(); }
    bool recorderIsRecording() const override { return rec().isRecording(); }
    bool recorderIsTranscribing() const override { return rec().isTranscribing(); }
    bool recorderHasCaptureSession() const override { return rec().hasCaptureSession(); }
    bool recorderCaptureHandoffPending() const override { return rec().captureHandoffPending(); }
    bool recorderHasActiveCapture() const override { return rec().hasActiveCapture(); }
    bool recorderHasActiveCaptureIO() const override { return rec().hasActiveCaptureIO(); }
    // A continuous capture is recognised by its reservation token, so a recording without one
    // counts as a foreground run.
    bool recorderIsContinuousCapture() const override { return rec().continuousReservationToken().has_value(); }
    // The rules handle plain numbers, so the recorder's generation type is unwrapped here and
    // wrapped again in cancelContinuousCapture. With no active capture the answer is empty rather
    // than zero, which keeps generation 0 usable as a value.
    std::optional<quint64> recorderActiveCaptureGeneration() const override
    {
        const auto g = rec().activeCaptureGeneration();
        return g ? std::optional<quint64>(g->rawValue) : std::nullopt;
    }
    void setRecorderTranscribing(bool transcribing) override { rec().setTranscribing(transcribing); }
    void cancelRecording() override { rec().cancelRecording(); }
    void cancelPendingStart(const QUuid &requestID) override { rec().cancelPendingStart(requestID); }
    void cancelContinuousCapture(quint64 generation) override
    {
        rec().cancelContinuousCapture(CaptureGeneration{generation});
    }

    // Reads the member instead of calling dictationSession(), so that merely asking does not build
    // a session. A session not built yet counts as idle.
    bool sessionIsActive() const override { return m_app.m_session && m_app.m_session->isActive(); }
    void cancelSessionOperation(const QUuid &operationID) override
    {
        if (m_app.m_session)
            m_app.m_session->cancel(operationID);
    }

    // A path that is present but empty counts as not held, so both the optional and its text are
    // tested.
    bool handoffHoldsActiveInputPath() const override
    {
        return m_app.m_forwarder && m_app.m_forwarder->activeInputPath().has_value()
            && !m_app.m_forwarder->activeInputPath()->isEmpty();
    }
    bool hasPreparedClaim() const override
    {
        return m_app.m_forwarder && !m_app.m_forwarder->preparedClaimPaths().isEmpty();
    }
    // Unlike the two questions above, this goes through the accessor instead of the bare member,
    // so there is a forwarder to take the release.
    void releaseHandoff(const QString &url) override { m_app.recorderEventForwarder().releaseHandoff(url); }

    // The manager is looked up anew on each call. An unset slot and a null manager both read as an
    // idle runner.
    bool fileJobRunnerActive() const override
    {
        const auto &jobs = m_app.m_services.fileJobs;
        const TranscriptionJobManager *manager = jobs.jobManager ? jobs.jobManager() : nullptr;
        return manager && manager->isRunnerActive();
    }
    bool fileTranscriptionQueueProcessing() const override
    {
        const auto &jobs = m_app.m_services.fileJobs;
        return jobs.isImportedTranscriptionBusy && jobs.isImportedTranscriptionBusy();
    }

    // A queued round has no request of its own at this point, so one is rebuilt from its context
    // and sent down the same event path as a foreground run. Artifact, mode, origin and
    // interactive execution are filled in and other fields keep their defaults. A field that
    // handleDictationEvent starts to depend on must be added here and, if it differs per round, to
    // ContinuousRoundContext.
    void projectRoundEvent(const DictationEvent &event, const ContinuousRoundContext &context) override
    {
        DictationRequest request;
        request.artifact = context.artifact;
        request.mode = context.mode;
        request.origin = context.origin;
        request.execution = DictationRequest::Execution::interactive;
        m_app.handleDictationEvent(event, request, context.inputPath);
    }
    void ownerQueued(const QUuid &id) override { projection().ownerQueued(id); }
    void ownerDequeued(const QUuid &id) override { projection().ownerDequeued(id); }
    void capturePending(const QUuid &id) override { projection().capturePending(id); }
    void capturePendingEnded(const QUuid &id) override { projection().capturePendingEnded(id); }
    void captureStarted(quint64 g) override { projection().captureStarted(g); }
    void captureEnded(quint64 g) override { projection().captureEnded(g); }
    bool captureAbandoned(quint64 g, const QUuid &id) override { return projection().captureAbandoned(g, id); }
    // An unset hook gives the same empty answer as a hook that preserved nothing, so the caller
    // has a single failure case to handle.
    std::optional<QString> preserveBusyArtifact(const RecordingArtifact &artifact, DictationMode mode) override
    {
        const auto &history = m_app.m_services.history;
        return history.preserveBusyArtifact ? history.preserveBusyArtifact(artifact, mode) : std::nullopt;
    }
    void projectBusyPreservedRecovery(const QString &url, const QString &label, const QUuid &id) override
    {
        projection().projectBusyPreservedRecovery(url, label, id);
    }
    void recorderDeviceProcessingFinished(const QString &url, bool failed) override
    {
        if (m_app.m_services.recorderDevice.processingFinished)
            m_app.m_services.recorderDevice.processingFinished(url, failed);
    }
    void answerWindowBeginRequest(const QUuid &id) override
    {
        if (m_app.m_services.answerWindow.beginRequest)
            m_app.m_services.answerWindow.beginRequest(id);
    }
    void answerWindowCancelRequest(const QUuid &id) override
    {
        if (m_app.m_services.answerWindow.cancelPendingRequest)
            m_app.m_services.answerWindow.cancelPendingRequest(id);
    }

    void bindHUDCancel(std::function<void()> action) override
    {
        if (m_app.m_services.hud.setOnCancel)
            m_app.m_services.hud.setOnCancel(std::move(action));
    }
    void showCaptureFailure(const QString &message) override
    {
        const HUDSlot &hud = m_app.m_services.hud;
        if (hud.setProcessingSessionActive)
            hud.setProcessingSessionActive(false);
        if (hud.recorder.present)
            hud.recorder.present(RecordingHUDPort::State::error, message);
    }

    // The mode is ignored: the selection context is read for every continuous capture, not just
    // for questions.
    std::optional<DictationCapturedAskContext> captureAskContext(DictationMode) override
    {
        return AXSelectionReader::captureAtRecordingStart();
    }
    // Freezes what a round needs at capture start, because it may be processed much later, behind
    // other rounds. The post-processing takes its target language and injection choice from the
    // same settings object that the intent carries, so the two cannot disagree.
    DictationCaptureIntent captureIntent(DictationMode, DictationCaptureIntent::InputSource,
                                         const std::optional<DictationCapturedAskContext> &askContext) override
    {
        auto settings = std::make_shared<DictationSessionSettings>(DictationSessionSettings::live());
        DictationCaptureIntent intent;
        intent.settings = settings;
        // Under the unit-test host the post-processing stays null, so readers of the intent must
        // accept that. Without an ask context the app name is passed as empty.
        if (!m_app.m_options.unitTestHost)
            intent.postProcessing = std::make_shared<CapturedDictationPostProcessing>(
                TextPostProcessor::shared().captureRoundPostProcessing(
                    settings->targetLanguage, askContext ? askContext->appName : std::nullopt,
                    AIProviderPreferences::shared().isWebSearchEnabled(), settings->directInjection));
        // The target is copied out before the admission is moved. The other way round, the local
        // pointer would already be null when its target is read.
        auto admission = std::make_shared<PreparedDeliveryAdmission>(PreparedDictationDeliveryTarget::captureAdmission());
        intent.target = admission->target;
        intent.deliveryAdmission = std::move(admission);
        return intent;
    }

private:
    // Dereferenced without a test: the recorder must exist before any rule runs, which is why the
    // headless road builds it ahead of the rounds.
    AudioRecorder &rec() const { return *m_app.m_recorder; }
    ForegroundDictationProjection &projection() const { return m_app.foregroundDictationProjection(); }
    AppDelegate &m_app;
};

// Makes the host first, because the rounds keep a reference to it. The coordinator's parts are put
// together inside the factory, which runs on first use, so a start without continuous rounds does
// not pay for them.
void AppDelegate::buildForegroundRounds()
{
    m_workHost = std::make_unique<LiveWorkHost>(*this);
    QPointer<AppDelegate> self(this);
    m_rounds = std::make_unique<ForegroundRounds>(*m_workHost, [self]() -> std::unique_ptr<DictationRoundCoordinator> {
        // The executor receives a way to find the session, not the session itself. The session can
        // therefore still be built on demand, and the lookup gives null once the delegate is gone.
        auto executor = std::make_shared<DictationSessionRoundExecutor>([self]() -> DictationSessionRunning * {
            return self ? &self->dictationSession() : nullptr;
        });
        auto durability = std::make_shared<ArchivedArtifactDurability>(AppPaths::applicationSupportURL()
                                                                       + QStringLiteral("/AudioHistory"));
        return std::make_unique<DictationRoundCoordinator>(ForegroundRounds::roundCapacity, std::move(executor),
                                                           std::move(durability));
    });
}

// Connects the recorder and the shortcuts to the rounds. The recorder, shortcuts and rounds must
// be built by the time the hooks fire, since the guards test the delegate alone. The job manager
// is looked up once, here, so its slot has to be wired beforehand for the release callback to be
// set.
void AppDelegate::installAdmissionHooks()
{
    QPointer<AppDelegate> self(this);
    m_recorder->continuousAdmissionHook = [self](DictationMode mode, AudioRecorder::InputSource source) {
        if (!self) // teardown: the recorder falls back to a foreground run
            return ContinuousAdmissionDecision{};
        // The two enums are mapped by hand. Any source other than aiDravik is treated as the
        // computer's microphone, so a new kind of source needs its own case here.
        return self->m_rounds->admitContinuousCapture(
            mode, source == AudioRecorder::InputSource::aiDravik ? DictationCaptureIntent::InputSource::aiDravik
                                                                 : DictationCaptureIntent::InputSource::computerMicrophone);
    };
    // After teardown the answer is false, so the mode is reported as not upgraded.
    m_recorder->continuousModeUpgradeHook = [self](quint64 token, DictationMode mode) {
        return self && self->m_rounds->upgradeContinuousMode(token, mode);
    };
    m_shortcuts->voiceBusyQuery = [self] { return self && self->m_rounds->voiceBusy(); };
    // Dictation has the engine first: rounds that waited for a file job start when it lets go.
    if (m_services.fileJobs.jobManager)
        if (TranscriptionJobManager *manager = m_services.fileJobs.jobManager())
            manager->setOnRunnerReleased([self] {
                if (self) self->fileJobRunnerReleased();
            });
    // Captures the slot's address instead of its present content, so a function wired after this
    // point is still found when a key is pressed. The slot belongs to the delegate, so this query
    // relies on the delegate's lifetime.
    const FileJobsSlot *jobs = &m_services.fileJobs;
    m_shortcuts->importedBusyQuery = [jobs] {
        return jobs->isImportedTranscriptionBusy && jobs->isImportedTranscriptionBusy();
    };
}

bool AppDelegate::twoStageExclusiveAdmission() { return m_rounds->twoStageExclusiveAdmission(); }
void AppDelegate::twoStageQuiesced() { m_rounds->twoStageQuiesced(); }

// Asks for the coordinator only if it was already built. When no continuous round has ever needed
// one there is nothing to drain, and a finished file job should not create it.
void AppDelegate::fileJobRunnerReleased()
{
    if (auto *coordinator = m_rounds->continuousRoundsIfBuilt())
        coordinator->startDrainIfNeeded();
}

// Can be asked before the rounds are built, and then answers that no dictation is running. The two
// busy predicates further down follow the same rule.
bool AppDelegate::hasDictationTask() const { return m_rounds && m_rounds->hasDictationTask(); }

int AppDelegate::activeFileJobCount() const
{
    return m_services.fileJobs.activeJobCount ? m_services.fileJobs.activeJobCount() : 0;
}

void AppDelegate::refreshForegroundLifecycle() { m_rounds->refreshForegroundLifecycle(); }

bool AppDelegate::isForegroundEngineBusy() const { return m_rounds && m_rounds->isForegroundEngineBusy(); }

bool AppDelegate::isForegroundTranscriptionBusy() const
{
    return m_rounds && m_rounds->isForegroundTranscriptionBusy();
}

// Takes one of three paths. An active session is cancelled after its archive step. With an idle
// session whose cancellation the recorder defers, recorder and session are left alone. Otherwise
// both are cancelled here and the display is reset at the end. File work is handled in all three
// cases.
void AppDelegate::cancelProcessing()
{
    // The broad cancel (the tray's and main window's): everything that processes stops.
    // Before the services are built (a window raised by a second launch in the first
    // moments) nothing runs that could be cancelled.
    if (!m_rounds || !m_recorder)
        return;
    if (const auto id = m_rounds->currentAssistantRequestID(); id && m_services.answerWindow.cancelPendingRequest)
        m_services.answerWindow.cancelPendingRequest(*id);
    // Both answers are taken before anything below is cancelled, because the cancels can change
    // them and the last block must judge by the state at entry. The recorder is asked to defer
    // even when the session is active, so this call must not be folded into the branch.
    const bool sessionActive = m_session && m_session->isActive();
    const bool deferred = m_recorder->deferProcessingCancellation();
    if (sessionActive)
        m_session->cancelAfterArchive();
    else if (!deferred) {
        m_recorder->cancelRecording();
        // Goes through the accessor because the session may not have been built yet on this path.
        dictationSession().cancel();
    }
    // The user's own files stop too: their submissions, retries and jobs. The pipeline
    // run itself is cancelled only while no other job (one an agent sent) waits or runs.
    if (m_services.djiMic.transcriptionQueue)
        if (FileTranscriptionQueue *queue = m_services.djiMic.transcriptionQueue())
            queue->cancelActiveProcessing();
    // A single active job is enough to spare the pipeline: statuses finished, active, finished
    // give true. Without a job manager the flag stays false and the pipeline is cancelled.
    bool agentJobWaits = false;
    if (m_services.fileJobs.jobManager)
        if (const TranscriptionJobManager *jobs = m_services.fileJobs.jobManager())
            for (const JobSnapshot &job : jobs->jobs())
                agentJobWaits = agentJobWaits || isActive(job.status);
    if (!agentJobWaits && m_services.fileJobs.cancelPipeline)
        m_services.fileJobs.cancelPipeline();
    // Runs just for the path that cancelled directly. With an active session or a deferred
    // cancellation, work may still be winding down, so HUD, busy flag and status are not forced to
    // idle here.
    if (!sessionActive && !deferred) {
        const HUDSlot &hud = m_services.hud;
        if (hud.setProcessingSessionActive)
            hud.setProcessingSessionActive(false);
        if (hud.recorder.present)
            hud.recorder.present(RecordingHUDPort::State::cancelled, QString());
        m_recorder->setTranscribing(false);
        m_appState->setCurrentStatus(PipelineStatus::idle);
        m_appState->setCurrentTaskDescription(QStringLiteral("已取消"));
        m_appState->setProgress(0);
    }
}

ForegroundRounds &AppDelegate::foregroundRounds() { return *m_rounds; }

} // namespace brintovale
