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

// The selection captured when a recording starts, for a possible Ask Anything round.
struct DictationCapturedAskContext {
    std::optional<QString> selectedText;
    std::optional<QString> appName;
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
