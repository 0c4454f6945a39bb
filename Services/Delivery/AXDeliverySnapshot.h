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

    bool operator==(const AXDeliverySnapshot &o) const = default;
};

} // namespace brintovale
