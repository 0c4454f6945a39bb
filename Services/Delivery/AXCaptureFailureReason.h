#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// Why the focused text field could not be captured; the text is the case name.
enum class AXCaptureFailureReason {
    notTrusted,
    noFocusedElement,
    elementMissing,
    typeMismatch,
    unsupportedRole,
    valueUnavailable,
    rangeUnavailable,
    secure,
    disabled,
    pidMismatch,
    elementMismatch,
    frontmostChanged,
    windowUnavailable,
    windowMismatch,
    observerRegistrationFailed,
};

QString toString(AXCaptureFailureReason reason);
std::optional<AXCaptureFailureReason> axCaptureFailureReasonFromString(const QString &text);

// What was wrong with the attribute read that decided a failure.
enum class AXAttributeIssue { unsupportedAttribute, missingValue, typeMismatch, readError };

QString toString(AXAttributeIssue issue);
std::optional<AXAttributeIssue> axAttributeIssueFromString(const QString &text);

} // namespace brintovale
