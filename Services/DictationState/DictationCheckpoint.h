#pragma once
#include "Services/DictationState/DictationResult.h"
#include "Services/DictationState/TerminalDeliveryResult.h"

#include <variant>

namespace brintovale {

// A step worth recording on a run's history record.
struct DictationCheckpoint {
    struct Archived { std::optional<QUuid> recordID; friend bool operator==(const Archived &, const Archived &) = default; };
    struct Transcribed { QString text; friend bool operator==(const Transcribed &, const Transcribed &) = default; };
    struct Processed { QString text; friend bool operator==(const Processed &, const Processed &) = default; };
    struct Delivered {
        DictationDeliveryOutcome outcome = DictationDeliveryOutcome::confirmedDelivery;
        std::optional<TerminalDeliveryResult> terminalResult = std::nullopt;
        friend bool operator==(const Delivered &, const Delivered &) = default;
    };
    struct DeliveredWithIssue {
        DictationDeliveryOutcome outcome = DictationDeliveryOutcome::confirmedDelivery;
        QString reason;
        friend bool operator==(const DeliveredWithIssue &, const DeliveredWithIssue &) = default;
    };
    struct LiveRetainedWithRecovery {
        QString reason;
        friend bool operator==(const LiveRetainedWithRecovery &, const LiveRetainedWithRecovery &) = default;
    };
    struct Terminal { DictationResult result; friend bool operator==(const Terminal &, const Terminal &) = default; };
    struct Delivery { friend bool operator==(const Delivery &, const Delivery &) = default; };

    std::variant<Archived, Transcribed, Processed, Delivered, DeliveredWithIssue, LiveRetainedWithRecovery, Terminal,
                 Delivery>
        value;

    template <typename T> const T *as() const { return std::get_if<T>(&value); }
    friend bool operator==(const DictationCheckpoint &, const DictationCheckpoint &) = default;
};

} // namespace brintovale
