#pragma once
#include "Services/Delivery/DirectWriteAttemptResult.h"
#include "Services/Delivery/PasteConfirmation.h"

#include <QStringList>

namespace brintovale {

// Pure judgements of one delivery attempt from readings of the focused field.
// Counts and previews are in user-perceived characters.
namespace DeliveryPasteAnalyzer {
DeliveryFailureReason classifyDirectWriteFailure(const std::optional<DirectWriteAttemptResult> &attempt, bool axTrusted);
PasteConfirmation confirmDirectWrite(const std::optional<DirectWriteAttemptResult> &attempt, const QString &expectedText,
                                     bool axTrusted);
PasteConfirmation confirmPaste(const std::optional<AXDeliverySnapshot> &before, const std::optional<AXDeliverySnapshot> &after,
                               const QString &expectedText, bool axTrusted);
DeliveryFailureReason classifyAppleScriptFailure(const std::optional<QString> &errorOutput);

// A terminal exposes only its visible screen, cut into rows: a paste shows as
// the end of the text newly on screen, white space ignored.
bool terminalShowsPastedTail(const QString &before, const QString &after, const QString &text);

// Exposed for tests and the ladder.
QString observedInsertedDelta(const QString &before, const QString &after);
QString preview(const QString &inserted);
} // namespace DeliveryPasteAnalyzer

} // namespace brintovale
