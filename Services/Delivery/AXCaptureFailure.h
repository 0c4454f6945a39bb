#pragma once
#include "Services/Delivery/AXCaptureFailureReason.h"
#include "Services/Delivery/AXFocusProbeResult.h"

#include <QString>
#include <optional>

namespace brintovale {

// A failed capture of the focused text field, with the detail that decided it.
struct AXCaptureFailure {
    AXCaptureFailureReason reason = AXCaptureFailureReason::noFocusedElement;
    std::optional<QString> notification;
    std::optional<qint32> pid;
    std::optional<qint32> frontmostPID;
    std::optional<QString> role;
    std::optional<int> systemError;
    std::optional<int> applicationError;
    std::optional<AXFocusProbeSource> focusSource;
    std::optional<QString> attribute;
    std::optional<int> attributeError;
    std::optional<AXAttributeIssue> attributeIssue;

    bool operator==(const AXCaptureFailure &o) const = default;
};

} // namespace brintovale
