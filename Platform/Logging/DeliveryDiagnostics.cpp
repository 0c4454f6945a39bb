/*
 * Turns one delivery trace into labelled text lines for the diagnostic report. The text overloads
 * reduce flags, numbers and strings to printable words, and summaryLines puts these behind fixed
 * labels. Unset optionals get a placeholder instead of being left out, so the number and order of
 * the lines stay the same however little was recorded.
 */
#include "Platform/Logging/DeliveryDiagnostics.h"

#include "Platform/Core/UnicodeText.h"

namespace brintovale {

namespace {

QString text(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Three outcomes: an unset flag prints "unknown", which keeps "not determined" apart from a real
// "false".
QString text(const std::optional<bool> &b) { return b ? text(*b) : QStringLiteral("unknown"); }

// For optional integers; the caller picks the placeholder. A set 0 prints "0", since the test is
// for presence, not for the value.
template <typename Int> QString text(const std::optional<Int> &n, const QString &absent)
{
    return n ? QString::number(*n) : absent;
}

// Being a non-template, this overload wins over the one above for optional strings; the template
// would fail to compile on QString::number.
QString text(const std::optional<QString> &s, const QString &absent) { return s ? *s : absent; }

} // namespace

QStringList DeliveryDiagnostics::summaryLines() const
{
    const QString unknown = QStringLiteral("unknown");
    const QString none = QStringLiteral("none");
    // An empty but set preview still takes the first form; "none" means that no preview was
    // recorded.
    const QString preview = observedDeltaPreview
        ? QStringLiteral("<%1 characters, not shown>").arg(UnicodeText::characterCount(*observedDeltaPreview))
        : none;
    // Paired values go through one arg call with several arguments, which fills the places in a
    // single pass, so a "%1" inside a value is not replaced again. With beforeLength 10 and
    // afterLength unset, the lines read "Before Length: 10" and "After Length: unknown".
    return {
        QStringLiteral("Timestamp: ") + timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
        QStringLiteral("Frontmost App: ") + text(frontmostAppBundleID, unknown),
        QStringLiteral("Input Source: ") + text(currentInputSource, unknown),
        QStringLiteral("Focused Element: ") + text(focusedElementStableID, unknown),
        QStringLiteral("Microphone: ") + text(microphoneAuthorized),
        QStringLiteral("Accessibility: ") + text(axTrusted),
        QStringLiteral("Input Monitoring: ") + text(inputMonitoringGranted),
        QStringLiteral("Input Monitoring Missing: ") + text(inputMonitoringMissing),
        QStringLiteral("CGEvent Post Access: ") + text(cgEventPostAccess),
        QStringLiteral("AX Direct: attempted=%1 succeeded=%2").arg(text(axDirectAttempted), text(axDirectSucceeded)),
        QStringLiteral("Direct Write: attempted=%1 succeeded=%2")
            .arg(text(directWriteAttempted), text(directWriteSucceeded)),
        QStringLiteral("CGEvent Paste: attempted=%1 succeeded=%2").arg(text(cgPasteAttempted), text(cgPasteSucceeded)),
        QStringLiteral("Automation: attempted=%1 denied=%2").arg(text(automationAttempted), text(automationDenied)),
        QStringLiteral("AppleScript Paste: attempted=%1 succeeded=%2 exitCode=%3")
            .arg(text(appleScriptAttempted), text(appleScriptSucceeded),
                 text(appleScriptExitCode, QStringLiteral("n/a"))),
        QStringLiteral("AppleScript Error: ") + text(appleScriptError, none),
        QStringLiteral("Realtime Status: ") + realtimeStatus,
        QStringLiteral("Delivery Path: ") + deliveryPath,
        QStringLiteral("Expected Inserted Text Length: ") + QString::number(expectedInsertedTextLength),
        QStringLiteral("Before Length: ") + text(beforeLength, unknown),
        QStringLiteral("After Length: ") + text(afterLength, unknown),
        QStringLiteral("Observed Delta Length: ") + text(observedDeltaLength, unknown),
        QStringLiteral("Observed Delta Preview: ") + preview,
        QStringLiteral("Matched Expected Text: ") + text(matchedExpectedText),
        QStringLiteral("Single Character Unexpected Input: ") + text(singleCharacterUnexpectedInput),
        QStringLiteral("Final Delivery: ") + finalDeliveryMethod,
        QStringLiteral("Failure Reason: ") + text(failureReason, none),
    };
}

} // namespace brintovale
