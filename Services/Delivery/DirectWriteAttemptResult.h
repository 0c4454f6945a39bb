#pragma once
#include "Services/Delivery/AXDeliverySnapshot.h"

namespace brintovale {

// The record of a direct write into a field and its verification. Nothing in
// this system writes a field's value, so every delivery hands `notAttempted`.
struct DirectWriteAttemptResult {
    std::optional<AXDeliverySnapshot> beforeSnapshot;
    std::optional<AXDeliverySnapshot> afterSnapshot;
    std::optional<QString> expectedValue;
    std::optional<AXTextSelection> expectedSelectedRange;
    bool writeCallSucceeded = false;

    bool operator==(const DirectWriteAttemptResult &o) const = default;

    bool verified() const
    {
        return writeCallSucceeded && beforeSnapshot && afterSnapshot && beforeSnapshot->elementID == afterSnapshot->elementID
            && expectedValue && *expectedValue == afterSnapshot->value && expectedSelectedRange
            && afterSnapshot->selectedRange && *expectedSelectedRange == *afterSnapshot->selectedRange;
    }
    bool selectionMatched() const
    {
        return afterSnapshot && expectedSelectedRange && afterSnapshot->selectedRange
            && *expectedSelectedRange == *afterSnapshot->selectedRange;
    }
    static DirectWriteAttemptResult notAttempted() { return {}; }
};

} // namespace brintovale
