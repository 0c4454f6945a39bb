#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// Why a delivery rung did not put the text in place; the text is the case name.
enum class DeliveryFailureReason {
    beforeSnapshotMissing,
    targetUnreadable,
    anchorMismatch,
    focusChanged,
    directWritePositionMismatch,
    axUnavailable,
    inputMonitoringMissing,
    cgEventBlocked,
    automationDenied,
    partialUnexpectedInput,
    targetRejectedPaste,
    secureField,
    unknown,
};

QString toString(DeliveryFailureReason reason);
std::optional<DeliveryFailureReason> deliveryFailureReasonFromString(const QString &text);

} // namespace brintovale
