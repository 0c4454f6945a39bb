#pragma once
#include "Services/DictationState/AudioRecorderDelegate.h"
#include "Services/DictationState/DictationRecovery.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/RecorderHandoff.h"
#include "Platform/Logging/AppLog.h"

#include <QSet>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

struct DictationEvent;

// The recorder's delegate and the one bridge from the end of a capture to the
// work that follows: it claims each recording once, then admits it as a
// continuous round or hands the owner a dictation request.
class AudioRecorderEventForwarder final : public AudioRecorderDelegate {
public:
    enum class DeliveryWiring { unbound, sessionHandoff };

    struct ContinuousClaim {
        quint64 token = 0;
        RecordingArtifact artifact;
        DictationMode mode = DictationMode::dictate;
        DictationRequest::Origin origin;
        std::optional<QString> targetLanguageOverride;
        QString inputPath;
        bool cancelRequested = false;
        std::optional<quint64> captureGeneration;
    };

    struct OwnerHooks {
        std::function<void(const DictationRequest &, const QString &inputPath)> startDictation;
        std::function<void()> cancelActiveSessionAfterArchive;
        std::function<RealtimeDictationProjectionService *()> realtimeProjection;
        std::function<bool(const ContinuousClaim &)> startContinuousRound;
        std::function<void(const DictationRecovery &, const QString &message)> projectRetainedCaptureFailure;
        // Gives up a continuous reservation whose recording will not become a
        // round (the owner refused it, or the capture kept no usable audio), so
        // the next continuous recording can be admitted. Must be idempotent.
        std::function<void(quint64 token)> releaseContinuousReservation;
    };

    // What the forwarder needs of the recorder besides the run store: making
    // itself the recorder's delegate, and cancelling a prepared two-stage result.
    struct RecorderPort {
        std::function<void(AudioRecorderDelegate *)> setDelegate;
        std::function<void(const std::shared_ptr<TwoStageDictationHandoff> &)> cancelPreparedDictation;
    };

    using EventObserver = std::function<void(const QUuid &sourceEventID, const DictationEvent &)>;
    using RequestObserver = std::function<void(const DictationRequest &)>;

    AudioRecorderEventForwarder(OwnerHooks hooks, std::shared_ptr<RecorderRunStoring> runStore, RecorderPort recorder = {},
                                RecorderHandoff::IdentityFunction persistentAudioIdentity = {});

    void install(EventObserver onEvent, RequestObserver onRequest);
    void releaseHandoff(const QString &url);

    // AudioRecorderDelegate
    void audioRecorderFinishedRecording(const QString &url, DictationMode mode) override;
    void audioRecorderRecordingInterrupted(const CaptureFailure &failure, DictationMode mode) override;
    void audioRecorderProcessingCancellationReady(const QString &url) override;
    RealtimeDictationProjectionService *realtimeProjection() override;

    DeliveryWiring deliveryWiring() const { return m_deliveryWiring; }
    const std::optional<QString> &activeInputPath() const { return m_activeInputPath; }
    // The owner sets it when it starts a dictation while none is running.
    void setActiveInputPath(const QString &canonical) { m_activeInputPath = canonical; }
    const QSet<QString> &preparedClaimPaths() const { return m_preparedClaimPaths; }
    const EventObserver &eventObserver() const { return m_eventObserver; }
    const RequestObserver &requestObserver() const { return m_requestObserver; }
    RecorderHandoff &recorderHandoff() { return m_recorderHandoff; }

private:
    void beginSessionDictation(const QString &url, DictationMode mode, const DictationRequest::Origin &origin);

    DeliveryWiring m_deliveryWiring = DeliveryWiring::unbound;
    std::optional<QString> m_activeInputPath;
    QSet<QString> m_preparedClaimPaths;
    EventObserver m_eventObserver;
    RequestObserver m_requestObserver;
    RecorderHandoff m_recorderHandoff;
    OwnerHooks m_hooks;
    RecorderPort m_recorder;
    AppLog m_log{QStringLiteral("App")};
};

} // namespace brintovale
