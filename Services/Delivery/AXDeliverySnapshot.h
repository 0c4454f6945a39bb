#pragma once
#include "Platform/Accessibility/AXTextSelection.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// One reading of the focused text field around a delivery.
struct AXDeliverySnapshot {
    QString stableID;
    QUuid elementID;
    QString value;
    bool isSecure = false;
    bool canDirectWrite = false;
    std::optional<AXTextSelection> selectedRange;
    // A terminal: its value is the visible screen, not a document.
    bool isTerminal = false;

    bool operator==(const AXDeliverySnapshot &o) const = default;
};

} // namespace brintovale
