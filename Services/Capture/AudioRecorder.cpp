/*
 * Takes one dictation recording from the start request through permission, storage lease and
 * capture to the hand-off of the finished file. Operations and capture reports ask m_machine for
 * commands, and perform carries these out on the session, HUD, ports and delegate. Capture reports
 * are checked against the run's generation, so late ones from a finished or replaced run are
 * dropped. Work that waits holds a weak reference and checks again afterwards. The computer
 * microphone and the handheld recorder share this path, but the handheld one first loads a model
 * and counts as recording from its first audio.
 */
#include "Services/Capture/AudioRecorder.h"
#include "Platform/Core/ExceptionText.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/MainThread.h"
#include "Services/Capture/CaptureEventProxy.h"
#include "Services/Capture/CaptureScheduler.h"
#include "Services/Capture/DravikCaptureError.h"
#include "Services/Capture/DravikCapturing.h"
#include "Services/Capture/EarlyMicrophone.h"
#include "Services/Capture/DravikRecorderDevice.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/RealtimeDictationProjectionService.h"
#include "Services/Recognition/BackgroundChunkTranscriber.h"
#include <QPromise>
#include <cmath>
#include <qcoro/qcorofuture.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>

namespace brintovale {

using Cmd = RecordingStateMachine::Command;
using K = RecordingStateMachine::Command::Kind;
using HUD = RecordingHUDPort::State;

namespace {
// canonicalFilePath resolves symbolic links but returns an empty string for a file that does not
// exist. The fallback then cleans the text alone, so "/a/./b.wav" still compares equal to
// "/a/b.wav".
QString standardPath(const QString &p)
{
    const QString c = QFileInfo(p).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(p) : c;
}
QString idText(const QUuid &id) { return id.toString(QUuid::WithoutBraces); }
} // namespace

QString AudioRecorder::rawValue(InputSource s)
{
    return s == InputSource::aiDravik ? QStringLiteral("ai-dravik") : QStringLiteral("computer-microphone");
}

// Reverses rawValue, so the two strings must stay in step with it. Unknown text gives nullopt,
// which leaves the choice of a default to the caller.
std::optional<AudioRecorder::InputSource> AudioRecorder::inputSourceFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("computer-microphone")) return InputSource::computerMicrophone;
    if (raw == QLatin1String("ai-dravik")) return InputSource::aiDravik;
    return std::nullopt;
}

// Pairs of file name and exact content. removeEmptyRecordingFolder treats a folder holding nothing
// but such files as empty, so a name added here makes that file deletable.
const std::vector<std::pair<QString, QString>> &AudioRecorder::recordingFolderMarkers()
{
    static const std::vector<std::pair<QString, QString>> markers{{QStringLiteral(".recovery-buffer"), QStringLiteral("v1")},
                                                                  {QStringLiteral(".brintovale-folder-view-v1"), QStringLiteral("1")}};
    return markers;
}

// A null scheduler or gate is replaced by the standard one. Both configuration notifications lead
// to prepareRealtimeIfNeeded on the main thread, and the same call is queued once here so the
// status is settled at start-up too.
AudioRecorder::AudioRecorder(AudioRecorderPorts ports, std::shared_ptr<CaptureScheduler> scheduler,
                             std::unique_ptr<RecordingStartGate> gate, QObject *parent)
    : QObject(parent), m_ports(std::move(ports)), m_scheduler(scheduler ? std::move(scheduler) : CaptureScheduler::system()),
      m_startGate(gate ? std::move(gate) : std::make_unique<RecordingStartGate>())
{
    if (!LaunchEnvironment::isUnitTestHost() && m_ports.publishRealtimeStatus)
        m_ports.publishRealtimeStatus(label(m_machine.realtimeStartupStatus));
    // The handler may be called on the posting thread: it only queues the work.
    auto selfRef = weakRef();
    auto onChange = [selfRef](const Notification &) {
        runOnMain([selfRef] {
            if (auto *self = selfRef.get()) self->prepareRealtimeIfNeeded();
        });
    };
    m_realtimeConfigObservation = NotificationObservation(QStringLiteral("RealtimeDictationConfigChanged"), onChange);
    m_modelDirectoryObservation = NotificationObservation(QStringLiteral("ModelDirectoryChanged"), onChange);
    runOnMain([selfRef] {
        if (auto *self = selfRef.get()) self->prepareRealtimeIfNeeded();
    });
}

void AudioRecorder::prepareRealtimeIfNeeded()
{
    // Whatever the new configuration says, the outcome is the disabled status, since no live
    // preview runs during a recording here. The machine's field is written first, then the command
    // publishes the matching label.
    if (m_ports.releaseRealtimeWarmup) m_ports.releaseRealtimeWarmup();
    m_machine.realtimeStartupStatus = RealtimeStartupStatus::disabled;
    machineUpdated();
    perform(Cmd::setRealtimeStatus(RealtimeStartupStatus::disabled, std::nullopt));
}

AudioRecorder &AudioRecorder::shared()
{
    // Allocated at first use and not deleted, so no destructor runs for it when the process exits.
    static AudioRecorder *recorder = new AudioRecorder(AudioRecorderPorts::standard(), CaptureScheduler::system());
    return *recorder;
}

AudioRecorder::~AudioRecorder()
{
    *m_alive = false;
    // The countdown callbacks hold a plain this. Cancelling them here, along with their check that
    // m_alive still exists, keeps a pending tick from running on a destroyed recorder.
    invalidateCountdownTimer();
}

QString AudioRecorder::render(const QString &key, const QStringList &args) const
{
    if (m_ports.render) return m_ports.render(key, args);
    // Without a translation port the key itself is the text, and {0}, {1} and so on are filled in
    // order: "{0}s" with the argument "5" becomes "5s".
    QString out = key;
    for (int i = 0; i < args.size(); ++i) out.replace(QStringLiteral("{%1}").arg(i), args.at(i));
    return out;
}

void AudioRecorder::hudError(const QString &text)
{
    if (m_ports.hud.setProcessingSessionActive) m_ports.hud.setProcessingSessionActive(false);
    if (m_ports.hud.present) m_ports.hud.present(HUD::error, text);
}

void AudioRecorder::setDelegate(AudioRecorderDelegate *d)
{
    // The recorder does not own this pointer. The token from liveness() expires with the delegate
    // and is what later tells currentDelegate that the pointer may no longer be used.
    m_delegatePointer = d;
    m_delegatePointerAlive = d ? d->liveness() : std::weak_ptr<const void>();
}

std::shared_ptr<AudioRecorderDelegate> AudioRecorder::currentDelegate() const
{
    // The weak pointer wins and yields a real share of ownership. The raw pointer is the second
    // choice, and is used just while its liveness token has not expired.
    if (auto d = delegate.lock()) return d;
    if (!m_delegatePointer || m_delegatePointerAlive.expired()) return nullptr;
    // Sharing with an empty owner gives a pointer without a reference count: dropping it deletes
    // nothing, and holding it does not keep the delegate alive. Callers should use it at once and
    // not store it.
    return std::shared_ptr<AudioRecorderDelegate>(std::shared_ptr<void>(), m_delegatePointer); // not owned
}

// Like the setters after it, returns early on an unchanged value, so the signal stands for a real
// change. The field is stored before the signal, so a connected slot reads the new value.
void AudioRecorder::setRecording(bool v)
{
    if (m_isRecording == v) return;
    m_isRecording = v;
    Q_EMIT isRecordingChanged();
}

void AudioRecorder::setTranscribing(bool v)
{
    if (m_isTranscribing == v) return;
    m_isTranscribing = v;
    Q_EMIT isTranscribingChanged();
}

void AudioRecorder::setAudioLevel(float v)
{
    if (m_audioLevel == v) return;
    m_audioLevel = v;
    Q_EMIT audioLevelChanged();
}

void AudioRecorder::setCountdownRemaining(int v)
{
    if (m_countdownRemaining == v) return;
    m_countdownRemaining = v;
    Q_EMIT countdownRemainingChanged();
}

// A handheld start stays "requested" after the gate has admitted it, until its first audio arrives
// and clears m_dravikArming.
bool AudioRecorder::isStartRequested() const { return m_startGate->isPending() || m_dravikArming; }
// The widest of the three activity tests: a machine state other than idle is enough, even with no
// session open and nothing being recorded.
bool AudioRecorder::hasActiveCapture() const
{
    return isStartRequested() || m_isRecording || m_captureSession || m_captureHandoffPending ||
           m_machine.state != RecordingStateMachine::State::idle;
}
// Counts transcription as work but leaves out the hand-off of a finished file, unlike the test
// below, which does the reverse.
bool AudioRecorder::hasActiveAudioWork() const
{
    return isStartRequested() || m_isRecording || m_isTranscribing || m_captureSession;
}
bool AudioRecorder::hasActiveCaptureIO() const
{
    return isStartRequested() || m_isRecording || m_captureSession || m_captureHandoffPending;
}
// The reservation is looked for in three places because it moves: pending until the session
// begins, active during the capture, and its token is kept beside the active admission until the
// run is settled or handed over.
bool AudioRecorder::isContinuousCapture() const
{
    return m_activeContinuousAdmission || m_pendingContinuousAdmission || m_continuousReservationToken;
}

TranscriptionModel AudioRecorder::selectedModel() const
{
    return m_ports.selectedModel ? m_ports.selectedModel() : TranscriptionModel::qwen3ASR06B4Bit;
}

std::optional<QString> AudioRecorder::runTargetLanguage() const
{
    // Outside translate mode the answer is nullopt even when an override is set. In translate mode
    // the override for this run wins over the preference.
    if (m_currentMode != DictationMode::translate) return std::nullopt;
    if (m_overrideTargetLanguage) return m_overrideTargetLanguage;
    return m_ports.targetLanguage ? std::optional(m_ports.targetLanguage()) : std::nullopt;
}

// Null both without a session and with a microphone session, so the result also serves as the test
// for a handheld capture.
DravikCapturing *AudioRecorder::dravikSession() const { return dynamic_cast<DravikCapturing *>(m_captureSession.get()); }

// Returns nullopt for a microphone run or without a device, and endPhase ignores nullopt. Callers
// can therefore pair the two calls without asking which source is in use.
std::optional<quint64> AudioRecorder::beginPhase(DravikPreparationPhase phase)
{
    if (!m_dravikRequested || !m_ports.dravikDevice) return std::nullopt;
    return m_ports.dravikDevice->beginPreparationPhase(phase);
}

void AudioRecorder::endPhase(std::optional<quint64> stamp)
{
    if (stamp && m_ports.dravikDevice) m_ports.dravikDevice->endPreparationPhase(stamp);
}

// ---- Operations ----

void AudioRecorder::openEarlyMicrophone()
{
    if (!m_ports.openEarlyMicrophone || m_earlyMicrophone) return;
    // The microphone is opened ahead of time just when nothing else is going on. A pending start,
    // an open session, a running transcription or an unfinished hand-off each rule it out.
    if (m_machine.state != RecordingStateMachine::State::idle || m_captureSession || m_startGate->isPending() ||
        m_isTranscribing || m_captureHandoffPending)
        return;
    m_earlyMicrophone = m_ports.openEarlyMicrophone(m_scheduler->uptime());
    if (!m_earlyMicrophone) return;
    auto selfRef = weakRef();
    // If no recording takes the microphone over within the hold time, it is closed again.
    // beginSessionIO cancels this timer when it adopts the microphone.
    m_earlyMicrophoneExpiry = m_scheduler->after(earlyMicrophoneHoldSeconds, [selfRef] {
        if (auto *self = selfRef.get()) self->dropEarlyMicrophone(QStringLiteral("notAdopted"));
    });
}

void AudioRecorder::dropEarlyMicrophone(const QString &reason)
{
    // The timer goes first, before the test for a microphone, so a call that finds none open still
    // leaves no expiry behind. Repeated calls are harmless, and the log line appears just when a
    // microphone was really dropped.
    if (m_earlyMicrophoneExpiry) m_earlyMicrophoneExpiry->cancel();
    m_earlyMicrophoneExpiry.reset();
    if (!m_earlyMicrophone) return;
    m_earlyMicrophone.reset();
    m_log.info(QStringLiteral("capture.early dropped reason=") + reason);
}

// Returns whether a start is now waiting at the gate, not whether recording has begun. With a
// hand-off or another start under way it returns false without asking the machine.
bool AudioRecorder::startRecording(InputSource inputSource)
{
    if (m_captureHandoffPending || isStartRequested()) return false;
    // Source and model are fixed once per run. A call during a recording still goes to the machine
    // but must not change them, because the running session and its sample checks depend on both.
    if (!m_isRecording) {
        m_dravikRequested = inputSource == InputSource::aiDravik;
        // The selection is always held to the one model the handheld recorder runs.
        (void)selectedModel();
        m_dravikModel = m_dravikRequested ? std::optional(TranscriptionModel::qwen3ASR06B4Bit) : std::nullopt;
    }
    auto commands = m_machine.startRequested(m_isRecording);
    machineUpdated();
    perform(commands);
    return m_startGate->isPending();
}

void AudioRecorder::stopRecording()
{
    // Without a session there is nothing to stop or flush, so stopping a start that is still
    // waiting becomes a cancel.
    if (m_startGate->isPending() && !m_captureSession) {
        cancelRecording();
        return;
    }
    // Clearing the arming flag keeps late audio from starting the recording state after the stop.
    // The stopping flag in turn lets handleDravikSamples accept the audio that still arrives while
    // the device finishes.
    if (dravikSession()) {
        m_dravikArming = false;
        m_dravikStopping = true;
    }
    // Taken before the commands run, so it marks the moment of the request and not the end of the
    // file flush. Seconds become whole nanoseconds: 12.5 turns into 12500000000.
    assignObserved(m_lastStopInstant, ContinuousInstant{qint64(m_scheduler->continuousNow() * 1e9)}, &AudioRecorder::lastStopInstantChanged);
    invalidateCountdownTimer();
    auto commands = m_machine.stopRequested(false, static_cast<bool>(m_captureSession), m_isRecording, m_isTranscribing);
    machineUpdated();
    perform(commands);
}

void AudioRecorder::cancelRecording()
{
    // The early microphone is closed in every case below, even where the rest of the cancel does
    // nothing.
    dropEarlyMicrophone(QStringLiteral("cancelled"));
    // An interrupted recording without a session has nothing left to cancel, so its state is left
    // as it is.
    if (m_machine.state == RecordingStateMachine::State::interrupted && !m_captureSession) return;
    if (m_startGate->isPending() && !m_captureSession) {
        // Both ids are read before the cleanup, which clears m_currentPendingStartRequestID. The
        // device has to be told which preparation was cancelled, and without this copy that id
        // would be lost.
        const std::optional<QUuid> noted = m_activePreparationRequestID ? m_activePreparationRequestID : m_currentPendingStartRequestID;
        endPendingCaptureLifecycle(m_currentPendingStartRequestID);
        releasePendingContinuousAdmission(std::nullopt);
        m_startGate->cancel();
        m_machine.isStartRequested = false;
        m_machine.state = RecordingStateMachine::State::idle;
        machineUpdated();
        if (noted && m_ports.dravikDevice) m_ports.dravikDevice->preparationCancelled(*noted);
        m_activePreparationRequestID.reset();
        m_log.info(QStringLiteral("recording.start.cancelled reason=user"));
        if (m_ports.hud.setProcessingSessionActive) m_ports.hud.setProcessingSessionActive(false);
        if (m_ports.hud.present) m_ports.hud.present(HUD::cancelled, {});
        return;
    }
    // A continuous round has its own cancel, which keeps the reservation token for the run's later
    // settlement. The ordinary discard below is reached if that cancel declines.
    if (m_captureSession && m_activeCaptureGeneration && m_continuousReservationToken) {
        if (cancelContinuousCapture(*m_activeCaptureGeneration)) return;
    }
    if (m_dravikArming) {
        // Nothing recorded yet: the device is told to stop instead of the run being dropped.
        stopRecording();
        return;
    }
    invalidateCountdownTimer();
    // From here an ordinary recording is discarded: timers and gate first, then a waiting answer
    // request, then whatever the machine orders for the session and its file.
    m_startGate->cancel();
    if (m_currentMode == DictationMode::askAnything && m_currentVocabularySourceEventID && m_ports.answerWindow.cancelPendingRequest)
        m_ports.answerWindow.cancelPendingRequest(*m_currentVocabularySourceEventID);
    auto commands = m_machine.cancelTapped(false, static_cast<bool>(m_captureSession), m_isRecording, false);
    machineUpdated();
    perform(commands);
    // This follows the commands because cancelBackgroundASR may just have noted a failure under
    // the old owner id, and a discarded run must not report it. The new id also makes a consumer
    // still waiting in consumeBackgroundASRResult notice that the session has changed.
    m_backgroundOwnerID = QUuid::createUuid();
    m_backgroundCaptureIdentity.reset();
    m_cancelledBackgroundFailure.reset();
    m_log.info(QStringLiteral("Recording cancelled and discarded"));
}

// Cancels just the start the caller knows about. If that request was already replaced or admitted,
// the result is false and the newer state is left alone.
bool AudioRecorder::cancelPendingStart(const QUuid &expectedRequestID)
{
    if (!m_currentPendingStartRequestID || *m_currentPendingStartRequestID != expectedRequestID) return false;
    if (!m_startGate->isPending()) return false;
    cancelRecording();
    return true;
}

bool AudioRecorder::cancelContinuousCapture(CaptureGeneration expectedGeneration)
{
    if (!m_activeCaptureGeneration || !(*m_activeCaptureGeneration == expectedGeneration)) return false;
    if (!m_continuousReservationToken) return false;
    // Set before the commands run, because the deferred presentation copies the flag while they
    // are performed and currentRunMetadata passes it on. Set later, the HUD could still show
    // "transcribing" for a cancelled round.
    m_continuousCaptureCancelRequested = true;
    auto commands = m_machine.cancelTapped(false, static_cast<bool>(m_captureSession), m_isRecording, true);
    machineUpdated();
    perform(commands);
    return true;
}

// True means the cancel must wait: transcription is already shown but the capture session still
// has to deliver its file. The wish is stored, and handleCaptureSessionFinished passes it to the
// machine. With a live preview phase active the answer is false.
bool AudioRecorder::deferProcessingCancellation()
{
    if (m_machine.realtimePhase != RecordingStateMachine::RealtimePhase::inactive) return false;
    const bool deferred = m_captureSession && m_isTranscribing;
    if (deferred) assignObserved(m_processingCancellationPending, true, &AudioRecorder::processingCancellationHandoffChanged);
    return deferred;
}

void AudioRecorder::applyModeUpgradeFromShortcut(DictationMode mode)
{
    // The token is taken from the active admission, then the pending one, then the kept copy. With
    // a token present the hook may refuse the change, and the mode then stays as it was.
    std::optional<quint64> token = m_activeContinuousAdmission ? std::optional(m_activeContinuousAdmission->admission.reservationToken)
                                  : m_pendingContinuousAdmission ? std::optional(m_pendingContinuousAdmission->admission.reservationToken)
                                                                 : m_continuousReservationToken;
    if (token && continuousModeUpgradeHook && !continuousModeUpgradeHook(*token, mode)) return;
    assignObserved(m_currentMode, mode, &AudioRecorder::currentModeChanged);
    // The capture's own mode follows just until its file is finalized, because that is when the
    // mode is delivered together with the file.
    if (m_activeCaptureGeneration && !m_activeCaptureFinalized && m_activeCaptureMode != mode) m_activeCaptureMode = mode;
}

// ---- Admission ----

void AudioRecorder::endPendingCaptureLifecycle(const std::optional<QUuid> &id)
{
    // An id that is empty or not the current request does nothing. Cleanup paths can therefore
    // overlap, and a late answer for an old request cannot end a newer one.
    if (!id || !m_currentPendingStartRequestID || *id != *m_currentPendingStartRequestID) return;
    assignObserved(m_currentPendingStartRequestID, std::nullopt, &AudioRecorder::currentPendingStartRequestIDChanged);
    emitCaptureLifecycle({CaptureLifecycleEvent::Kind::pendingEnded, *id, {}, {}});
}

void AudioRecorder::releasePendingContinuousAdmission(const std::optional<QUuid> &id)
{
    if (!m_pendingContinuousAdmission) return;
    // An empty id releases whichever admission is pending, while a given id releases it just if it
    // belongs to that request.
    if (id && *id != m_pendingContinuousAdmission->requestID) return;
    // The admission is moved out and the member cleared before the callback runs. A release that
    // calls back into the recorder then finds nothing pending and cannot release the same
    // reservation twice.
    auto admission = std::move(m_pendingContinuousAdmission->admission);
    m_pendingContinuousAdmission.reset();
    if (admission.release) admission.release();
}

void AudioRecorder::emitCaptureLifecycle(const CaptureLifecycleEvent &event)
{
    // The event is copied into the queued work, and the hook is looked up on delivery, so a
    // listener removed in the meantime is not called.
    auto selfRef = weakRef();
    runOnMain([selfRef, event] {
        auto *self = selfRef.get();
        if (self && self->onCaptureLifecycle) self->onCaptureLifecycle(event);
    });
}

void AudioRecorder::requestPermissionIO()
{
    // Without an id from the gate there is no request to follow, and the call ends before anything
    // has been announced.
    const auto id = m_startGate->begin();
    if (!id) return;
    assignObserved(m_currentPendingStartRequestID, *id, &AudioRecorder::currentPendingStartRequestIDChanged);
    emitCaptureLifecycle({CaptureLifecycleEvent::Kind::pending, *id, {}, {}});
    // The device starts preparing before the admission hook is asked, which is why a refusal
    // further down has to send it preparationCancelled.
    if (m_dravikRequested) {
        m_activePreparationRequestID = *id;
        if (m_ports.dravikDevice) m_ports.dravikDevice->prepareToRecord(*id);
    }
    if (continuousAdmissionHook) {
        // The hook has three outcomes: admitted stores the reservation under this request's id,
        // refused undoes the steps above, and anything else goes on as an ordinary recording
        // without a reservation.
        const ContinuousAdmissionDecision d = continuousAdmissionHook(
            m_currentMode, m_dravikRequested ? InputSource::aiDravik : InputSource::computerMicrophone);
        if (d.kind == ContinuousAdmissionDecision::Kind::admitted) {
            m_pendingContinuousAdmission = OwnerContinuousAdmission{*id, d.admission};
        } else if (d.kind == ContinuousAdmissionDecision::Kind::refused) {
            m_pendingContinuousAdmission.reset();
            endPendingCaptureLifecycle(*id);
            if (m_dravikRequested && m_ports.dravikDevice) m_ports.dravikDevice->preparationCancelled(*id);
            m_startGate->cancel();
            m_machine.state = RecordingStateMachine::State::idle;
            m_machine.isStartRequested = false;
            machineUpdated();
            return;
        } else {
            m_pendingContinuousAdmission.reset();
        }
    } else {
        m_pendingContinuousAdmission.reset();
    }
    m_log.info(QStringLiteral("recording.start.requested id=") + idText(*id));
    auto selfRef = weakRef();
    const QUuid requestID = *id;
    // The answer may come much later or after a newer request, so it carries the request id, which
    // admission compares with the gate before doing anything.
    auto answer = [selfRef, requestID](bool granted) {
        if (auto *self = selfRef.get()) self->admission(requestID, granted);
    };
    if (m_dravikRequested || !m_ports.requestPermission)
        runOnMain([answer] { answer(true); }); // no prompt for the handheld recorder, none on Linux
    else
        m_ports.requestPermission(answer);
}

void AudioRecorder::commonAdmissionCleanup(const QUuid &id)
{
    // Serves the exits where the gate has already let go of the request, so it leaves gate and
    // machine alone. Each step works by id, which keeps a newer request's state out of reach.
    endPendingCaptureLifecycle(id);
    releasePendingContinuousAdmission(id);
    if (m_dravikRequested && m_ports.dravikDevice) m_ports.dravikDevice->preparationCancelled(id);
}

// Leads a request through its stages: stale check, permission, wait for storage, handheld
// preparation, start. Both parameters are taken by value so that they live in the coroutine across
// its waits; a reference could dangle after the first one.
QCoro::Task<void> AudioRecorder::admission(QUuid id, bool granted)
{
    auto selfRef = weakRef();
    // Every way out of the admission ends its timed phase.
    struct PhaseEnd {
        WeakRef recorder;
        std::optional<quint64> stamp;
        ~PhaseEnd()
        {
            // The recorder can be destroyed while the coroutine waits, so the phase is ended
            // through the weak reference and skipped if nothing is left.
            if (auto *r = recorder.get()) r->endPhase(stamp);
        }
    } phaseEnd{selfRef, beginPhase(DravikPreparationPhase::permissionTask)};

    // An answer for a request that was cancelled or replaced is dropped here, before it can alter
    // the machine state of the current one.
    if (!m_startGate->isCurrent(id)) {
        m_log.info(QStringLiteral("recording.start.cancelled reason=stalePermission id=") + idText(id));
        commonAdmissionCleanup(id);
        co_return;
    }
    if (!granted) {
        endPendingCaptureLifecycle(id);
        releasePendingContinuousAdmission(id);
        m_startGate->cancel();
        m_machine.state = RecordingStateMachine::State::idle;
        m_machine.isStartRequested = false;
        machineUpdated();
        // Without a status port the value is 2, so the branch that explains the problem on the HUD
        // is taken.
        const int status = m_ports.microphoneAuthorizationStatus ? m_ports.microphoneAuthorizationStatus() : 2;
        const QString model = brintovale::rawValue(selectedModel());
        if (status == 3) {
            // The microphone is allowed; a later step of the permission flow refused.
            m_log.error(QStringLiteral("Recording permission flow denied or incomplete for model ") + model);
        } else {
            m_log.error(QStringLiteral("Recording permission flow failed: microphone not granted for model %1 status=%2")
                            .arg(model)
                            .arg(status));
            hudError(render(QStringLiteral("请在系统设置中允许麦克风访问，然后重试。")));
        }
        co_return;
    }
    // Built outside the co_await expression: g++ 12 may destroy temporaries there twice.
    std::function<void()> onWaiting = [selfRef, id] {
        // Runs when the gate has to wait for storage work, so the user sees that the start was
        // heard although no recording runs yet.
        auto *self = selfRef.get();
        if (!self) return;
        self->m_log.info(QStringLiteral("recording.start.waiting reason=storageMaintenance id=") + idText(id));
        if (self->m_ports.hud.setProcessingSessionActive) self->m_ports.hud.setProcessingSessionActive(true);
        if (self->m_ports.hud.present) self->m_ports.hud.present(HUD::preparingRecording, {});
    };
    // The wait is configured as seconds in a double and converted for the gate: 0.5 s becomes
    // 500000000 ns, with any smaller fraction cut off.
    const auto timeout =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(storageWaitSeconds));
    auto acquireTask = m_startGate->acquire(id, timeout, std::move(onWaiting));
    auto result = co_await acquireTask;
    // From here on members are used, and the recorder may have been destroyed during the wait. The
    // captured weak reference is the one thing that can be asked first.
    if (!selfRef.get()) co_return;
    using AK = RecordingStartGate::Admission::Kind;
    // Whoever cancelled has already reset the machine, so just the parts tied to this request are
    // cleaned up. The time-out below has no such canceller and sets the idle state itself.
    if (result.kind == AK::cancelled) {
        commonAdmissionCleanup(id);
        m_log.info(QStringLiteral("recording.start.cancelled reason=cancelledWhileWaiting id=") + idText(id));
        co_return;
    }
    if (result.kind == AK::timedOut) {
        commonAdmissionCleanup(id);
        m_machine.state = RecordingStateMachine::State::idle;
        m_machine.isStartRequested = false;
        machineUpdated();
        m_log.warning(QStringLiteral("recording.start.failed reason=storageWaitTimeout id=") + idText(id));
        if (m_ports.hud.clearRetry) m_ports.hud.clearRetry();
        // The key the user really presses, not a fixed "Fn".
        const QString key = m_ports.triggerKeyName ? m_ports.triggerKeyName() : QStringLiteral("Fn");
        hudError(render(QStringLiteral("尚未开始录音。音频存储仍在整理，请稍后按 {0} 重试。"), {key}));
        co_return;
    }
    // The lease covers the admission only, not the recording.
    auto lease = result.lease;
    if (m_dravikRequested) {
        auto prepare = prepareDravik(id);
        const bool prepared = co_await prepare;
        // A false answer needs no further report: prepareDravik has shown the refusal, or the
        // canceller has cleaned up. The lease must still be given back on this way out.
        if (!selfRef.get() || !prepared) {
            if (lease) lease->release();
            co_return;
        }
    }
    // The last check against a cancel that came during the preparation. If the request can no
    // longer be completed, nothing is started and the lease alone is released.
    if (m_startGate->complete(id)) {
        m_log.info(QStringLiteral("recording.start.admitted id=") + idText(id));
        auto commands = m_machine.startAdmitted();
        machineUpdated();
        perform(commands);
    }
    // Released after the commands, so the work they do at once still happens under the lease.
    if (lease) lease->release();
}

namespace {

// The single answer of the handheld recorder's model loading, written once.
struct DravikModelPreparation {
    bool finished = false;
    std::optional<QString> error;
};

// A free function working on a shared outcome, so a slow load can finish after the recorder has
// stopped waiting or is gone. Everything is passed by value to stay valid in the coroutine's
// frame.
QCoro::Task<void> prepareDravikModel(std::shared_ptr<DravikModelPreparation> out,
                                     std::function<QCoro::Task<void>(TranscriptionModel)> initialize,
                                     TranscriptionModel model, std::shared_ptr<DravikRecorderDevice> device)
{
    const auto stamp = device ? device->beginPreparationPhase(DravikPreparationPhase::modelPreparation) : std::nullopt;
    std::exception_ptr error;
    try {
        // Without an engine port there is nothing to load, and the preparation finishes without an
        // error.
        if (initialize) {
            auto task = initialize(model);
            co_await task;
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The error is stored before finished is set, because the polling loop tests finished first
    // and reads the error afterwards.
    if (error) out->error = exceptionText(error);
    out->finished = true;
    if (device) device->endPreparationPhase(stamp);
}

// Waits on the recorder's own scheduler, so the pauses follow the same source of time as the
// deadline they are compared with. The timer callback and this coroutine share the promise, and
// the timer handle stays in the frame until the wait is over.
QCoro::Task<void> sleepOn(std::shared_ptr<CaptureScheduler> scheduler, double seconds)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    auto timer = scheduler->after(seconds, [promise] { promise->finish(); });
    co_await done;
}

bool isHandheldModel(TranscriptionModel m)
{
    return m == TranscriptionModel::qwen3ASR06B4Bit || m == TranscriptionModel::qwen3ASR06B8Bit ||
           m == TranscriptionModel::qwen3ASR17B4Bit || m == TranscriptionModel::qwen3ASR17B8Bit;
}

} // namespace

// True means the start may go on. On false the request needs no more cleanup: it was refused with
// a message, cancelled by someone who cleaned up, or the recorder no longer exists.
QCoro::Task<bool> AudioRecorder::prepareDravik(QUuid id)
{
    using E = DravikCaptureError;
    auto selfRef = weakRef();
    auto device = m_ports.dravikDevice;
    const auto connected = [device] { return device && device->isConnected(); };
    if (!connected()) {
        refuseDravikPreparation(id, E::description(E::Case::unavailable));
        co_return false;
    }
    if (!m_dravikModel || !isHandheldModel(*m_dravikModel)) {
        refuseDravikPreparation(id, E::description(E::Case::unsupportedModel));
        co_return false;
    }
    if (isContinuousCapture()) {
        // The round's engine is already running: nothing to load.
        if (!connected()) {
            refuseDravikPreparation(id, E::description(E::Case::unavailable));
            co_return false;
        }
        if (m_dravikModel != selectedModel()) {
            refuseDravikPreparation(id, E::description(E::Case::modelChanged));
            co_return false;
        }
        co_return true;
    }
    auto outcome = std::make_shared<DravikModelPreparation>();
    // Started without awaiting it, so the loop below can react to a cancel, a lost connection or
    // the deadline while the model is still loading. The outcome object is shared because the
    // loading may outlast this call.
    prepareDravikModel(outcome, m_ports.initializeEngine, *m_dravikModel, device);
    const double deadline = m_scheduler->continuousNow() + dravikPreparationTimeoutSeconds;
    // The loop wakes at short intervals and ends on the first of four events: loading finished,
    // request no longer current, device gone, or time up. The checks after it work out which one
    // it was.
    while (!outcome->finished && m_startGate->isCurrent(id) && connected() && m_scheduler->continuousNow() < deadline) {
        auto sleep = sleepOn(m_scheduler, dravikPreparationPollSeconds);
        co_await sleep;
        // The loop condition reads members, so the recorder's existence has to be confirmed after
        // every pause.
        if (!selfRef.get()) co_return false;
    }
    // A preparation given up on is left to finish on its own; its answer is not read.
    if (!m_startGate->isCurrent(id)) co_return false; // the canceller has cleaned up
    if (!connected()) {
        refuseDravikPreparation(id, E::description(E::Case::unavailable));
        co_return false;
    }
    // Reached with the request current and the device connected, so an unfinished load means the
    // deadline passed. The text shown is a time-out, not a loading error.
    if (!outcome->finished) {
        refuseDravikPreparation(id, QStringLiteral("操作超时"));
        co_return false;
    }
    if (outcome->error) {
        refuseDravikPreparation(id, *outcome->error);
        co_return false;
    }
    // Loading takes time in which the selection can change. Comparing once more keeps a recording
    // from starting with a model other than the selected one.
    if (m_dravikModel != selectedModel()) {
        refuseDravikPreparation(id, E::description(E::Case::modelChanged));
        co_return false;
    }
    co_return true;
}

void AudioRecorder::refuseDravikPreparation(const QUuid &id, const QString &description)
{
    // The request's own parts are settled by id first, then the gate and the machine are reset to
    // idle by hand. The device and the HUD get the same description.
    endPendingCaptureLifecycle(id);
    releasePendingContinuousAdmission(id);
    if (m_ports.dravikDevice) m_ports.dravikDevice->preparationFailed(description, id);
    m_startGate->cancel();
    m_machine.state = RecordingStateMachine::State::idle;
    m_machine.isStartRequested = false;
    machineUpdated();
    hudError(description);
}

void AudioRecorder::adoptPendingContinuousAdmission()
{
    // A cancel meant for an earlier round must not carry over to this capture, so the flag is
    // cleared along with the take-over.
    m_continuousCaptureCancelRequested = false;
    m_activeContinuousAdmission = m_pendingContinuousAdmission;
    m_pendingContinuousAdmission.reset();
    // The token is kept apart from the admission and is empty for an ordinary recording. Its
    // presence is what later marks the run as continuous.
    m_continuousReservationToken =
        m_activeContinuousAdmission ? std::optional(m_activeContinuousAdmission->admission.reservationToken) : std::nullopt;
}

void AudioRecorder::beginSessionIO()
{
    // Works in two stages: first the run's identity is set up, with its path, ids, mode and
    // generation, then the session is created and started. An exception while creating or starting
    // it ends up in error, and both share the failure path at the end.
    const auto sessionStamp = beginPhase(DravikPreparationPhase::sessionStartup);
    assignObserved(m_processingCancellationPending, false, &AudioRecorder::processingCancellationHandoffChanged);
    m_backgroundOwnerID = QUuid::createUuid();
    m_backgroundCaptureIdentity.reset();
    m_cancelledBackgroundFailure.reset();
    assignObserved(m_lastStopInstant, std::nullopt, &AudioRecorder::lastStopInstantChanged);
    const auto archiveStamp = beginPhase(DravikPreparationPhase::archive);
    const auto [url, archiveID, folder] = m_ports.createArchivePath(m_currentMode);
    endPhase(archiveStamp);
    assignObserved(m_currentArchiveID, archiveID, &AudioRecorder::currentArchiveIDChanged);
    assignObserved(m_currentArchiveFolderURL, folder, &AudioRecorder::currentArchiveFolderURLChanged);
    // Without an archive id a fresh one is made, because consumeBackgroundASRResult later matches
    // a request by file and event id together.
    assignObserved(m_currentVocabularySourceEventID, archiveID.isNull() ? QUuid::createUuid() : archiveID,
                   &AudioRecorder::currentVocabularySourceEventIDChanged);
    m_backgroundCaptureIdentity = BackgroundCaptureIdentity{url, *m_currentVocabularySourceEventID};
    // The reservation becomes the active one before the pending request is ended, so
    // isContinuousCapture stays true throughout the change.
    adoptPendingContinuousAdmission();
    endPendingCaptureLifecycle(m_currentPendingStartRequestID);
    // The generation goes up for each attempt, even one that then fails, so a late report cannot
    // match a newer run. The display revision goes up with it and voids presentations still queued
    // from the run before.
    ++m_nextCaptureGeneration;
    ++m_captureDisplayRevision;
    const CaptureGeneration generation{m_nextCaptureGeneration};
    assignObserved(m_activeCaptureGeneration, generation, &AudioRecorder::activeCaptureGenerationChanged);
    m_activeCaptureMode = m_currentMode;
    m_activeCaptureFinalized = false;
    assignObserved(m_captureHandoffPending, false, &AudioRecorder::captureHandoffPendingChanged);
    const double t0 = m_scheduler->uptime();
    perform(m_machine.captureSessionStarted());
    machineUpdated();

    std::optional<QString> error;
    std::shared_ptr<DictationCapturing> session;
    try {
        std::shared_ptr<EarlyMicrophone> early;
        // Ownership of the early microphone moves to the new session, and its expiry is cancelled
        // since there is nothing left to drop. A handheld run does not touch it; the expiry timer
        // closes it.
        if (!m_dravikRequested) {
            early = std::move(m_earlyMicrophone);
            if (m_earlyMicrophoneExpiry) m_earlyMicrophoneExpiry->cancel();
            m_earlyMicrophoneExpiry.reset();
        }
        session = m_dravikRequested ? makeDravikSession(url, generation) : m_ports.makeMicrophoneSession(url, std::move(early));
    } catch (...) {
        error = exceptionText(std::current_exception());
    }
    if (!error) {
        // Session, file path, generation and delegate are all in place before start() is called.
        // The report handlers test these fields, and audio arriving during the start would be
        // rejected without them.
        m_captureSession = session;
        assignObserved(m_currentRecordingURL, url, &AudioRecorder::currentRecordingURLChanged);
        m_currentRunCaptureGeneration = generation;
        m_captureDelegateProxy = std::make_shared<CaptureEventProxy>(this, generation);
        session->setDelegate(m_captureDelegateProxy);
        emitCaptureLifecycle({CaptureLifecycleEvent::Kind::started, {}, generation, {}});
        m_log.info(QStringLiteral("realtime.skipped reason=disabled"));
        // From the first sample on, or the recording's own decode cannot use the work.
        // A round's recording too: its queued decode begins with these samples (a
        // later recording's feed replaces this one, and that decode then runs whole).
        m_liveRecognition = !m_dravikRequested && m_ports.liveRecognition.begin;
        if (m_liveRecognition) m_ports.liveRecognition.begin(selectedModel());
        // Handheld runs are left out because makeDravikSession has already set up their
        // transcriber, and continuous rounds are not given one.
        if (!m_dravikRequested && !isContinuousCapture()) {
            // Set up after the start: it needs the engine's answer, and the capture must not wait for it.
            auto selfRef = weakRef();
            const DictationMode mode = m_currentMode;
            const auto target = runTargetLanguage();
            const QString recordingURL = url;
            runOnMain([selfRef, recordingURL, mode, target] {
                if (auto *self = selfRef.get()) self->setUpBackgroundRecognition(recordingURL, mode, target);
            });
        }
        // Muting comes before the capture starts, so sound from the speakers is already off when
        // the first samples are taken.
        if (m_ports.muteWhenDictating && m_ports.muteWhenDictating() && m_ports.muteSystemOutput) {
            const auto stamp = beginPhase(DravikPreparationPhase::mute);
            m_ports.muteSystemOutput();
            endPhase(stamp);
        }
        m_dravikStopping = false;
        // Armed before start() because the device may deliver audio straight away, and
        // handleDravikSamples ignores samples while none of its three flags is set.
        m_dravikArming = m_dravikRequested;
        const auto stamp = beginPhase(DravikPreparationPhase::captureStart);
        try {
            session->start();
        } catch (...) {
            error = exceptionText(std::current_exception());
        }
        endPhase(stamp);
    }
    if (!error) {
        if (m_activePreparationRequestID) {
            if (m_ports.dravikDevice) m_ports.dravikDevice->captureAdopted(*m_activePreparationRequestID);
            m_activePreparationRequestID.reset();
        }
        // Measured from t0, before the session was created, so opening the microphone, muting and
        // starting all count: 12.000 s to 12.130 s is 130 ms and gives the warning.
        const double ms = (m_scheduler->uptime() - t0) * 1000.0;
        if (ms > 100)
            m_log.warning(QStringLiteral("[AudioRecorder] DictationCaptureSession start took %1ms (>100ms)").arg(ms, 0, 'f', 0));
        if (m_currentMode == DictationMode::askAnything && m_currentVocabularySourceEventID && m_ports.answerWindow.beginRequest)
            m_ports.answerWindow.beginRequest(*m_currentVocabularySourceEventID);
        if (!m_dravikRequested) {
            // The handheld recorder records from its first audio, not from here.
            auto commands = m_machine.captureBegan();
            machineUpdated();
            perform(commands);
        }
        m_log.info(QStringLiteral("Started recording at ") + url);
        endPhase(sessionStamp);
        return;
    }
    m_dravikArming = false;
    if (m_activeContinuousAdmission) {
        // The callback is copied first, because resetting the admission destroys the one stored in
        // it. The reservation goes back since this round will deliver no recording.
        auto release = m_activeContinuousAdmission->admission.release;
        m_activeContinuousAdmission.reset();
        m_continuousReservationToken.reset();
        if (release) runOnMain(release);
    }
    if (m_activePreparationRequestID) {
        if (m_ports.dravikDevice) m_ports.dravikDevice->preparationFailed(*error, *m_activePreparationRequestID);
        m_activePreparationRequestID.reset();
    }
    auto commands = m_machine.captureStartFailed();
    machineUpdated();
    perform(commands);
    m_log.error(QStringLiteral("Could not start recording: ") + *error);
    if (m_ports.hud.clearRetry) m_ports.hud.clearRetry();
    const QString message = render(QStringLiteral("未能开始录音：{0}。请检查麦克风连接和可用磁盘空间，然后重试。"), {*error});
    // While this generation is still the active one, the failure travels as lifecycle events,
    // ended before failed, and the listener receives the message. The HUD is used directly just
    // when the generation has changed in the meantime.
    if (m_activeCaptureGeneration && *m_activeCaptureGeneration == generation) {
        emitCaptureLifecycle({CaptureLifecycleEvent::Kind::ended, {}, generation, {}});
        emitCaptureLifecycle({CaptureLifecycleEvent::Kind::failed, {}, generation, message});
        assignObserved(m_activeCaptureGeneration, std::nullopt, &AudioRecorder::activeCaptureGenerationChanged);
        m_currentRunCaptureGeneration.reset();
        m_captureDelegateProxy.reset();
        m_activeCaptureFinalized = false;
    } else {
        hudError(message);
    }
    endPhase(sessionStamp);
}

std::shared_ptr<DictationCapturing> AudioRecorder::makeDravikSession(const QString &url, CaptureGeneration generation)
{
    auto device = m_ports.dravikDevice;
    // Connection and model are tested again, as both may have changed since the preparation. The
    // exceptions are caught in beginSessionIO and take its failure path.
    if (!device || !device->isConnected()) throw DravikCaptureError(DravikCaptureError::Case::unavailable);
    if (m_dravikModel != selectedModel()) throw DravikCaptureError(DravikCaptureError::Case::modelChanged);
    auto selfRef = weakRef();
    if (!isContinuousCapture() && m_ports.makeBackgroundTranscriber) {
        auto transcriber = m_ports.makeBackgroundTranscriber();
        if (transcriber) {
            // When recognition falls too far behind the audio, the session is failed with a
            // message instead of recording on. The weak reference covers a transcriber that
            // outlives the recorder.
            transcriber->onCapacityExceeded = [selfRef] {
                auto *self = selfRef.get();
                if (!self) return;
                if (auto *s = self->dravikSession()) s->fail(QStringLiteral("识别处理未能跟上采音，录音已保留，请重试"));
            };
            const auto stamp = beginPhase(DravikPreparationPhase::context);
            // The transcriber runs before the session exists, so the first samples already find it
            // in place.
            transcriber->start(m_currentMode, runTargetLanguage());
            endPhase(stamp);
            m_backgroundChunkTranscriber = transcriber;
        }
    }
    // The callback carries its generation and path, by which handleDravikSamples recognises and
    // drops audio from a session that has since been replaced.
    return device->makeCaptureSession(url, [selfRef, generation, url](const std::vector<float> &samples) {
        if (auto *self = selfRef.get()) self->handleDravikSamples(samples, generation, url);
    });
}

QCoro::Task<void> AudioRecorder::setUpBackgroundRecognition(QString url, DictationMode mode,
                                                            std::optional<QString> targetLanguage)
{
    // The arguments are copies describing the recording this was queued for. The members may
    // already belong to another one when the engine has answered.
    auto selfRef = weakRef();
    const TranscriptionModel model = selectedModel();
    bool ready = false;
    // Without a readiness port the engine counts as not ready, and the recording goes on without
    // background recognition.
    if (m_ports.isEngineReady) {
        auto readyTask = m_ports.isEngineReady(model);
        ready = co_await readyTask;
    }
    auto *self = selfRef.get();
    if (!self) co_return;
    if (!ready) {
        m_log.info(QStringLiteral("backgroundASR.skipped reason=modelNotReady model=") + displayName(model));
        co_return;
    }
    // The recording may have ended, or another may have begun, while the engine was asked. The
    // path comparison tells the two apart, since m_isRecording alone would be true for the new one
    // as well.
    if (!m_isRecording || m_currentRecordingURL != url || !m_ports.makeBackgroundTranscriber) {
        m_log.info(QStringLiteral("backgroundASR.skipped reason=sessionChanged"));
        co_return;
    }
    auto transcriber = m_ports.makeBackgroundTranscriber();
    if (!transcriber) co_return;
    transcriber->start(mode, targetLanguage);
    m_backgroundChunkTranscriber = transcriber;
    m_log.info(QStringLiteral("backgroundASR.enabled model=") + displayName(model));
}

// ---- Command execution ----

void AudioRecorder::perform(const RecordingStateMachine::Commands &commands)
{
    // Order matters, and a command may do more than one step: stopCaptureFile and
    // drainHeldRecording ask the machine for further commands and run those before the next one in
    // this list.
    for (const auto &c : commands) perform(c);
}

void AudioRecorder::perform(const Cmd &c)
{
    // There is no default branch, which lets the compiler warn when a new kind of command is added
    // without being handled.
    switch (c.kind) {
    case K::setRecording: setRecording(c.flag); break;
    case K::setTranscribing: setTranscribing(c.flag); break;
    case K::setRealtimeStatus:
        if (m_ports.publishRealtimeStatus) m_ports.publishRealtimeStatus(label(c.status));
        if (c.log) {
            using Sev = RecordingStateMachine::RealtimeStatusLog::Severity;
            if (c.log->severity == Sev::info) m_log.info(c.log->message);
            else if (c.log->severity == Sev::warning) m_log.warning(c.log->message);
            else m_log.error(c.log->message);
        }
        break;
    case K::asyncTranscribingTransition: scheduleDeferredPresentation(true, c.flag); break;
    case K::finalizeRealtimeRun:
    case K::failStopAsRealtimeError:
    case K::cancelRealtimeRun:
    case K::deliverRealtimeCompletion:
        break; // no live preview runs during a recording here
    case K::finishRealtime: setTranscribing(c.flag); break;
    case K::deliverFinishedRecording:
        if (auto d = currentDelegate()) d->audioRecorderFinishedRecording(c.url, c.mode);
        break;
    case K::releaseProcessingCancellation:
        if (auto d = currentDelegate()) d->audioRecorderProcessingCancellationReady(c.url);
        break;
    case K::forwardInterrupted:
        m_log.warning(QStringLiteral("DictationCaptureSession forwarding retained failure url=") +
                      QFileInfo(c.failure.url).fileName() + QStringLiteral(" recovery=") + c.failure.recovery.description());
        if (auto d = currentDelegate()) d->audioRecorderRecordingInterrupted(c.failure, m_activeCaptureMode);
        break;
    case K::reportRealtimeError:
        if (auto d = currentDelegate()) {
            if (auto *projection = d->realtimeProjection()) {
                const QString message = c.message;
                runOnMain([projection, message] { projection->realtimeFailed(message); });
            }
        }
        break;
    case K::requestPermission: requestPermissionIO(); break;
    case K::showStorageBusy: hudError(QStringLiteral("正在清理音频存储，请稍后重试。")); break;
    case K::showPermissionDenied: hudError(render(QStringLiteral("请在系统设置中允许麦克风访问，然后重试。"))); break;
    case K::beginSession: beginSessionIO(); break;
    case K::startCountdown: startCountdownTimerIfNeeded(); break;
    case K::postRecordingStarted:
        if (m_ports.postNotification) m_ports.postNotification(QStringLiteral("RecordingStarted"));
        break;
    case K::hudBeginRecording:
    case K::hudSetRecording:
        if (m_ports.hud.setProcessingSessionActive) m_ports.hud.setProcessingSessionActive(true);
        if (m_ports.hud.present) m_ports.hud.present(HUD::recording, {});
        break;
    case K::stopCaptureFile: stopCaptureFile(); break;
    case K::postRecordingStopped:
        if (m_ports.postNotification) m_ports.postNotification(QStringLiteral("RecordingStopped"));
        break;
    case K::cancelBackgroundASR: cancelBackgroundASR(); break;
    case K::handoffReset: assignObserved(m_processingCancellationPending, false, &AudioRecorder::processingCancellationHandoffChanged); break;
    case K::cancelCaptureSession:
        // The session is told to cancel before it is let go, unlike dropCaptureSession below,
        // which releases it without that call. Clearing both handheld flags makes later samples be
        // ignored.
        if (m_captureSession) m_captureSession->cancel();
        m_captureSession.reset();
        m_dravikArming = false;
        m_dravikStopping = false;
        break;
    case K::unmuteSystemOutput:
        if (m_ports.unmuteSystemOutput) m_ports.unmuteSystemOutput();
        break;
    case K::asyncCancelledTransition: scheduleDeferredPresentation(false, false); break;
    case K::removeRecordingFile:
        if (m_currentRecordingURL) QFile::remove(*m_currentRecordingURL);
        break;
    case K::cleanupArchiveFolderIfEmpty:
        if (!m_continuousReservationToken) releasePendingContinuousAdmission(std::nullopt);
        if (m_currentArchiveFolderURL) removeEmptyRecordingFolder(*m_currentArchiveFolderURL);
        break;
    case K::clearCurrentRecordingArtifacts: clearCurrentRecordingArtifacts(); break;
    case K::clearLastStopInstant: assignObserved(m_lastStopInstant, std::nullopt, &AudioRecorder::lastStopInstantChanged); break;
    case K::invalidateCountdown: invalidateCountdownTimer(); break;
    case K::clearAudioLevel: setAudioLevel(0); break;
    case K::deliverHeldRecording:
        if (m_machine.heldFinishedRecording) {
            // The held recording is taken out of the machine before it is delivered, so a delegate
            // that calls back into the recorder cannot receive it a second time.
            const auto held = *m_machine.heldFinishedRecording;
            m_machine.heldFinishedRecording.reset();
            machineUpdated();
            if (auto d = currentDelegate()) d->audioRecorderFinishedRecording(held.url, held.mode);
        }
        break;
    case K::drainHeldRecording: {
        auto commands = m_machine.drainHeldRecording();
        machineUpdated();
        perform(commands);
        break;
    }
    case K::dropCaptureSession:
        m_captureSession.reset();
        m_dravikArming = false;
        m_dravikStopping = false;
        break;
    case K::removeEmptyRecordingFile: removeEmptyCurrentRecording(); break;
    case K::hudTranscribing:
        if (m_ports.hud.setProcessingSessionActive) m_ports.hud.setProcessingSessionActive(true);
        if (m_ports.hud.present) m_ports.hud.present(HUD::transcribing, {});
        break;
    }
}

void AudioRecorder::stopCaptureFile()
{
    // Session and kind of stop are noted first, because captureStopResolved and the commands it
    // returns may change both, and the check at the end needs the values from before.
    const bool hadSession = static_cast<bool>(m_captureSession);
    const bool succeeded = hadSession && m_captureSession->stop();
    const bool batch = m_machine.pendingStopKind &&
                       m_machine.pendingStopKind->kind == RecordingStateMachine::StopKind::Kind::batch;
    auto commands = m_machine.captureStopResolved(succeeded);
    machineUpdated();
    // The commands tell whether this stop is really announced; the log line is written just for
    // those that are.
    const bool posts = std::any_of(commands.begin(), commands.end(), [](const Cmd &c) { return c.kind == K::postRecordingStopped; });
    if (succeeded && posts) m_log.info(QStringLiteral("Stopped recording, waiting for file flush..."));
    perform(commands);
    if (!hadSession && batch && m_machine.state == RecordingStateMachine::State::flushing) {
        // Nothing will ever report for this stop: leave flushing, unmute, and give
        // back a continuous reservation instead of waiting forever.
        m_machine.state = RecordingStateMachine::State::idle;
        machineUpdated();
        invalidateCountdownTimer();
        setRecording(false);
        setAudioLevel(0);
        if (m_ports.unmuteSystemOutput) m_ports.unmuteSystemOutput();
        if (m_activeContinuousAdmission) {
            settleUnverifiedContinuousAdmission();
        }
        clearCurrentRecordingArtifacts();
    }
}

void AudioRecorder::scheduleDeferredPresentation(bool transcribing, bool hudTranscribing)
{
    // The revision is copied now and compared when the queued work runs. Copied as 4 and raised to
    // 5 by a new capture or a failure, it no longer matches, and the old run cannot overwrite the
    // new one's display.
    const quint64 revision = m_captureDisplayRevision;
    // Copied at this point because clearDeliveredRunMetadata may reset the flag before the queued
    // work runs. A cancelled round still moves to transcribing but does not show that on the HUD.
    const bool cancelRequested = transcribing && hudTranscribing ? m_continuousCaptureCancelRequested : false;
    auto selfRef = weakRef();
    runOnMain([selfRef, revision, transcribing, hudTranscribing, cancelRequested] {
        auto *self = selfRef.get();
        if (!self || self->m_captureDisplayRevision != revision) return;
        if (transcribing) {
            self->setRecording(false);
            self->setTranscribing(true);
            self->setAudioLevel(0);
            if (hudTranscribing && !cancelRequested) {
                if (self->m_ports.hud.setProcessingSessionActive) self->m_ports.hud.setProcessingSessionActive(true);
                if (self->m_ports.hud.present) self->m_ports.hud.present(HUD::transcribing, {});
            }
        } else {
            self->setRecording(false);
            self->setAudioLevel(0);
            if (self->m_ports.hud.setProcessingSessionActive) self->m_ports.hud.setProcessingSessionActive(false);
            if (self->m_ports.hud.present) self->m_ports.hud.present(HUD::cancelled, {});
        }
    });
}

void AudioRecorder::clearCurrentRecordingArtifacts()
{
    // The vocabulary event id and the stop instant stay, as they are cleared by their own commands
    // and consume methods.
    assignObserved(m_captureHandoffPending, false, &AudioRecorder::captureHandoffPendingChanged);
    assignObserved(m_currentRecordingURL, std::nullopt, &AudioRecorder::currentRecordingURLChanged);
    assignObserved(m_currentArchiveID, std::nullopt, &AudioRecorder::currentArchiveIDChanged);
    assignObserved(m_currentArchiveFolderURL, std::nullopt, &AudioRecorder::currentArchiveFolderURLChanged);
    m_currentRunCaptureGeneration.reset();
}

void AudioRecorder::removeEmptyCurrentRecording()
{
    if (!m_currentRecordingURL) return;
    // The file goes first: as long as it is in the folder, removeEmptyRecordingFolder finds an
    // entry that is no marker and keeps the folder.
    QFile::remove(*m_currentRecordingURL);
    if (m_currentArchiveFolderURL) removeEmptyRecordingFolder(*m_currentArchiveFolderURL);
}

void AudioRecorder::removeEmptyRecordingFolder(const QString &folder)
{
    const QFileInfo info(folder);
    // A symbolic link is refused, since following it would delete files in a folder somewhere
    // else.
    if (!info.isDir() || info.isSymLink()) return;
    // Hidden entries must be listed as well. The markers have names beginning with a dot, and an
    // unseen hidden file would let the folder pass as empty.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries) {
        bool isMarker = false;
        for (const auto &[name, content] : recordingFolderMarkers()) {
            // A marker needs the right name, must be a regular file and must hold the exact text:
            // ".recovery-buffer" with "v1" passes, while the same name with "v1" and a line break
            // keeps the folder.
            if (e.fileName() != name || !e.isFile() || e.isSymLink()) continue;
            QFile f(e.absoluteFilePath());
            if (f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll()) == content) isMarker = true;
        }
        if (!isMarker) return; // anything else keeps the folder whole
    }
    // Deleting starts after the whole list has been checked, so a folder that has to stay loses
    // none of its markers.
    for (const QFileInfo &e : entries) QFile::remove(e.absoluteFilePath());
    ::rmdir(QFile::encodeName(folder).constData()); // a folder that gained an entry meanwhile stays
}

// ---- Capture reports ----

bool AudioRecorder::isCurrentReport(CaptureGeneration g) const
{
    // A report counts just while its generation is active, its file is not yet finalized and a
    // session is open. The finalized flag is what turns away a second end report for the same run.
    return m_activeCaptureGeneration && *m_activeCaptureGeneration == g && !m_activeCaptureFinalized && m_captureSession;
}

void AudioRecorder::handleCaptureSamples(CaptureGeneration g, const std::vector<float> &samples)
{
    if (!isCurrentReport(g)) return;
    handleCapturedSamples(samples);
}

void AudioRecorder::handleCapturedSamples(const std::vector<float> &samples)
{
    if (samples.empty()) return;
    // Live and background recognition receive the same samples independently; either can be absent
    // without affecting the other.
    if (m_liveRecognition && m_ports.liveRecognition.append) m_ports.liveRecognition.append(samples);
    if (m_backgroundChunkTranscriber) m_backgroundChunkTranscriber->appendSamples(samples);
}

void AudioRecorder::handleDravikSamples(const std::vector<float> &samples, CaptureGeneration g, const QString &expectedURL)
{
    // Stricter than isCurrentReport: the path must match too, and the handheld run has to be
    // arming, stopping or recording. An empty block is rejected as well, which the division in the
    // level calculation relies on.
    if (!m_activeCaptureGeneration || !(*m_activeCaptureGeneration == g) || m_activeCaptureFinalized || samples.empty() ||
        m_currentRecordingURL != expectedURL || !m_captureSession || !(m_dravikArming || m_dravikStopping || m_isRecording))
        return;
    // Text from two models must not be mixed in one recording, so a change of model ends the run.
    // Transcriber and session are both failed with the same message.
    if (m_dravikModel != selectedModel()) {
        const QString message = QStringLiteral("录音期间模型已改变，已采集音频已保留");
        if (m_backgroundChunkTranscriber) m_backgroundChunkTranscriber->fail(message);
        if (auto *s = dravikSession()) s->fail(message);
        return;
    }
    if (m_dravikArming && !m_dravikStopping) {
        // The first audio is the recording's real start.
        m_dravikArming = false;
        // Set by hand because beginSessionIO skips captureBegan for the handheld recorder. The
        // commands below then begin the countdown and the display from the first audio, so arming
        // time does not use up the length limit.
        m_machine.state = RecordingStateMachine::State::recording;
        machineUpdated();
        perform({Cmd::setRecording(true), Cmd(K::startCountdown), Cmd(K::postRecordingStarted), Cmd(K::hudBeginRecording)});
    }
    handleCapturedSamples(samples);
    // The level is the root mean square of the block: samples 0.5 and -0.5 give a sum of 0.5, a
    // mean of 0.25 and a level of 0.5. Summing in double limits rounding errors over long blocks.
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    setAudioLevel(float(std::sqrt(sum / double(samples.size()))));
}

void AudioRecorder::handleCaptureLevel(CaptureGeneration g, float level)
{
    if (!isCurrentReport(g)) return;
    setAudioLevel(level);
}

void AudioRecorder::handleCaptureSessionFinished(CaptureGeneration g, const QString &url)
{
    m_log.info(QStringLiteral("DictationCaptureSession finished at ") + url);
    // Both paths are brought to one form, because the session may name the same file differently,
    // for instance through a symbolic link.
    if (!isCurrentReport(g) || !m_currentRecordingURL || standardPath(*m_currentRecordingURL) != standardPath(url)) {
        m_log.warning(QStringLiteral("Ignoring stale/duplicate capture-finished callback for ") + QFileInfo(url).fileName());
        return;
    }
    // Set before the commands run, so another end report for this generation is rejected even if
    // it arrives while they are being performed.
    m_activeCaptureFinalized = true;
    assignObserved(m_captureHandoffPending, true, &AudioRecorder::captureHandoffPendingChanged);
    // The deferred cancel is read and then cleared, so it applies to this file alone. The machine
    // receives it and decides what is done with the finished recording.
    const bool handoffReleased = m_processingCancellationPending;
    assignObserved(m_processingCancellationPending, false, &AudioRecorder::processingCancellationHandoffChanged);
    auto commands = m_machine.captureFileFinalized(url, m_activeCaptureMode, handoffReleased);
    machineUpdated();
    perform(commands);
}

void AudioRecorder::handleCaptureSessionError(std::optional<CaptureGeneration> g, const CaptureFailure &failure)
{
    // A failure without a generation skips this test but still has to name the current file in the
    // next one.
    if (g && !isCurrentReport(*g)) return;
    if (!m_currentRecordingURL || QDir::cleanPath(*m_currentRecordingURL) != QDir::cleanPath(failure.url)) return;
    m_activeCaptureFinalized = true;
    // Raising the revision voids a queued "transcribing" or "cancelled" display, which would
    // otherwise cover the failure.
    ++m_captureDisplayRevision;
    using RK = CaptureFailure::Recovery::Kind;
    // The unverified case is settled first and clears the active admission. The call after it then
    // finds none, so the reservation is not released twice.
    if (failure.recovery.kind == RK::unverifiedArtifact) settleUnverifiedContinuousAdmission();
    settleZeroFrameContinuousAdmission(failure.recovery.writtenFrames());
    // A hand-off is expected just when audio frames were kept; otherwise no file follows and the
    // recorder must not go on counting as busy.
    assignObserved(m_captureHandoffPending, failure.recovery.isAudio() && failure.recovery.frames > 0,
                   &AudioRecorder::captureHandoffPendingChanged);
    m_dravikArming = false;
    m_dravikStopping = false;
    // The user cancelled before any audio came: that is a cancel, not a microphone fault.
    const bool userCancelled = m_continuousCaptureCancelRequested && failure.recovery.kind == RK::empty;
    auto commands = m_machine.captureFailed(failure);
    machineUpdated();
    if (userCancelled) {
        commands.erase(std::remove_if(commands.begin(), commands.end(),
                                      [](const Cmd &c) { return c.kind == K::reportRealtimeError; }),
                       commands.end());
        m_continuousCaptureCancelRequested = false;
        m_log.info(QStringLiteral("Recording cancelled and discarded (no audio yet)"));
    } else {
        m_log.error(failure.message);
    }
    // With no audio there will be no question, so the answer window is told to stop waiting for
    // this event.
    if (failure.recovery.kind == RK::empty && m_currentMode == DictationMode::askAnything && m_currentVocabularySourceEventID &&
        m_ports.answerWindow.cancelPendingRequest)
        m_ports.answerWindow.cancelPendingRequest(*m_currentVocabularySourceEventID);
    // The commands run before the HUD is set to "cancelled", so for a user's cancel that state is
    // the last one shown.
    perform(commands);
    if (userCancelled) {
        if (m_ports.hud.setProcessingSessionActive) m_ports.hud.setProcessingSessionActive(false);
        if (m_ports.hud.present) m_ports.hud.present(HUD::cancelled, {});
    }
    if (failure.recovery.isAudio() && m_dravikRequested && m_backgroundChunkTranscriber)
        m_backgroundChunkTranscriber->fail(failure.message);
}

void AudioRecorder::settleZeroFrameContinuousAdmission(qint64 writtenFrames)
{
    // With frames on disk the reservation is not given back here; it stays with the recording for
    // the later hand-off.
    if (writtenFrames != 0 || !m_activeContinuousAdmission) return;
    auto release = m_activeContinuousAdmission->admission.release;
    if (m_activeCaptureGeneration) emitCaptureLifecycle({CaptureLifecycleEvent::Kind::ended, {}, *m_activeCaptureGeneration, {}});
    m_activeContinuousAdmission.reset();
    if (m_activeCaptureGeneration) emitCaptureLifecycle({CaptureLifecycleEvent::Kind::ended, {}, *m_activeCaptureGeneration, {}});
    m_continuousReservationToken.reset();
    if (release) runOnMain(release);
}

void AudioRecorder::settleUnverifiedContinuousAdmission()
{
    if (!m_activeContinuousAdmission) return;
    // The callback is copied out before the admission holding it is reset. The early return above
    // makes a second call do nothing, so one admission is not released twice.
    auto release = m_activeContinuousAdmission->admission.release;
    if (m_activeCaptureGeneration) emitCaptureLifecycle({CaptureLifecycleEvent::Kind::ended, {}, *m_activeCaptureGeneration, {}});
    m_activeContinuousAdmission.reset();
    m_continuousReservationToken.reset();
    if (release) runOnMain(release);
}

// ---- Hand-offs ----

RecordingRunMetadata AudioRecorder::currentRunMetadata() const
{
    // A plain snapshot that changes nothing. It has to be taken before clearDeliveredRunMetadata,
    // which wipes the fields it is filled from.
    RecordingRunMetadata m;
    m.recordingURL = m_currentRecordingURL;
    m.archiveID = m_currentArchiveID;
    m.archiveFolderURL = m_currentArchiveFolderURL;
    m.vocabularySourceEventID = m_currentVocabularySourceEventID;
    m.overrideTargetLanguage = m_overrideTargetLanguage;
    m.stopInstant = m_lastStopInstant;
    if (m_currentRunCaptureGeneration) m.captureGeneration = m_currentRunCaptureGeneration->rawValue;
    m.continuousReservationToken = m_continuousReservationToken;
    m.continuousCancelRequested = m_continuousCaptureCancelRequested;
    return m;
}

void AudioRecorder::clearDeliveredRunMetadata()
{
    m_activeContinuousAdmission.reset(); // the reservation travels on with the metadata
    if (m_activeCaptureGeneration) emitCaptureLifecycle({CaptureLifecycleEvent::Kind::ended, {}, *m_activeCaptureGeneration, {}});
    // The token is forgotten without calling release, because the receiver of the metadata now
    // holds the reservation and releasing it here would free it too early.
    m_continuousReservationToken.reset();
    m_continuousCaptureCancelRequested = false;
    assignObserved(m_captureHandoffPending, false, &AudioRecorder::captureHandoffPendingChanged);
    m_machine.handoffClaimed();
    machineUpdated();
    assignObserved(m_currentVocabularySourceEventID, std::nullopt, &AudioRecorder::currentVocabularySourceEventIDChanged);
    assignObserved(m_currentArchiveID, std::nullopt, &AudioRecorder::currentArchiveIDChanged);
    assignObserved(m_currentArchiveFolderURL, std::nullopt, &AudioRecorder::currentArchiveFolderURLChanged);
    setOverrideTargetLanguage(std::nullopt);
    assignObserved(m_lastStopInstant, std::nullopt, &AudioRecorder::lastStopInstantChanged);
    assignObserved(m_currentRecordingURL, std::nullopt, &AudioRecorder::currentRecordingURLChanged);
    m_currentRunCaptureGeneration.reset();
}

std::optional<ContinuousInstant> AudioRecorder::consumeStopInstant()
{
    // Can be taken once: the value is cleared on reading, so a second call returns nullopt and an
    // old stop time cannot reach the next run.
    auto v = m_lastStopInstant;
    assignObserved(m_lastStopInstant, std::nullopt, &AudioRecorder::lastStopInstantChanged);
    return v;
}

std::optional<QUuid> AudioRecorder::consumeVocabularySourceEventID()
{
    // Taken once, in the same way as the stop instant.
    auto v = m_currentVocabularySourceEventID;
    assignObserved(m_currentVocabularySourceEventID, std::nullopt, &AudioRecorder::currentVocabularySourceEventIDChanged);
    return v;
}

// Returns nullopt when there is no background result for this request, and a result holding just a
// message when recognition failed or the session changed. The request is taken by value because it
// has to last across the wait.
QCoro::Task<std::optional<BackgroundASRConsumption>> AudioRecorder::consumeBackgroundASRResult(DictationRequest request)
{
    const auto failureOnly = [](const QString &message) {
        BackgroundASRConsumption c;
        c.result.failureMessage = message;
        return std::optional(c);
    };
    if (!m_backgroundCaptureIdentity) co_return std::nullopt;
    // File and event id must both belong to the recording the background work was made for;
    // otherwise text from one recording could be attached to another.
    if (standardPath(m_backgroundCaptureIdentity->url) != standardPath(request.artifact.url)) co_return std::nullopt;
    if (m_backgroundCaptureIdentity->eventID != request.artifact.sourceEventID) co_return std::nullopt;
    if (request.origin.kind == DictationRequest::Origin::Kind::retry) {
        abandonBackgroundRecognition(); // a retried request never receives background chunks
        co_return std::nullopt;
    }
    // Remembered before the wait. A new recording or a cancel creates a new owner id, and the
    // comparison afterwards shows that the result no longer belongs to this session.
    const QUuid owner = m_backgroundOwnerID;
    // A failure kept by cancelBackgroundASR takes the place of a result. It is cleared when read,
    // so it is reported once.
    if (m_cancelledBackgroundFailure && m_cancelledBackgroundFailure->ownerID == owner) {
        const QString message = m_cancelledBackgroundFailure->message;
        m_cancelledBackgroundFailure.reset();
        co_return failureOnly(message);
    }
    if (!m_backgroundChunkTranscriber) co_return std::nullopt;
    // The local copy keeps the transcriber alive while finalize runs, even if the member is reset
    // or replaced in the meantime.
    auto transcriber = m_backgroundChunkTranscriber;
    auto selfRef = weakRef();
    auto finalizeTask = transcriber->finalize();
    const std::optional<BackgroundASRResult> result = co_await finalizeTask;
    if (!selfRef.get()) co_return std::nullopt;
    if (m_backgroundOwnerID != owner) co_return failureOnly(QStringLiteral("录音会话已改变，音频已保留"));
    if (m_cancelledBackgroundFailure && m_cancelledBackgroundFailure->ownerID == owner) m_cancelledBackgroundFailure.reset();
    // The member is cleared just if it still holds the transcriber that was waited for; one
    // installed since then stays.
    if (m_backgroundChunkTranscriber == transcriber) m_backgroundChunkTranscriber.reset();
    // Neither text nor an error means there is nothing to use. Chunks that come together with a
    // failure message are passed on with it.
    if (!result || (result->chunks.isEmpty() && !result->failureMessage)) co_return std::nullopt;
    BackgroundASRConsumption c;
    c.result = *result;
    c.remainingPCM = transcriber->remainingPCM();
    c.capturedContext = transcriber->asrContext();
    c.capturedLanguage = transcriber->asrLanguage();
    co_return c;
}

void AudioRecorder::endLiveRecognition()
{
    // Clearing the flag pairs one end with one begin, so the several cleanup paths can each call
    // this.
    if (m_liveRecognition && m_ports.liveRecognition.end) m_ports.liveRecognition.end();
    m_liveRecognition = false;
}

void AudioRecorder::cancelBackgroundASR()
{
    endLiveRecognition();
    if (m_backgroundChunkTranscriber) {
        m_backgroundChunkTranscriber->cancel();
        // A failure from before the cancel still reaches the session of this owner.
        if (const auto &message = m_backgroundChunkTranscriber->terminalFailureMessage())
            m_cancelledBackgroundFailure = CancelledBackgroundFailure{m_backgroundOwnerID, *message};
    }
    m_backgroundChunkTranscriber.reset();
}

void AudioRecorder::abandonBackgroundRecognition()
{
    // Goes further than cancelBackgroundASR: no failure is kept, the recording's identity is
    // cleared, and the new owner id cuts off a consumer that is still waiting.
    endLiveRecognition();
    if (m_backgroundChunkTranscriber) m_backgroundChunkTranscriber->cancel();
    m_backgroundChunkTranscriber.reset();
    m_cancelledBackgroundFailure.reset();
    m_backgroundCaptureIdentity.reset();
    m_backgroundOwnerID = QUuid::createUuid();
}

// ---- Length cap and countdown ----

void AudioRecorder::startCountdownTimerIfNeeded()
{
    // The start time is both published and used to work out the elapsed time;
    // recordingProgressTimerFired stops renewing itself once it has been cleared.
    assignObserved(m_recordingStartedAt, m_scheduler->wallNow(), &AudioRecorder::recordingStartedAtChanged);
    if (m_ports.hud.updateRecordingProgress) m_ports.hud.updateRecordingProgress(0, maxRecordingDurationSeconds);
    std::weak_ptr<bool> alive = m_alive;
    // Repeating 1 s progress: re-armed from each tick.
    auto progress = [this, alive]() {
        if (alive.expired()) return;
        recordingProgressTimerFired();
    };
    m_recordingProgressTimer = m_scheduler->after(1.0, progress);
    // The countdown starts so that it ends at the limit: with a limit of 600 s and a threshold of
    // 10 s it would begin after 590 s.
    m_countdownTimer = m_scheduler->after(maxRecordingDurationSeconds - countdownThresholdSeconds, [this, alive] {
        if (!alive.expired()) beginCountdownPhase();
    });
}

void AudioRecorder::recordingProgressTimerFired()
{
    // After the recording has ended the tick does not renew itself, which ends the chain even if
    // nobody cancelled the timer.
    if (!m_isRecording || !m_recordingStartedAt) {
        m_recordingProgressTimer.reset();
        return;
    }
    // Worked out from the start time instead of counted in ticks, so late ticks do not add up to
    // an error. The shown value is capped at the limit.
    const double elapsed = m_scheduler->wallNow() - *m_recordingStartedAt;
    if (m_ports.hud.updateRecordingProgress)
        m_ports.hud.updateRecordingProgress(std::min(elapsed, maxRecordingDurationSeconds), maxRecordingDurationSeconds);
    std::weak_ptr<bool> alive = m_alive;
    m_recordingProgressTimer = m_scheduler->after(1.0, [this, alive] {
        if (!alive.expired()) recordingProgressTimerFired();
    });
}

void AudioRecorder::beginCountdownPhase()
{
    if (!m_isRecording) {
        m_log.info(QStringLiteral("Countdown phase skipped — recording already ended"));
        return;
    }
    // This timer has just fired. The same member then holds the one-second ticks, so
    // invalidateCountdownTimer can cancel whichever of the two is waiting.
    m_countdownTimer.reset();
    setCountdownRemaining(countdownThresholdSeconds);
    if (m_ports.hud.updateCountdown) m_ports.hud.updateCountdown(m_countdownRemaining);
    m_log.info(QStringLiteral("Recording countdown started: %1s remaining").arg(m_countdownRemaining));
    std::weak_ptr<bool> alive = m_alive;
    m_countdownTimer = m_scheduler->after(1.0, [this, alive] {
        if (!alive.expired()) countdownTickTimerFired();
    });
}

void AudioRecorder::countdownTickTimerFired()
{
    m_countdownTimer.reset();
    if (!m_isRecording) return;
    // The number is lowered before the test: from 3 the display shows 2 and then 1, and the third
    // tick reaches 0 and stops the recording instead of showing it. stopRecording also clears the
    // timers, so nothing is renewed on that path.
    setCountdownRemaining(m_countdownRemaining - 1);
    if (m_countdownRemaining < 1) {
        m_log.info(QStringLiteral("Recording auto-stopped at duration limit (600.0s)"));
        stopRecording();
        return;
    }
    if (m_ports.hud.updateCountdown) m_ports.hud.updateCountdown(m_countdownRemaining);
    std::weak_ptr<bool> alive = m_alive;
    m_countdownTimer = m_scheduler->after(1.0, [this, alive] {
        if (!alive.expired()) countdownTickTimerFired();
    });
}

void AudioRecorder::invalidateCountdownTimer()
{
    // Can be called at any time and repeatedly, since absent timers are skipped. Besides stopping
    // both timers it clears the start time, the remaining seconds and the HUD's progress, so the
    // next recording starts from zero.
    if (m_countdownTimer) m_countdownTimer->cancel();
    m_countdownTimer.reset();
    if (m_recordingProgressTimer) m_recordingProgressTimer->cancel();
    m_recordingProgressTimer.reset();
    assignObserved(m_recordingStartedAt, std::nullopt, &AudioRecorder::recordingStartedAtChanged);
    setCountdownRemaining(0);
    if (m_ports.hud.resetRecordingProgress) m_ports.hud.resetRecordingProgress();
}

} // namespace brintovale
