#include "Services/DictationState/AudioRecorderEventForwarder.h"

#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/RecorderRunStoring.h"

#include <QFileInfo>

namespace brintovale {

AudioRecorderEventForwarder::AudioRecorderEventForwarder(OwnerHooks hooks, std::shared_ptr<RecorderRunStoring> runStore,
                                                         RecorderPort recorder,
                                                         RecorderHandoff::IdentityFunction persistentAudioIdentity)
    : m_recorderHandoff(std::move(runStore), std::move(persistentAudioIdentity)),
      m_hooks(std::move(hooks)),
      m_recorder(std::move(recorder))
{
}

void AudioRecorderEventForwarder::install(EventObserver onEvent, RequestObserver onRequest)
{
    m_eventObserver = std::move(onEvent);
    m_requestObserver = std::move(onRequest);
    if (m_recorder.setDelegate)
        m_recorder.setDelegate(this);
    m_deliveryWiring = DeliveryWiring::sessionHandoff;
}

void AudioRecorderEventForwarder::releaseHandoff(const QString &url)
{
    const QString p = canonicalPath(url);
    m_preparedClaimPaths.remove(p);
    m_recorderHandoff.release(p);
}

void AudioRecorderEventForwarder::audioRecorderFinishedRecording(const QString &url, DictationMode mode)
{
    if (m_deliveryWiring != DeliveryWiring::sessionHandoff)
        return;
    beginSessionDictation(url, mode, DictationRequest::Origin::finished());
}

void AudioRecorderEventForwarder::beginSessionDictation(const QString &url, DictationMode mode,
                                                        const DictationRequest::Origin &origin)
{
    auto claimed = m_recorderHandoff.claim(url);
    if (!claimed) {
        const bool interrupted = origin.kind == DictationRequest::Origin::Kind::interrupted;
        m_log.warning((interrupted ? QStringLiteral("Duplicate recording-interrupted callback ignored for ")
                                   : QStringLiteral("Duplicate recording-finished callback ignored for "))
                      + QFileInfo(url).fileName());
        return;
    }
    const QString inputPath = canonicalPath(url);

    if (claimed->preparedDictation) {
        // A prepared two-stage result never becomes a continuous round, so a
        // reservation it carries is let go.
        m_preparedClaimPaths.insert(inputPath);
        if (claimed->continuousReservationToken && m_hooks.releaseContinuousReservation)
            m_hooks.releaseContinuousReservation(*claimed->continuousReservationToken);
    } else if (claimed->continuousReservationToken) {
        ContinuousClaim claim;
        claim.token = *claimed->continuousReservationToken;
        claim.artifact = claimed->artifact;
        claim.mode = mode;
        claim.origin = origin;
        claim.targetLanguageOverride = claimed->targetLanguageOverride;
        claim.inputPath = inputPath;
        claim.cancelRequested = claimed->continuousCancelRequested;
        claim.captureGeneration = claimed->captureGeneration;
        if (m_hooks.startContinuousRound && m_hooks.startContinuousRound(claim))
            return; // the round coordinator owns the recording now
        // Runs as an ordinary dictation: its reservation would otherwise stay
        // held and refuse every later continuous recording.
        if (m_hooks.releaseContinuousReservation)
            m_hooks.releaseContinuousReservation(claim.token);
    }

    DictationRequest request;
    request.artifact = claimed->artifact;
    request.mode = mode;
    request.targetLanguageOverride = claimed->targetLanguageOverride;
    request.origin = origin;
    request.execution = DictationRequest::Execution::interactive;
    request.preparedDictation = claimed->preparedDictation;
    request.deliveryPolicy = DictationRequest::DeliveryPolicy::legacy;

    if (m_requestObserver)
        m_requestObserver(request);
    if (m_hooks.startDictation)
        m_hooks.startDictation(request, inputPath);
}

void AudioRecorderEventForwarder::audioRecorderRecordingInterrupted(const CaptureFailure &failure, DictationMode mode)
{
    if (m_deliveryWiring == DeliveryWiring::unbound)
        return;
    switch (failure.recovery.kind) {
    case CaptureFailure::Recovery::Kind::audio:
        beginSessionDictation(failure.url, mode, DictationRequest::Origin::interrupted(failure.message));
        return;
    case CaptureFailure::Recovery::Kind::empty: {
        // Nothing to hand on, but a reservation made for this capture is let go.
        const RecordingRunMetadata meta = m_recorderHandoff.store().currentRunMetadata();
        const bool sameRun = !meta.recordingURL || canonicalPath(*meta.recordingURL) == canonicalPath(failure.url);
        if (sameRun && meta.continuousReservationToken && m_hooks.releaseContinuousReservation)
            m_hooks.releaseContinuousReservation(*meta.continuousReservationToken);
        return;
    }
    case CaptureFailure::Recovery::Kind::unverifiedArtifact: {
        auto claimed = m_recorderHandoff.claim(failure.url);
        if (!claimed)
            return;
        if (claimed->preparedDictation && m_recorder.cancelPreparedDictation)
            m_recorder.cancelPreparedDictation(claimed->preparedDictation);
        DictationRecovery recovery;
        recovery.url = claimed->artifact.url;
        recovery.mode = mode;
        recovery.sourceEventID = claimed->artifact.sourceEventID;
        if (m_hooks.projectRetainedCaptureFailure)
            m_hooks.projectRetainedCaptureFailure(recovery, failure.message);
        m_recorderHandoff.release(canonicalPath(failure.url));
        if (claimed->continuousReservationToken && m_hooks.releaseContinuousReservation)
            m_hooks.releaseContinuousReservation(*claimed->continuousReservationToken);
        return;
    }
    }
}

void AudioRecorderEventForwarder::audioRecorderProcessingCancellationReady(const QString &url)
{
    if (m_deliveryWiring != DeliveryWiring::sessionHandoff || !m_activeInputPath)
        return;
    if (*m_activeInputPath != canonicalPath(url))
        return;
    if (m_hooks.cancelActiveSessionAfterArchive)
        m_hooks.cancelActiveSessionAfterArchive();
}

RealtimeDictationProjectionService *AudioRecorderEventForwarder::realtimeProjection()
{
    return m_hooks.realtimeProjection ? m_hooks.realtimeProjection() : nullptr;
}

} // namespace brintovale
