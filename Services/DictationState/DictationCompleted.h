#pragma once
#include "Services/DictationState/DictationDeliveryOutcome.h"
#include "Services/DictationState/DictationRecovery.h"
#include "Services/DictationState/TerminalDeliveryResult.h"

namespace brintovale {

// The payload of a completed run.
struct DictationCompleted {
    QString text;
    std::optional<QUuid> recordID;
    std::optional<QUuid> sourceEventID;
    DictationDeliveryOutcome delivery = DictationDeliveryOutcome::confirmedDelivery;
    bool usedRawFallback = false;
    // Why post-processing fell back to the raw text, in a few words (none: not known).
    std::optional<QString> fallbackReason;
    bool agentOutput = false;
    std::optional<DictationRecovery> recovery;
    std::optional<RecoveryDisposition> recoveryDisposition;
    // Nothing was pasted because the focused field was a password field.
    bool secureField = false;
    // What the user is told of the delivery where the outcome alone does not say it
    // (a terminal pasted into unconfirmed, or refused and why): a lookup key.
    std::optional<QString> deliveryNote;
    // What a terminal did with the text, as the record keeps it.
    std::optional<TerminalDeliveryResult> terminalResult;

    friend bool operator==(const DictationCompleted &, const DictationCompleted &) = default;
};

} // namespace brintovale
