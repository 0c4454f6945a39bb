#pragma once
#include "Models/DictationMode.h"

#include <QString>
#include <memory>
#include <optional>

namespace brintovale {

struct DictationSessionSettings;
struct CapturedDictationPostProcessing;
class PreparedDictationDeliveryTarget;
struct PreparedDeliveryAdmission;
class PendingAskContext;

// The selection captured when a recording starts, for a possible Ask Anything round.
struct DictationCapturedAskContext {
    std::optional<QString> selectedText;
    std::optional<QString> appName;
    // Set while the read waits for the keyboard focus to come back from a clipboard
    // write of ours: both fields above are absent then, and
    // PendingAskContext::settled gives what the read found.
    std::shared_ptr<PendingAskContext> pending;
    friend bool operator==(const DictationCapturedAskContext &, const DictationCapturedAskContext &) = default;
};

// What the shell captured when a continuous round's recording started.
struct DictationCaptureIntent {
    // The capture source; rounds only carry it.
    enum class InputSource { computerMicrophone, aiDravik };

    DictationMode mode = DictationMode::dictate;
    InputSource inputSource = InputSource::computerMicrophone;
    std::shared_ptr<const DictationSessionSettings> settings;
    std::optional<DictationCapturedAskContext> askSelection;
    std::shared_ptr<PreparedDictationDeliveryTarget> target;
    std::shared_ptr<const PreparedDeliveryAdmission> deliveryAdmission;
    std::shared_ptr<const CapturedDictationPostProcessing> postProcessing;
};

} // namespace brintovale
