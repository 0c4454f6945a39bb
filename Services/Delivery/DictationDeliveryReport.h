#pragma once
#include "Services/DictationState/DictationDeliveryOutcome.h"
#include "Services/DictationState/RecoveryDisposition.h"
#include "Services/DictationState/TerminalDeliveryResult.h"

#include <QString>
#include <optional>

namespace brintovale {

// What a prepared delivery achieved and how urgently its retained text matters.
struct DictationDeliveryReport {
    DictationDeliveryOutcome outcome = DictationDeliveryOutcome::unconfirmedDelivery;
    RecoveryDisposition disposition = RecoveryDisposition::attention;
    // What the user is told of this delivery when the outcome alone does not say
    // it (a terminal pasted into unconfirmed, or refused): a lookup key.
    std::optional<QString> note;
    // The same for the record, as data.
    std::optional<TerminalDeliveryResult> terminalResult;
    bool operator==(const DictationDeliveryReport &o) const = default;
};

} // namespace brintovale
