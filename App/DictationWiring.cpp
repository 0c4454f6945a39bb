// The road of one dictation: the recorder, the forwarder that turns a finished
// recording into a request, the session that runs it, and the projection of its
// events into AppState and the HUD.
#include "App/RecorderDeviceForwarder.h"
#include "App/SpeechModelWiring.h"
#include "App/AppDelegate.h"
#include "Services/ModelStore/ModelManager.h"
#include "App/AppState.h"
#include "App/ForegroundRounds.h"

#include "Models/L10n.h"
#include "Models/RawValueEnum.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/Capture/AudioRecorderRunStore.h"
#include "Services/Capture/CaptureScheduler.h"
#include "Services/DictationSession/DictationSession.h"
#include "Services/DictationSession/DictationSessionLive.h"
#include "Services/DictationState/AudioRecorderEventForwarder.h"
#include "Services/Vocabulary/VocabularySourceIdentity.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationRecoveryRows.h"
#include "Services/DictationState/DictationRoundCoordinator.h"
#include "Services/DictationState/ForegroundDictationProjection.h"
#include "Services/DictationState/RealtimeDictationProjectionService.h"
#include "Services/History/AudioArchive.h"
#include "Services/DictationState/WindowResultSurface.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/LanguageModels/AskAnythingFailureFormatter.h"
#include "Services/TwoStageDictation/TwoStageDictationContracts.h"

#include <QFileInfo>

namespace brintovale {

namespace {

// The word a recovery row stores for its mode. Dictate leaves the switch and shares the last
// return, so a value outside the three cases also reads as "dictate".
QString modeWord(DictationMode mode)
{
    switch (mode) {
    case DictationMode::translate: return QStringLiteral("translate");
    case DictationMode::askAnything: return QStringLiteral("ask");
    case DictationMode::dictate: break;
    }
    return QStringLiteral("dictate");
}

// The name for the log line: the kinds are tried one after another, and whatever matches none is
// called "terminal". A new kind of event needs its own line here, or it is logged as the end of a
// run.
QString eventName(const DictationEvent &event)
{
    if (event.as<DictationEvent::Archived>()) return QStringLiteral("archived");
    if (event.as<DictationEvent::Transcribed>()) return QStringLiteral("transcribed");
    if (event.as<DictationEvent::Processed>()) return QStringLiteral("processed");
    if (event.as<DictationEvent::AgentOutput>()) return QStringLiteral("agentOutput");
    if (event.as<DictationEvent::Delivered>()) return QStringLiteral("delivered");
    if (event.as<DictationEvent::Recovery>()) return QStringLiteral("recovery");
    if (event.as<DictationEvent::Progress>()) return QStringLiteral("progress");
    if (event.as<DictationEvent::Delivering>()) return QStringLiteral("delivering");
    if (event.as<DictationEvent::Waiting>()) return QStringLiteral("waiting");
    return QStringLiteral("terminal");
}

// The HUD as the projections see it: the HUD slot's presenter when there is one.
class SlotHUDPresenter final : public DictationHUDPresenting {
public:
    // Holds the slot by reference, not the presenter in it, so a HUD wired later is picked up by
    // the next present(); until then states are dropped. The slot has to outlive this object.
    explicit SlotHUDPresenter(const HUDSlot &slot) : m_slot(slot) {}
    void present(const DictationHUDState &state, bool processing) override
    {
        if (m_slot.presenter)
            m_slot.presenter->present(state, processing);
    }

private:
    const HUDSlot &m_slot;
};

// The recovery list: the history slot's owner when there is one, otherwise the
// rows go straight into AppState, so nothing recoverable goes unlisted.
class SlotRecoveryRows final : public DictationRecoveryRows {
public:
    SlotRecoveryRows(const HistorySlot &slot, AppState &state) : m_slot(slot), m_state(state) {}

    // With an owner in the slot the whole job is its own and AppState is not touched here; the two
    // lists are never both written by one call.
    void projectRecovery(const DictationRecovery &recovery, const std::optional<QString> &replacing) override
    {
        if (m_slot.recoveryRows)
            return m_slot.recoveryRows->projectRecovery(recovery, replacing);
        // The replaced row goes only when it names another file. If both paths come out of
        // canonicalPath equal, nothing is removed first.
        if (replacing && canonicalPath(*replacing) != canonicalPath(recovery.url))
            removeRecoveryRows(*replacing, std::nullopt);
        // No time is passed with the row, unlike in preserveBusyRecording, which passes the
        // present one.
        m_state.addRecoveryRecording(recovery.url, modeWord(recovery.mode), std::nullopt, recovery.sourceEventID,
                                     std::nullopt, true, recovery.recoveryDisposition, false, true,
                                     *UserDefaults::standard());
    }
    // Removes the rows that match either the file or the source event. With neither given, nothing
    // matches and the list stays as it is.
    void removeRecoveryRows(const std::optional<QString> &url, const std::optional<QUuid> &sourceEventID) override
    {
        if (m_slot.recoveryRows)
            return m_slot.recoveryRows->removeRecoveryRows(url, sourceEventID);
        // Empty when no file was given. The filter below tests url before it compares, so that
        // empty path never matches a row.
        const QString path = url ? canonicalPath(*url) : QString();
        QList<RecoveryRecording> rows = m_state.recoveryRecordings();
        const auto before = rows.size();
        rows.removeIf([&](const RecoveryRecording &r) {
            return (url && canonicalPath(r.url) == path) || (sourceEventID && r.sourceEventID == sourceEventID);
        });
        // Written back only when a row went, so a call that matches nothing does not set the list
        // again.
        if (rows.size() != before)
            m_state.setRecoveryRecordings(rows);
    }
    // The first row in list order that matches by file or by event wins. If row 1 has the event
    // and row 2 has the file, row 1 is returned.
    std::optional<RecoveryRecording> recoveryRecording(const QString &url, const QUuid &sourceEventID) const override
    {
        if (m_slot.recoveryRows)
            return m_slot.recoveryRows->recoveryRecording(url, sourceEventID);
        const QString path = canonicalPath(url);
        for (const RecoveryRecording &r : m_state.recoveryRecordings())
            if (canonicalPath(r.url) == path || r.sourceEventID == sourceEventID)
                return r;
        return std::nullopt;
    }

private:
    const HistorySlot &m_slot;
    AppState &m_state;
};

} // namespace

// Makes the recorder that the session, the forwarder and the realtime projection are built on, so
// it has to run before any of them. The ports keep addresses of slots inside m_services, which
// must stay in place as long as the recorder uses them.
void AppDelegate::buildRecorder()
{
    AudioRecorderPorts ports = AudioRecorderPorts::standard();
    // The HUD slot is read at each call: the HUD is wired after the recorder exists.
    const HUDSlot *hud = &m_services.hud;
    ports.hud.setProcessingSessionActive = [hud](bool v) {
        if (hud->recorder.setProcessingSessionActive) hud->recorder.setProcessingSessionActive(v);
    };
    ports.hud.present = [hud](RecordingHUDPort::State s, const QString &text) {
        if (hud->recorder.present) hud->recorder.present(s, text);
    };
    ports.hud.clearRetry = [hud] {
        if (hud->recorder.clearRetry) hud->recorder.clearRetry();
    };
    ports.hud.updateRecordingProgress = [hud](double elapsed, double limit) {
        if (hud->recorder.updateRecordingProgress) hud->recorder.updateRecordingProgress(elapsed, limit);
    };
    ports.hud.updateCountdown = [hud](int seconds) {
        if (hud->recorder.updateCountdown) hud->recorder.updateCountdown(seconds);
    };
    ports.hud.resetRecordingProgress = [hud] {
        if (hud->recorder.resetRecordingProgress) hud->recorder.resetRecordingProgress();
    };
    // Read at each call like the HUD slot: with no answer window wired, the request simply goes
    // unannounced.
    const AnswerWindowSlot *answer = &m_services.answerWindow;
    ports.answerWindow.beginRequest = [answer](const QUuid &id) {
        if (answer->beginRequest) answer->beginRequest(id);
    };
    ports.dravikDevice = makeRecorderDeviceForwarder(&m_services.recorderDevice);
    // The ports are moved into the recorder here, so each hook has to be set above this line.
    m_recorder = std::make_unique<AudioRecorder>(std::move(ports), CaptureScheduler::system());

    QPointer<AppDelegate> self(this);
    // Capture events can arrive while no rounds exist, or after the delegate is gone; both are
    // checked at each event, and such an event is dropped.
    m_recorder->onCaptureLifecycle = [self](const CaptureLifecycleEvent &event) {
        if (self && self->m_rounds) self->m_rounds->handleCaptureLifecycle(event);
    };
}

// Runs on the first dictationSession() call. The recorder must exist by then, since its plain
// pointer is handed over here.
void AppDelegate::buildSession()
{
    DictationSessionLiveOptions options;
    options.recorder = m_recorder.get();
    const VocabularySlot *vocabulary = &m_services.vocabulary;
    // Asked for at each call, so a run sees the vocabulary of its own time; without a source it
    // gets an empty snapshot.
    options.vocabulary = [vocabulary] {
        return vocabulary->promptSnapshot ? vocabulary->promptSnapshot() : VocabularyPromptSnapshot{};
    };
    // Read once, unlike the vocabulary: a router put in the slot after the session is built does
    // not reach it.
    options.agentRouter = m_services.agents.router; // none: an agent dispatch fails with "no agent"
    m_session = std::make_unique<DictationSession>(
        DictationSessionDependencies::live(TranscriptionHistory::shared(), options));
    QPointer<AppDelegate> self(this);
    m_session->onRunFinished = [self] {
        if (self) self->refreshForegroundLifecycle();
    };
}

// Connects the recorder's finished recordings to the delegate. Each hook holds a QPointer and does
// nothing, or answers null or false, once the delegate is gone.
void AppDelegate::buildForwarder()
{
    QPointer<AppDelegate> self(this);
    AudioRecorderEventForwarder::OwnerHooks hooks;
    hooks.startDictation = [self](const DictationRequest &request, const QString &inputPath) {
        // The returned task is dropped on purpose of the hook's void result: a QCoro task starts
        // at the call and runs to its end without being held, so the forwarder does not wait for
        // the dictation.
        if (self) self->beginDictation(request, inputPath);
    };
    // Looks at m_session itself, not dictationSession(), which would build a session just to find
    // that it has nothing to cancel.
    hooks.cancelActiveSessionAfterArchive = [self] {
        if (self && self->m_session && self->m_session->isActive())
            self->m_session->cancelAfterArchive();
    };
    hooks.realtimeProjection = [self]() -> RealtimeDictationProjectionService * {
        return self ? &self->realtimeProjectionService() : nullptr;
    };
    // False tells the forwarder that no round was started for its claim.
    hooks.startContinuousRound = [self](const AudioRecorderEventForwarder::ContinuousClaim &c) {
        if (!self || !self->m_rounds)
            return false;
        // The two claims are separate types, copied field by field: a field added to the
        // forwarder's claim reaches the round only if it is copied here too.
        ForegroundRounds::Claim claim;
        claim.token = c.token;
        claim.artifact = c.artifact;
        claim.mode = c.mode;
        claim.origin = c.origin;
        claim.targetLanguageOverride = c.targetLanguageOverride;
        claim.inputPath = c.inputPath;
        claim.cancelRequested = c.cancelRequested;
        claim.captureGeneration = c.captureGeneration;
        return self->m_rounds->startContinuousRound(claim);
    };
    hooks.projectRetainedCaptureFailure = [self](const DictationRecovery &recovery, const QString &message) {
        if (self) self->foregroundDictationProjection().projectRetainedCaptureFailure(recovery, message);
    };
    hooks.releaseContinuousReservation = [self](quint64 token) {
        if (!self || !self->m_rounds)
            return;
        // Asks only for a coordinator that already exists; releasing a token is no reason to build
        // one.
        if (auto *coordinator = self->m_rounds->continuousRoundsIfBuilt())
            coordinator->cancel(DictationRoundQueue::RoundToken{token});
    };

    // The port and the run store below both refer to this recorder without owning it, and the run
    // store dereferences it at once, so it must not be null.
    AudioRecorder *recorder = m_recorder.get();
    AudioRecorderEventForwarder::RecorderPort port;
    port.setDelegate = [recorder](AudioRecorderDelegate *d) { recorder->setDelegate(d); };
    port.cancelPreparedDictation = [](const std::shared_ptr<TwoStageDictationHandoff> &handoff) {
        if (handoff)
            handoff->cancel();
    };
    // A run without a source event counts as evidence under its recording's stable identity.
    m_forwarder = std::make_shared<AudioRecorderEventForwarder>(
        std::move(hooks), std::make_shared<AudioRecorderRunStore>(*recorder), std::move(port),
        &VocabularySourceIdentity::persistentAudioIdentity);
    m_forwarder->install({}, {});
    // The weak link wins over the plain one, so a gone forwarder is never called.
    recorder->delegate = m_forwarder;
}

// Builds nothing, unlike the accessors below: buildRecorder() must have run before the first call.
AudioRecorder &AppDelegate::recorder() { return *m_recorder; }

DictationSession &AppDelegate::dictationSession()
{
    if (!m_session)
        buildSession();
    return *m_session;
}

AudioRecorderEventForwarder &AppDelegate::recorderEventForwarder()
{
    if (!m_forwarder)
        buildForwarder();
    return *m_forwarder;
}

// Built on first use, along with the recovery rows and the HUD presenter. Other methods call it
// just to have those two made, so they must stay part of this step.
ForegroundDictationProjection &AppDelegate::foregroundDictationProjection()
{
    if (!m_projection) {
        // These two come first because the projection gets plain pointers to them. The delegate's
        // members keep them alive and must do so as long as the projection is used.
        m_recoveryRows = std::make_shared<SlotRecoveryRows>(m_services.history, *m_appState);
        m_hudPresenter = std::make_shared<SlotHUDPresenter>(m_services.hud);
        ForegroundDictationProjection::Dependencies deps;
        deps.appState = m_appState;
        deps.audioRecoveryService = m_recoveryRows.get();
        deps.hud = m_hudPresenter.get();
        deps.resultSurface = std::make_shared<WindowResultSurface>(m_services.answerWindow.window);
        deps.archiveRoot = AppPaths::applicationSupportURL() + QStringLiteral("/AudioHistory");
        deps.render = m_appState->renderer();
        deps.askFailureMessage = [](const QString &error, const std::optional<QString> &saved,
                                    const std::optional<QString> &cause, bool agentFailure) {
            return AskAnythingFailureFormatter::message(error, saved ? std::optional<QUrl>(QUrl::fromLocalFile(*saved))
                                                                     : std::nullopt,
                                                        cause, agentFailure);
        };
        deps.speechModelGap = [] {
            const SpeechModelStatus &model = speechModelStatus();
            // The first value says that the model is missing. It is false while a check still
            // runs: not ready and checking gives false, not ready and not checking gives true.
            return ForegroundDictationProjection::Dependencies::SpeechModelGap{!model.ready() && !model.checking(),
                                                                               model.offersDownload()};
        };
        // The connection below is made once, together with the projection, so the shared model
        // manager has to exist by then for its changes to be heard.
        m_projection = std::make_unique<ForegroundDictationProjection>(std::move(deps));
        // A failure shown for want of the speech model goes once the model is in place:
        // every surface that shows the status follows without a restart.
        if (const std::shared_ptr<ModelManager> models = ModelManager::shared())
            connect(models.get(), &ModelManager::changed, this, [this] {
                // Refreshed before ready() is read, so the answer reflects the change just
                // announced. Changes that leave the model unready end here, with the failure still
                // shown.
                SpeechModelStatus &model = speechModelStatus();
                model.refresh();
                if (!model.ready())
                    return;
                if (m_projection)
                    m_projection->speechModelArrived();
                if (m_services.hud.withdrawSpeechModelOffer)
                    m_services.hud.withdrawSpeechModelOffer();
            }, Qt::QueuedConnection);
    }
    return *m_projection;
}

RealtimeDictationProjectionService &AppDelegate::realtimeProjectionService()
{
    if (!m_realtimeProjection) {
        foregroundDictationProjection(); // builds the HUD presenter
        RealtimeDictationProjectionService::Dependencies deps;
        deps.appState = m_appState;
        deps.hud = m_hudPresenter.get();
        deps.runStore = std::make_shared<AudioRecorderRunStore>(*m_recorder);
        deps.render = m_appState->renderer();
        deps.audioDuration = [](const QString &url) { return AudioArchive::audioDuration(url); };
        deps.saveTranscripts = [](const QString &text, const QString &folder) {
            // The same text is saved as both the raw and the final transcript.
            AudioArchive::saveRawTranscript(text, folder);
            AudioArchive::saveTranscript(text, folder);
        };
        m_realtimeProjection = std::make_unique<RealtimeDictationProjectionService>(std::move(deps));
        QPointer<AppDelegate> self(this);
        // The captures of a coroutine lambda live in the stored function, not in the coroutine's
        // frame. So self is read only before the co_await; reading it afterwards would need the
        // function to be still alive.
        m_realtimeProjection->onCompletion = [self]() -> QCoro::Task<> {
            if (self && self->m_services.history.runScheduledRetention)
                co_await self->m_services.history.runScheduledRetention();
        };
    }
    return *m_realtimeProjection;
}

// Takes its arguments by value because the coroutine can outlive the caller's own, as it does when
// the forwarder's hook drops the task.
QCoro::Task<DictationResult> AppDelegate::beginDictation(DictationRequest request, QString inputPath)
{
    const QUuid operationID = QUuid::createUuid();
    DictationSession &session = dictationSession();
    // Only a request that finds the session idle is recorded as the foreground run. One that comes
    // in while another runs must not overwrite that run's input path; its refusal arrives as an
    // Ignored event.
    if (!session.isActive()) {
        m_rounds->foregroundRunStarted(operationID, request);
        recorderEventForwarder().setActiveInputPath(inputPath);
    }
    QPointer<AppDelegate> self(this);
    // Copies the request and path, since events go on arriving after the call that started the
    // run.
    auto onEvent = [self, request, inputPath](const DictationEvent &event) {
        if (self) self->handleDictationEvent(event, request, inputPath);
    };
    auto running = session.start(request, operationID, std::move(onEvent));
    co_return co_await std::move(running);
}

// Takes each event of a run in a fixed order: log, observer, recorder and device, then the
// projection. Ignored requests stop before the projection.
void AppDelegate::handleDictationEvent(const DictationEvent &event, const DictationRequest &request,
                                       const QString &inputPath)
{
    // A headless run shows no steps, only its end. Its Archived event stops here too, so the
    // recorder is not marked as transcribing for it.
    const bool headless = request.execution == DictationRequest::Execution::headless;
    if (headless && !event.isTerminal())
        return;
    const RecordingArtifact &artifact = request.artifact;
    // One line per step, so the time each took can be read from the log.
    static const AppLog eventLog(QStringLiteral("App"));
    if (!event.as<DictationEvent::Progress>())
        eventLog.info(QStringLiteral("dictation.event %1 sourceEventID=%2")
                      .arg(eventName(event), artifact.sourceEventID.toString(QUuid::WithoutBraces)));
    if (const auto &observer = recorderEventForwarder().eventObserver())
        observer(artifact.sourceEventID, event);
    if (event.as<DictationEvent::Archived>())
        m_recorder->setTranscribing(true);
    if (const auto *terminal = event.as<DictationEvent::Terminal>()) {
        // Done for each terminal event, ignored ones included, so it stands before the early
        // return.
        recorderEventForwarder().releaseHandoff(artifact.url);
        if (const auto *ignored = std::get_if<DictationResult::Ignored>(&terminal->result.value)) {
            if (ignored->reason == DictationIgnoredReason::busy) {
                // A foreground recording refused as busy would otherwise go unlisted, so it is
                // kept for a retry. A headless request's file is left to its caller.
                if (!headless)
                    preserveBusyRecording(request);
                if (m_services.recorderDevice.processingFinished)
                    m_services.recorderDevice.processingFinished(artifact.url, true);
            }
            // An ignored request did not run, so the input path, the assistant request and the
            // projection, which may belong to the run in progress, are left alone.
            return;
        }
        // Only Failed counts: a completed, empty or cancelled run is reported to the device as not
        // failed.
        const bool failed = std::holds_alternative<DictationResult::Failed>(terminal->result.value);
        if (m_services.recorderDevice.processingFinished)
            m_services.recorderDevice.processingFinished(artifact.url, failed);
        // Cleared only while it still names this run's input. If a run on "a.wav" ends after
        // "b.wav" was set, "b.wav" stays.
        if (recorderEventForwarder().activeInputPath() == inputPath)
            recorderEventForwarder().setActiveInputPath(QString());
        m_rounds->finishAssistantRequest(artifact.sourceEventID);
        if (m_services.history.runScheduledRetention) {
            QPointer<AppDelegate> self(this);
            // Queued so that the cleanup starts after this event has been projected below. The
            // slot is checked again then, as it may have changed meanwhile.
            QMetaObject::invokeMethod(this, [self] {
                if (self && self->m_services.history.runScheduledRetention)
                    self->m_services.history.runScheduledRetention();
            }, Qt::QueuedConnection);
        }
    }
    ForegroundDictationProjection &projection = foregroundDictationProjection();
    // Set before project(), so that the event is shown with regard to whether a capture is on at
    // this moment.
    projection.setCaptureVisualActive(m_recorder->hasActiveCapture());
    projection.project(event, artifact, inputPath, request.mode, request.origin, request.execution);
}

QCoro::Task<DictationResult> AppDelegate::handleDictation(QString url, DictationMode mode,
                                                          std::optional<TranscriptionModel> modelOverride)
{
    DictationRequest request;
    request.artifact.url = url;
    request.artifact.sourceEventID = QUuid::createUuid();
    request.mode = mode;
    if (modelOverride)
        request.modelOverride = rawValue(*modelOverride);
    request.origin = DictationRequest::Origin::headless();
    request.execution = DictationRequest::Execution::headless;
    buildHeadlessDictationRoad();
    QPointer<AppDelegate> self(this);
    // The run is tracked under the canonical path, while the artifact keeps the path as the caller
    // gave it.
    auto running = beginDictation(request, canonicalPath(url));
    const DictationResult result = co_await std::move(running);
    // The delegate may have gone during the wait. The result is a local copy and can still be
    // returned, but no member may be touched.
    if (!self)
        co_return result;
    AppState &state = *m_appState;
    // An Ignored result matches none of these branches and leaves the status as it was, since it
    // may describe another run.
    if (std::holds_alternative<DictationCompleted>(result.value)) {
        state.setCurrentStatus(PipelineStatus::complete);
        state.setErrorMessage(std::nullopt);
    } else if (std::holds_alternative<DictationResult::NoContent>(result.value)
               || std::holds_alternative<DictationResult::Cancelled>(result.value)) {
        state.setCurrentStatus(PipelineStatus::idle);
        state.setErrorMessage(std::nullopt);
    } else if (const auto *failed = std::get_if<DictationResult::Failed>(&result.value)) {
        state.setCurrentStatus(PipelineStatus::error);
        // Past the transcript the transcription did not fail.
        const bool afterTranscript = failed->stage == DictationStage::skill || failed->stage == DictationStage::agent
                                     || failed->stage == DictationStage::delivery;
        // A failure at delivery, for example, reads "processing failed"; one at an earlier stage
        // than these three reads "transcription failed".
        state.setCurrentTaskDescription(afterTranscript ? QStringLiteral("处理失败") : QStringLiteral("转写失败"));
        state.setErrorMessage(failed->error);
        if (failed->recovery) {
            foregroundDictationProjection(); // builds the recovery rows
            // Passing url as the replaced file drops the input's own row when the recovery names
            // another file, so one recording is not listed twice.
            m_recoveryRows->projectRecovery(*failed->recovery, url);
        }
    }
    co_return result;
}

// Keeps a recording the busy session refused: a copy if one can be made, else the original, else
// only a message.
void AppDelegate::preserveBusyRecording(const DictationRequest &request)
{
    const RecordingArtifact &artifact = request.artifact;
    // Stays empty both when no history owner is wired and when the owner could make no copy; the
    // two are treated alike below.
    std::optional<QString> copy;
    if (m_services.history.preserveBusyArtifact)
        copy = m_services.history.preserveBusyArtifact(artifact, request.mode);
    auto addRow = [&](const QString &url) {
        m_appState->addRecoveryRecording(url, modeWord(request.mode), QDateTime::currentDateTimeUtc(),
                                         artifact.sourceEventID, std::nullopt, true, std::nullopt, false, true,
                                         *UserDefaults::standard());
    };
    if (copy) {
        addRow(*copy);
        return;
    }
    const QFileInfo source(artifact.url);
    QString message;
    // The original is listed only if it is a readable regular file. isFile() follows links and is
    // true for a link to a file, hence the separate isSymLink() test.
    if (source.exists() && source.isReadable() && source.isFile() && !source.isSymLink()) {
        addRow(artifact.url);
        message = QStringLiteral("录音副本保存失败；原始录音仍保留，可稍后重试");
    } else {
        message = QStringLiteral("录音副本保存失败；无法验证原始录音，请检查权限或磁盘空间后重试");
    }
    // Reached only without a copy; the message says whether the original is still there to retry
    // from.
    foregroundDictationProjection().projectBusyPreservationFailure(L10n::translated(message), artifact.sourceEventID);
}

} // namespace brintovale
