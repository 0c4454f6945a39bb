#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace brintovale {

// The trace of the latest text delivery, filled by the delivery service and
// printed in the diagnostic report.
struct DeliveryDiagnostics {
    QDateTime timestamp;
    bool microphoneAuthorized = false;
    bool axTrusted = false;
    std::optional<bool> inputMonitoringGranted;
    bool inputMonitoringMissing = false;
    std::optional<bool> cgEventPostAccess;
    std::optional<QString> frontmostAppBundleID;
    std::optional<QString> currentInputSource;
    std::optional<QString> focusedElementStableID;
    bool axDirectAttempted = false;
    bool axDirectSucceeded = false;
    bool directWriteAttempted = false;
    bool directWriteSucceeded = false;
    bool cgPasteAttempted = false;
    bool cgPasteSucceeded = false;
    bool automationAttempted = false;
    bool automationDenied = false;
    bool appleScriptAttempted = false;
    bool appleScriptSucceeded = false;
    std::optional<qint32> appleScriptExitCode;
    std::optional<QString> appleScriptError;
    qint64 expectedInsertedTextLength = 0;
    std::optional<qint64> beforeLength;
    std::optional<qint64> afterLength;
    std::optional<qint64> observedDeltaLength;
    // The start of the text the user dictated: held for the delivery checks,
    // printed as its length only, since the report is sent to support.
    std::optional<QString> observedDeltaPreview;
    bool matchedExpectedText = false;
    bool singleCharacterUnexpectedInput = false;
    QString realtimeStatus;
    QString deliveryPath;
    QString finalDeliveryMethod;
    std::optional<QString> failureReason;

    // The 26 labelled lines of the report.
    QStringList summaryLines() const;
};

} // namespace brintovale
