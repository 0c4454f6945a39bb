#pragma once
#include "Services/Delivery/DeliveryFailureReason.h"

#include <optional>

namespace brintovale {

// The verdict of one check after a write or a paste.
struct PasteConfirmation {
    bool confirmed = false;
    std::optional<DeliveryFailureReason> reason;
    std::optional<int> afterLength;
    std::optional<int> observedDeltaLength;
    std::optional<QString> observedDeltaPreview;
    bool matchedExpectedText = false;
    bool singleCharacterUnexpectedInput = false;

    bool operator==(const PasteConfirmation &o) const = default;
};

} // namespace brintovale
