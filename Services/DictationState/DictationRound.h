/*
 * Bundles what a reservation's capture intent and its finished recording contribute to one run,
 * keyed by the queue's token. Settings, delivery target and captured post-processing are held by
 * shared pointer, so copying a round is cheap, but the copies refer to the same objects.
 */
#pragma once
#include "Services/DictationState/DictationCaptureIntent.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/DictationRoundQueue.h"

#include <QUuid>

namespace brintovale {

// One committed continuous-dictation round: everything its run needs.
struct DictationRound {
    DictationRoundQueue::RoundToken token;
    QUuid operationID;
    RecordingArtifact artifact;
    DictationMode mode = DictationMode::dictate;
    DictationCaptureIntent::InputSource inputSource = DictationCaptureIntent::InputSource::computerMicrophone;
    std::shared_ptr<const DictationSessionSettings> settings;
    std::optional<DictationRequestAskContext> askContext;
    std::shared_ptr<PendingAskContext> pendingStartRead; // DictationRequest::pendingStartRead
    // Not const, unlike the neighbouring shared values: a change made through one copy of the
    // round is seen by the others.
    std::shared_ptr<PreparedDictationDeliveryTarget> target;
    std::shared_ptr<const PreparedDeliveryAdmission> deliveryAdmission;
    std::shared_ptr<const CapturedDictationPostProcessing> postProcessingCapture;
    DictationRequest::Origin origin;
    std::optional<QString> targetLanguageOverride;
};

} // namespace brintovale
