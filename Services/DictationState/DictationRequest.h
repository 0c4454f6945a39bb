#pragma once
#include "Models/DictationMode.h"
#include "Services/DictationState/RecordingArtifact.h"

#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

namespace brintovale {

// Values other subsystems own; a request only carries them, unchanged.
class TwoStageDictationHandoff;
struct DictationSessionSettings;
struct CapturedDictationPostProcessing;
class PreparedDictationDeliveryTarget;
struct PreparedDeliveryAdmission;
class PendingAskContext;

// The Ask Anything context of a request.
struct DictationRequestAskContext {
    QUuid requestID;
    std::optional<QString> selectedText;
    std::optional<QString> appName;
    // The start's read, when it waited for the keyboard focus (see DictationCapturedAskContext).
    std::shared_ptr<PendingAskContext> pending;
    friend bool operator==(const DictationRequestAskContext &, const DictationRequestAskContext &) = default;
};

// One dictation run to perform.
struct DictationRequest {
    struct Origin {
        enum class Kind { interrupted, retry, finished, headless };
        Kind kind = Kind::finished;
        QString message;               // interrupted
        std::optional<QUuid> recordID; // retry

        static Origin interrupted(QString message) { return {Kind::interrupted, std::move(message), std::nullopt}; }
        static Origin retry(std::optional<QUuid> recordID) { return {Kind::retry, {}, recordID}; }
        static Origin finished() { return {Kind::finished, {}, std::nullopt}; }
        static Origin headless() { return {Kind::headless, {}, std::nullopt}; }
        friend bool operator==(const Origin &, const Origin &) = default;
    };
    enum class Execution { interactive, headless };
    enum class DeliveryPolicy { legacy, continuousSafe };

    RecordingArtifact artifact;
    DictationMode mode = DictationMode::dictate;
    std::optional<QString> modelOverride; // raw value of a transcription model
    std::optional<QString> targetLanguageOverride;
    Origin origin;
    Execution execution = Execution::interactive;
    std::shared_ptr<TwoStageDictationHandoff> preparedDictation;
    std::shared_ptr<const DictationSessionSettings> settingsSnapshot;
    std::shared_ptr<const CapturedDictationPostProcessing> postProcessingCapture;
    std::optional<DictationRequestAskContext> askContext;
    // A dictate or translate round's read of the front application at its start,
    // when it waited for the keyboard focus: the rewriting captured then names the
    // application this read finds (an Ask Anything round's is in askContext).
    std::shared_ptr<PendingAskContext> pendingStartRead;
    std::shared_ptr<PreparedDictationDeliveryTarget> deliveryTarget;
    std::shared_ptr<const PreparedDeliveryAdmission> deliveryAdmission;
    DeliveryPolicy deliveryPolicy = DeliveryPolicy::legacy;
};

} // namespace brintovale
