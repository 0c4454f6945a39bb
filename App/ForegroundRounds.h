#pragma once
// The shell's bookkeeping of foreground dictation work: who owns the HUD's cancel
// control, the continuous rounds queued behind a running dictation, their
// admission at capture start, and the busy predicates other services ask.
//
// It reads the recorder, session, forwarder and file jobs through a host, so the
// rules can run against a fake host; AppDelegate is the real one.
#include "Models/DictationMode.h"
#include "Services/Capture/AudioRecorderPorts.h"
#include "Services/DictationState/DictationCaptureIntent.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/DictationRoundQueue.h"

#include <QSet>
#include <QUuid>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace brintovale {

class DictationRoundCoordinator;
struct DictationEvent;
struct DictationResult;

// Which operation the HUD's cancel control belongs to right now.
struct VisualCancelOwner {
    enum class Kind { pending, capture, processing, legacy };
    Kind kind = Kind::pending;
    QUuid id;               // pending: start request; processing: round's source event; legacy: operation
    quint64 generation = 0; // capture

    static VisualCancelOwner pending(const QUuid &requestID) { return {Kind::pending, requestID, 0}; }
    static VisualCancelOwner capture(quint64 generation) { return {Kind::capture, {}, generation}; }
    static VisualCancelOwner processing(const QUuid &sourceEventID) { return {Kind::processing, sourceEventID, 0}; }
    static VisualCancelOwner legacy(const QUuid &operationID) { return {Kind::legacy, operationID, 0}; }
    friend bool operator==(const VisualCancelOwner &, const VisualCancelOwner &) = default;
};

// What one queued round needs for projecting its events.
struct ContinuousRoundContext {
    RecordingArtifact artifact;
    DictationMode mode = DictationMode::dictate;
    DictationRequest::Origin origin;
    QString inputPath;
    std::optional<quint64> captureGeneration;
};

// What the rules read and do outside themselves.
class ForegroundWorkHost {
public:
    virtual ~ForegroundWorkHost() = default;

    // Recorder.
    virtual bool recorderStartRequested() const = 0;
    virtual bool recorderIsRecording() const = 0;
    virtual bool recorderIsTranscribing() const = 0;
    virtual bool recorderHasCaptureSession() const = 0;
    virtual bool recorderCaptureHandoffPending() const = 0;
    virtual bool recorderHasActiveCapture() const = 0;
    virtual bool recorderHasActiveCaptureIO() const = 0;
    virtual bool recorderIsContinuousCapture() const = 0;
    virtual std::optional<quint64> recorderActiveCaptureGeneration() const = 0;
    // The exclusive two-stage capture path; no recorder runs one yet.
    virtual bool recorderTwoStageExclusiveActive() const { return false; }
    virtual void setRecorderTranscribing(bool transcribing) = 0;
    virtual void cancelRecording() = 0;
    virtual void cancelPendingStart(const QUuid &requestID) = 0;
    virtual void cancelContinuousCapture(quint64 generation) = 0;

    // Session.
    virtual bool sessionIsActive() const = 0;
    virtual void cancelSessionOperation(const QUuid &operationID) = 0;

    // Forwarder and its recording hand-off.
    virtual bool handoffHoldsActiveInputPath() const = 0;
    virtual bool hasPreparedClaim() const = 0;
    virtual void releaseHandoff(const QString &url) = 0;

    // File work that shares the engine.
    virtual bool fileJobRunnerActive() const = 0;
    virtual bool fileTranscriptionQueueProcessing() const { return false; }

    // Projection and the services around it.
    virtual void projectRoundEvent(const DictationEvent &event, const ContinuousRoundContext &context) = 0;
    virtual void ownerQueued(const QUuid &sourceEventID) = 0;
    virtual void ownerDequeued(const QUuid &sourceEventID) = 0;
    virtual void capturePending(const QUuid &requestID) = 0;
    virtual void capturePendingEnded(const QUuid &requestID) = 0;
    virtual void captureStarted(quint64 generation) = 0;
    virtual void captureEnded(quint64 generation) = 0;
    virtual bool captureAbandoned(quint64 generation, const QUuid &sourceEventID) = 0;
    virtual std::optional<QString> preserveBusyArtifact(const RecordingArtifact &artifact, DictationMode mode) = 0;
    virtual void projectBusyPreservedRecovery(const QString &url, const QString &modeLabel,
                                              const QUuid &sourceEventID) = 0;
    virtual void recorderDeviceProcessingFinished(const QString &url, bool failed) = 0;
    virtual void answerWindowBeginRequest(const QUuid &requestID) = 0;
    virtual void answerWindowCancelRequest(const QUuid &requestID) = 0;

    // HUD.
    virtual void bindHUDCancel(std::function<void()> action) = 0;
    // A capture failure nobody else shows: processing flag off, the error presented.
    virtual void showCaptureFailure(const QString &message) = 0;

    // What a continuous capture takes along when it starts.
    virtual std::optional<DictationCapturedAskContext> captureAskContext(DictationMode mode) = 0;
    virtual DictationCaptureIntent captureIntent(DictationMode mode, DictationCaptureIntent::InputSource source,
                                                 const std::optional<DictationCapturedAskContext> &askContext) = 0;
};

class ForegroundRounds {
public:
    static constexpr int roundCapacity = 20;
    using CoordinatorFactory = std::function<std::unique_ptr<DictationRoundCoordinator>()>;

    // The host must outlive this object; the coordinator is made on first use.
    ForegroundRounds(ForegroundWorkHost &host, CoordinatorFactory makeCoordinator);
    ~ForegroundRounds();
    ForegroundRounds(const ForegroundRounds &) = delete;
    ForegroundRounds &operator=(const ForegroundRounds &) = delete;

    // --- capture lifecycle and the HUD's cancel ---
    void handleCaptureLifecycle(const CaptureLifecycleEvent &event);
    const std::optional<VisualCancelOwner> &lastVisualOwner() const { return m_lastVisualOwner; }
    void setVisualOwner(std::optional<VisualCancelOwner> owner);
    std::optional<VisualCancelOwner> currentProcessingOwner() const;
    void rebindHUDCancel();
    // The action bound for the current owner (the HUD's cancel control runs it).
    void runHUDCancel();
    bool hasHUDCancelAction() const { return static_cast<bool>(m_currentHUDCancelAction); }
    std::optional<quint64> failureEligibleGeneration() const { return m_failureEligibleGeneration; }

    // --- foreground runs ---
    // A foreground run starts on an idle session.
    void foregroundRunStarted(const QUuid &operationID, const DictationRequest &request);
    const std::optional<QUuid> &legacyOperationID() const { return m_legacyOperationID; }
    void finishAssistantRequest(const QUuid &requestID);
    const std::optional<QUuid> &currentAssistantRequestID() const { return m_currentAssistantRequestID; }
    const QSet<QUuid> &pendingAssistantRequestIDs() const { return m_pendingAssistantRequestIDs; }
    // Re-derives the recorder's busy flag and restarts the drain once a run ends.
    void refreshForegroundLifecycle();

    // --- continuous rounds ---
    struct Claim {
        quint64 token = 0;
        RecordingArtifact artifact;
        DictationMode mode = DictationMode::dictate;
        DictationRequest::Origin origin;
        std::optional<QString> targetLanguageOverride;
        QString inputPath;
        bool cancelRequested = false;
        std::optional<quint64> captureGeneration;
    };
    bool startContinuousRound(const Claim &claim);
    DictationRoundCoordinator &continuousRounds();
    DictationRoundCoordinator *continuousRoundsIfBuilt() const { return m_coordinator.get(); }
    const std::map<DictationRoundQueue::RoundToken, ContinuousRoundContext> &roundContexts() const
    {
        return m_contexts;
    }

    // --- admission and busy predicates ---
    ContinuousAdmissionDecision admitContinuousCapture(DictationMode mode, DictationCaptureIntent::InputSource source);
    bool twoStageExclusiveAdmission();
    void twoStageQuiesced();
    bool upgradeContinuousMode(quint64 token, DictationMode mode);
    bool voiceBusy();
    bool isForegroundEngineBusy() const;
    bool isForegroundTranscriptionBusy() const;
    // Retention asks whether dictation work is running before it deletes anything.
    bool hasDictationTask() const;

    // Guards the callbacks this object hands out (the coordinator's, the HUD's,
    // an admission's release): they do nothing once it is gone.
    std::weak_ptr<bool> aliveToken() const { return m_alive; }

private:
    std::function<void()> cancelAction(const VisualCancelOwner &owner);
    void cancelProcessingOwner(const QUuid &sourceEventID);
    bool canStartWorker() const;
    void handleRoundEvent(DictationRoundQueue::RoundToken token, const DictationEvent &event);
    void forgetRound(DictationRoundQueue::RoundToken token);
    void projectUnprojectedTerminal(DictationRoundQueue::RoundToken token, const DictationResult &result);
    void finalizeAbandonedRound(DictationRoundQueue::RoundToken token);
    void finishAbandonedVisual(const ContinuousRoundContext &context);
    std::optional<DictationRoundQueue::RoundToken> tokenForSourceEvent(const QUuid &sourceEventID) const;

    ForegroundWorkHost &m_host;
    CoordinatorFactory m_makeCoordinator;
    std::unique_ptr<DictationRoundCoordinator> m_coordinator;
    std::map<DictationRoundQueue::RoundToken, ContinuousRoundContext> m_contexts;

    std::optional<VisualCancelOwner> m_lastVisualOwner;
    std::function<void()> m_currentHUDCancelAction;
    quint64 m_ownerSequence = 0;
    std::optional<quint64> m_lastStartedCaptureGeneration;
    quint64 m_lastStartedCaptureSequence = 0;
    std::optional<quint64> m_failureEligibleGeneration;

    std::optional<QUuid> m_legacyOperationID;
    std::optional<QUuid> m_currentAssistantRequestID;
    QSet<QUuid> m_pendingAssistantRequestIDs;

    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace brintovale
