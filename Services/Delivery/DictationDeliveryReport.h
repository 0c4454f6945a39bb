#pragma once
#include "Services/DictationState/DictationDeliveryOutcome.h"
#include "Services/DictationState/RecoveryDisposition.h"

namespace brintovale {

// What a prepared delivery achieved and how urgently its retained text matters.
struct DictationDeliveryReport {
    DictationDeliveryOutcome outcome = DictationDeliveryOutcome::unconfirmedDelivery;
    RecoveryDisposition disposition = RecoveryDisposition::attention;
    bool operator==(const DictationDeliveryReport &o) const = default;
};

} // namespace brintovale
