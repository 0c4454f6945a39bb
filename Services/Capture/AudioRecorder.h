#pragma once
#include "Services/Capture/AudioRecorderPorts.h"
#include "Services/Capture/BackgroundASRConsumption.h"
#include "Services/Capture/DravikPreparationPhase.h"
#include "Services/DictationState/RecordingRunMetadata.h"
#include "Services/DictationState/RecordingStateMachine.h"
#include "Services/History/RecordingStartGate.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Logging/AppLog.h"
#include <QObject>
#include <QUuid>
#include <memory>
#include <optional>

namespace brintovale {

class BackgroundChunkTranscriber;
class CaptureEventProxy;
class CaptureScheduler;
class DravikCapturing;
class EarlyMicrophone;
class ScheduledTask;
struct DictationRequest;

// Owns one recording run at a time: start admission, the live capture session,
// the stop, and the hand-off of the finished file. Main-thread object. It decides
// nothing itself: every input goes to the state machine, and the commands it
// returns are executed here.
class AudioRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(int countdownRemaining READ countdownRemaining NOTIFY countdownRemainingChanged)
    Q_PROPERTY(bool captureHandoffPending READ captureHandoffPending NOTIFY captureHandoffPendingChanged)

public:
    enum class InputSource { computerMicrophone, aiDravik };
    static QString rawValue(InputSource s);
    static std::optional<InputSource> inputSourceFromRawValue(const QString &raw);

    static constexpr double maxRecordingDurationSeconds = 600.0;
    static constexpr int countdownThresholdSeconds = 10;
    static constexpr double storageWaitSeconds = 5.0;

    // Marker files that may stay in an otherwise empty recording folder (name, exact content).
    static const std::vector<std::pair<QString, QString>> &recordingFolderMarkers();

    static constexpr double dravikPreparationTimeoutSeconds = 60.0;
    static constexpr double dravikPreparationPollSeconds = 0.1;

    AudioRecorder(AudioRecorderPorts ports, std::shared_ptr<CaptureScheduler> scheduler,
                  std::unique_ptr<RecordingStartGate> gate = nullptr, QObject *parent = nullptr);
    ~AudioRecorder() override;
    // The application's one recorder, over the standard ports; created on first use.
    static AudioRecorder &shared();

    bool isRecording() const { return m_isRecording; }
    bool isTranscribing() const { return m_isTranscribing; }
    // The shell lowers it after processing (nothing in the recorder does after a finish).
    void setTranscribing(bool v);
    float audioLevel() const { return m_audioLevel; }
    int countdownRemaining() const { return m_countdownRemaining; }
    DictationMode currentMode() const { return m_currentMode; }
    const RecordingStateMachine &machine() const { return m_machine; }
    std::optional<QString> currentRecordingURL() const { return m_currentRecordingURL; }
    std::optional<CaptureGeneration> activeCaptureGeneration() const { return m_activeCaptureGeneration; }
    bool captureHandoffPending() const { return m_captureHandoffPending; }
    bool hasCaptureSession() const { return static_cast<bool>(m_captureSession); }
    std::optional<quint64> continuousReservationToken() const { return m_continuousReservationToken; }
    std::optional<TranscriptionModel> dravikModel() const { return m_dravikModel; }
    bool dravikArming() const { return m_dravikArming; }
    bool dravikStopping() const { return m_dravikStopping; }
    BackgroundChunkTranscriber *backgroundChunkTranscriber() const { return m_backgroundChunkTranscriber.get(); }
    QUuid backgroundOwnerID() const { return m_backgroundOwnerID; }

    // Derived queries.
    bool isStartRequested() const;
    bool hasActiveCapture() const;
    bool hasActiveAudioWork() const;
    bool isContinuousCapture() const;
    bool hasActiveCaptureIO() const;

    // Hooks and delegate.
    std::function<ContinuousAdmissionDecision(DictationMode, InputSource)> continuousAdmissionHook;
    std::function<bool(quint64, DictationMode)> continuousModeUpgradeHook;
    std::function<void(const CaptureLifecycleEvent &)> onCaptureLifecycle;
    // The receiver of finished and interrupted recordings, not owned. The forwarder
    // installs itself through setDelegate; a weak one wins when both are set. Either
    // link lapses when its delegate is destroyed.
    std::weak_ptr<AudioRecorderDelegate> delegate;
    void setDelegate(AudioRecorderDelegate *d);
    // The delegate for one call (kept alive for it when it is a weak one), or nullptr.
    std::shared_ptr<AudioRecorderDelegate> currentDelegate() const;

    // The translation target the HUD's language picker chose for this run.
    const std::optional<QString> &overrideTargetLanguage() const { return m_overrideTargetLanguage; }
    void setOverrideTargetLanguage(std::optional<QString> language)
    {
        assignObserved(m_overrideTargetLanguage, std::move(language), &AudioRecorder::overrideTargetLanguageChanged);
    }
    std::optional<QUuid> currentArchiveID() const { return m_currentArchiveID; }
    std::optional<QUuid> currentVocabularySourceEventID() const { return m_currentVocabularySourceEventID; }
    std::optional<QString> currentArchiveFolderURL() const { return m_currentArchiveFolderURL; }
    std::optional<QUuid> currentPendingStartRequestID() const { return m_currentPendingStartRequestID; }
    std::optional<ContinuousInstant> lastStopInstant() const { return m_lastStopInstant; }
    std::optional<double> recordingStartedAt() const { return m_recordingStartedAt; }
    bool processingCancellationPending() const { return m_processingCancellationPending; }

    // The trigger key went down: open the microphone now, so a recording that the
    // press turns into has everything from the press on. Dropped unheard when no
    // recording adopts it within earlyMicrophoneHoldSeconds or on dropEarlyMicrophone.
    static constexpr double earlyMicrophoneHoldSeconds = 3.0;
    void openEarlyMicrophone();
    void dropEarlyMicrophone(const QString &reason);
    bool hasEarlyMicrophone() const { return static_cast<bool>(m_earlyMicrophone); }

    // Operations.
    bool startRecording(InputSource inputSource);
    void stopRecording();
    void cancelRecording();
    bool cancelPendingStart(const QUuid &expectedRequestID);
    bool cancelContinuousCapture(CaptureGeneration expectedGeneration);
    bool deferProcessingCancellation();
    void applyModeUpgradeFromShortcut(DictationMode mode);

    // Hand-offs.
    RecordingRunMetadata currentRunMetadata() const;
    void clearDeliveredRunMetadata();
    std::optional<ContinuousInstant> consumeStopInstant();
    std::optional<QUuid> consumeVocabularySourceEventID();
    // Background recognition of the request's own recording, handed out once.
    QCoro::Task<std::optional<BackgroundASRConsumption>> consumeBackgroundASRResult(DictationRequest request);
    void cancelBackgroundASR();

    // Capture reports (through the per-generation proxy).
    void handleCaptureSamples(CaptureGeneration g, const std::vector<float> &samples);
    void handleCapturedSamples(const std::vector<float> &samples);
    void handleDravikSamples(const std::vector<float> &samples, CaptureGeneration g, const QString &expectedURL);
    void handleCaptureLevel(CaptureGeneration g, float level);
    void handleCaptureSessionFinished(CaptureGeneration g, const QString &url);
    void handleCaptureSessionError(std::optional<CaptureGeneration> g, const CaptureFailure &failure);

    void perform(const RecordingStateMachine::Commands &commands);
    void perform(const RecordingStateMachine::Command &command);

    // A main-thread handle that answers nullptr once the recorder is gone.
    struct WeakRef {
        std::weak_ptr<bool> alive;
        AudioRecorder *recorder = nullptr;
        AudioRecorder *get() const { return alive.expired() ? nullptr : recorder; }
    };
    WeakRef weakRef() { return {m_alive, this}; }

    // Removes a recording folder that holds nothing but marker files.
    static void removeEmptyRecordingFolder(const QString &folder);

Q_SIGNALS:
    void isRecordingChanged();
    void isTranscribingChanged();
    void audioLevelChanged();
    void countdownRemainingChanged();
    void machineChanged();
    void currentModeChanged();
    void overrideTargetLanguageChanged();
    void currentRecordingURLChanged();
    void currentArchiveIDChanged();
    void currentVocabularySourceEventIDChanged();
    void currentArchiveFolderURLChanged();
    void activeCaptureGenerationChanged();
    void captureHandoffPendingChanged();
    void currentPendingStartRequestIDChanged();
    void lastStopInstantChanged();
    void recordingStartedAtChanged();
    void processingCancellationHandoffChanged();

private:
    struct OwnerContinuousAdmission {
        QUuid requestID;
        ContinuousCaptureAdmission admission;
    };

    // Stores the value and notifies observers, unless it equals the stored one.
    template <typename T, typename V>
    void assignObserved(T &member, V &&value, void (AudioRecorder::*changed)())
    {
        if (member == value) return;
        member = std::forward<V>(value);
        Q_EMIT (this->*changed)();
    }
    void setRecording(bool v);
    void setAudioLevel(float v);
    void setCountdownRemaining(int v);
    void machineUpdated() { Q_EMIT machineChanged(); }
    void hudError(const QString &text);
    QString render(const QString &key, const QStringList &args = {}) const;
    bool isCurrentReport(CaptureGeneration g) const;

    struct CancelledBackgroundFailure {
        QUuid ownerID;
        QString message;
    };
    struct BackgroundCaptureIdentity {
        QString url;
        QUuid eventID;
    };

    void requestPermissionIO();
    QCoro::Task<void> admission(QUuid id, bool granted);
    // Answers false when the start was refused (or overtaken) and must not be admitted.
    QCoro::Task<bool> prepareDravik(QUuid id);
    void refuseDravikPreparation(const QUuid &id, const QString &description);
    void commonAdmissionCleanup(const QUuid &id);
    void beginSessionIO();
    std::shared_ptr<DictationCapturing> makeDravikSession(const QString &url, CaptureGeneration generation);
    QCoro::Task<void> setUpBackgroundRecognition(QString url, DictationMode mode, std::optional<QString> targetLanguage);
    std::optional<QString> runTargetLanguage() const;
    TranscriptionModel selectedModel() const;
    void abandonBackgroundRecognition();
    DravikCapturing *dravikSession() const;
    std::optional<quint64> beginPhase(DravikPreparationPhase phase);
    void endPhase(std::optional<quint64> stamp);
    void adoptPendingContinuousAdmission();
    void endPendingCaptureLifecycle(const std::optional<QUuid> &id);
    void releasePendingContinuousAdmission(const std::optional<QUuid> &id);
    void emitCaptureLifecycle(const CaptureLifecycleEvent &event);
    void stopCaptureFile();
    void settleZeroFrameContinuousAdmission(qint64 writtenFrames);
    void settleUnverifiedContinuousAdmission();
    void clearCurrentRecordingArtifacts();
    void removeEmptyCurrentRecording();
    void scheduleDeferredPresentation(bool transcribing, bool hudTranscribing);

    // The live preview stays off on every configuration change.
    void prepareRealtimeIfNeeded();
    void startCountdownTimerIfNeeded();
    void invalidateCountdownTimer();
    void recordingProgressTimerFired();
    void beginCountdownPhase();
    void countdownTickTimerFired();

    AudioRecorderPorts m_ports;
    std::shared_ptr<CaptureScheduler> m_scheduler;
    std::unique_ptr<RecordingStartGate> m_startGate;
    RecordingStateMachine m_machine;
    AppLog m_log{QStringLiteral("AudioRecorder")};

    bool m_isRecording = false;
    bool m_isTranscribing = false;
    float m_audioLevel = 0;
    DictationMode m_currentMode = DictationMode::dictate;
    std::optional<QString> m_currentRecordingURL;
    std::optional<QUuid> m_currentArchiveID;
    std::optional<QUuid> m_currentVocabularySourceEventID;
    std::optional<QString> m_currentArchiveFolderURL;
    std::shared_ptr<DictationCapturing> m_captureSession;
    quint64 m_nextCaptureGeneration = 0;
    std::optional<CaptureGeneration> m_activeCaptureGeneration;
    std::optional<CaptureGeneration> m_currentRunCaptureGeneration;
    DictationMode m_activeCaptureMode = DictationMode::dictate;
    bool m_activeCaptureFinalized = false;
    bool m_captureHandoffPending = false;
    std::shared_ptr<CaptureEventProxy> m_captureDelegateProxy;
    std::optional<quint64> m_continuousReservationToken;
    bool m_continuousCaptureCancelRequested = false;
    quint64 m_captureDisplayRevision = 0;
    std::optional<OwnerContinuousAdmission> m_pendingContinuousAdmission;
    std::optional<OwnerContinuousAdmission> m_activeContinuousAdmission;
    std::optional<QUuid> m_currentPendingStartRequestID;
    bool m_processingCancellationPending = false;
    std::optional<ContinuousInstant> m_lastStopInstant;
    AudioRecorderDelegate *m_delegatePointer = nullptr;
    std::weak_ptr<const void> m_delegatePointerAlive;
    std::optional<QString> m_overrideTargetLanguage;

    std::optional<QUuid> m_activePreparationRequestID;
    std::optional<TranscriptionModel> m_dravikModel;
    bool m_dravikRequested = false;
    std::shared_ptr<EarlyMicrophone> m_earlyMicrophone;
    std::shared_ptr<ScheduledTask> m_earlyMicrophoneExpiry;
    bool m_dravikArming = false;
    bool m_dravikStopping = false;

    std::shared_ptr<BackgroundChunkTranscriber> m_backgroundChunkTranscriber;
    bool m_liveRecognition = false; // the capture's blocks go to the engine as they come
    void endLiveRecognition();
    QUuid m_backgroundOwnerID = QUuid::createUuid();
    std::optional<BackgroundCaptureIdentity> m_backgroundCaptureIdentity;
    std::optional<CancelledBackgroundFailure> m_cancelledBackgroundFailure;

    std::optional<double> m_recordingStartedAt;
    std::shared_ptr<ScheduledTask> m_recordingProgressTimer;
    std::shared_ptr<ScheduledTask> m_countdownTimer;
    int m_countdownRemaining = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    NotificationObservation m_realtimeConfigObservation;
    NotificationObservation m_modelDirectoryObservation;
};

} // namespace brintovale
