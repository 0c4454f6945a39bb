#pragma once
#include "Services/DictationState/DictationHUDState.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/PipelineStatus.h"
#include "Platform/Logging/AppLog.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class DictationStatusModel;
class DictationRecoveryRows;
class ForegroundDictationResultSurface;
class UserDefaults;
struct DictationEvent;
struct DictationRecovery;
struct DictationResult;
struct DictationCompleted;

// Turns interactive dictation runs and the recorder's capture into what the
// user sees: the status line, the HUD, the recovery list and the answer window.
// Overlapping runs share one status and one HUD: the capture on screen keeps
// them, a processing run's updates are parked meanwhile, and only the run that
// owns processing may change the status until its terminal result.
// Main thread only.
class ForegroundDictationProjection : public QObject {
    Q_OBJECT
public:
    struct DeviceDisconnectNotice {
        enum class Transport { bluetooth, usb, unspecified };
        QString deviceName;
        Transport transport = Transport::unspecified;
    };

    struct Dependencies {
        DictationStatusModel *appState = nullptr;
        DictationRecoveryRows *audioRecoveryService = nullptr;
        DictationHUDPresenting *hud = nullptr;
        std::shared_ptr<ForegroundDictationResultSurface> resultSurface;
        QString archiveRoot;
        // Whether an undelivered-text checkpoint for that source event lies in
        // that folder. Absent: assume it does, so no recovery row is dropped on a guess.
        std::function<bool(const QUuid &sourceEventID, const QString &folder)> markerLookup;
        // Localisation: the key's text (English table for English) with "{n}" replaced;
        // an argument that is a lookup key itself (a step's name, a cause) is looked up too.
        std::function<QString(const QString &key, const QStringList &args)> render;
        std::function<std::optional<DeviceDisconnectNotice>(const QString &text)> parseDeviceNotice;
        // The answer-window text of a failed Ask Anything run, with notes on what was kept
        // and what to do, as fits the cause (a language model's short cause, or an agent's
        // failure, whose message carries its own recovery).
        std::function<QString(const QString &errorDescription, const std::optional<QString> &savedURL,
                              const std::optional<QString> &causeKey, bool agentFailure)>
            askFailureMessage;
        // Whether the selected speech model is missing, and whether its download can
        // start now; absent: a model failure names no missing model.
        struct SpeechModelGap {
            bool missing = false;
            bool downloadable = false;
        };
        std::function<SpeechModelGap()> speechModelGap;
        std::shared_ptr<UserDefaults> defaults; // absent: the standard defaults
        int idleResetDelayMs = 5000;
    };

    explicit ForegroundDictationProjection(Dependencies deps, QObject *parent = nullptr);
    ~ForegroundDictationProjection() override;

    // Capture lifecycle.
    void capturePending(const QUuid &requestID);
    void capturePendingEnded(const QUuid &requestID);
    void captureStarted(quint64 generation);
    bool captureEnded(quint64 generation);
    bool captureAbandoned(quint64 generation, const QUuid &sourceEventID);
    void setCaptureVisualActive(bool active);
    void ownerQueued(const QUuid &sourceEventID) { m_queuedOwnerIDs.insert(sourceEventID); }
    void ownerDequeued(const QUuid &sourceEventID) { m_queuedOwnerIDs.remove(sourceEventID); }
    void processingEnded(const QUuid &sourceEventID);

    // Every event of an interactive run.
    void project(const DictationEvent &event, const RecordingArtifact &artifact, const QString &inputPath,
                 DictationMode mode, const DictationRequest::Origin &origin, DictationRequest::Execution execution);

    // Recovery list and failures; these bypass the ownership rule.
    void projectRetainedCaptureFailure(const DictationRecovery &recovery, const QString &message);
    void projectBusyPreservedRecovery(const QString &url, const QString &modeLabel,
                                      const std::optional<QUuid> &sourceEventID);
    void projectBusyPreservationFailure(const QString &message, const std::optional<QUuid> &sourceEventID);

    bool captureVisualActive() const { return m_captureVisualActive; }
    const std::optional<QUuid> &pendingStartRequestID() const { return m_pendingStartRequestID; }
    const QSet<QUuid> &queuedOwnerIDs() const { return m_queuedOwnerIDs; }
    const std::optional<QUuid> &visualOwnerID() const { return m_visualOwnerID; }
    const std::optional<QUuid> &processingOwnerID() const { return m_processingOwnerID; }
    const std::optional<quint64> &captureOwnerGeneration() const { return m_captureOwnerGeneration; }
    bool hasSuppressedVisual() const { return m_suppressedVisual.has_value(); }

    void resetToIdleIfStillComplete(const std::optional<QUuid> &expectedSourceEventID);
    // The speech model a failure was shown for has arrived: while that failure is still
    // what the status shows, it is taken down (its cause is gone; the kept recording's
    // row stays for a retry).
    void speechModelArrived();

private:
    struct Visual {
        PipelineStatus status = PipelineStatus::idle;
        QString description;
        double progress = 0;
        std::optional<QString> error;
    };
    // error: absent leaves the error line alone; present and empty clears it.
    void applyVisual(const QUuid &owner, std::optional<PipelineStatus> status, std::optional<QString> description,
                     std::optional<double> progress, std::optional<std::optional<QString>> error);
    void showHUD(const DictationHUDState &state, bool processing);
    QString render(const QString &key, const QStringList &args = {}) const;
    void projectTerminal(const DictationResult &result, const RecordingArtifact &artifact,
                         const QString &inputPath, DictationMode mode, const DictationRequest::Origin &origin);
    void settleRecoveryAfterRetry(const DictationCompleted &c, const RecordingArtifact &artifact);
    void scheduleIdleReset(const QUuid &owner);

    Dependencies m_deps;
    bool m_captureVisualActive = false;
    std::optional<QUuid> m_pendingStartRequestID;
    QSet<QUuid> m_queuedOwnerIDs;
    std::optional<Visual> m_suppressedVisual;
    std::optional<QUuid> m_suppressedOwnerID;
    std::optional<QUuid> m_visualOwnerID;
    std::optional<QUuid> m_processingOwnerID;
    std::optional<quint64> m_captureOwnerGeneration;
    // The error line of the last failure shown for want of the speech model, while shown.
    std::optional<QString> m_shownModelGapError;
    AppLog m_log{QStringLiteral("App")};
};

} // namespace brintovale
