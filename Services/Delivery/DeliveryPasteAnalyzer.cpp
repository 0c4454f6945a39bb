/*
 * Judges whether a paste or a direct write put the expected text in place, and names a reason when
 * it did not. The verdict comes from comparing field snapshots taken before and after: first that
 * both exist and show the same element, then what text appeared between them. Failures of the
 * scripted paste are classified from their error text alone. It keeps no state between calls.
 */
#include "Services/Delivery/DeliveryPasteAnalyzer.h"

#include "Platform/Core/UnicodeText.h"

#include <vector>

namespace brintovale {

namespace {
// Indexed by the enum value in both directions, so the order must be that of
// DeliveryFailureReason: focusChanged is 3 and stands fourth. A case added to the enum needs its
// name at the same place.
const QStringList &deliveryPasteAnalyzerReasonNames()
{
    static const QStringList names{
        QStringLiteral("beforeSnapshotMissing"), QStringLiteral("targetUnreadable"), QStringLiteral("anchorMismatch"),
        QStringLiteral("focusChanged"), QStringLiteral("directWritePositionMismatch"), QStringLiteral("axUnavailable"),
        QStringLiteral("inputMonitoringMissing"), QStringLiteral("cgEventBlocked"), QStringLiteral("automationDenied"),
        QStringLiteral("partialUnexpectedInput"), QStringLiteral("targetRejectedPaste"), QStringLiteral("secureField"),
        QStringLiteral("unknown")};
    return names;
}
} // namespace

QString toString(DeliveryFailureReason reason) { return deliveryPasteAnalyzerReasonNames().at(int(reason)); }

std::optional<DeliveryFailureReason> deliveryFailureReasonFromString(const QString &text)
{
    // The match is exact, including case; an unknown name gives nothing rather than `unknown`.
    const int i = deliveryPasteAnalyzerReasonNames().indexOf(text);
    if (i < 0)
        return std::nullopt;
    return DeliveryFailureReason(i);
}

namespace DeliveryPasteAnalyzer {

namespace {
// Works on character boundaries: fields can be whole documents, so no
// string per character is made.
std::vector<qsizetype> boundaries(const QString &text) { return UnicodeText::characterBoundaries(text); }
int characterCount(const QString &text) { return UnicodeText::characterCount(text); }

// `k` must be below the number of characters, since the end is read from the next boundary.
QStringView character(const QString &text, const std::vector<qsizetype> &b, qsizetype k)
{
    return QStringView(text).mid(b[size_t(k)], b[size_t(k) + 1] - b[size_t(k)]);
}
} // namespace

// Strips the characters both texts share at the start, then those shared at the end, and returns
// what is left of `after`. From "abcd" to "abXYcd" two are stripped on each side and "XY" remains.
// A replacement gives only the new part, and a pure deletion gives an empty string.
QString observedInsertedDelta(const QString &before, const QString &after)
{
    if (before == after)
        return {};
    const auto bb = boundaries(before);
    const auto ab = boundaries(after);
    // The boundary list has one entry more than there are characters, the last being the end of
    // the text.
    const qsizetype n = qsizetype(bb.size()) - 1, m = qsizetype(ab.size()) - 1;
    qsizetype i = 0;
    while (i < qMin(n, m) && character(before, bb, i) == character(after, ab, i))
        ++i;
    qsizetype j = 0;
    // The limits keep the shared end from overlapping the shared start. The result can still be
    // shifted: inserting "ba" after the x of "xb" gives "xbab", where the start "xb" is stripped
    // and "ab" is reported.
    while (j < n - i && j < m - i && character(before, bb, n - 1 - j) == character(after, ab, m - 1 - j))
        ++j;
    return after.mid(ab[size_t(i)], ab[size_t(m - j)] - ab[size_t(i)]);
}

QString preview(const QString &inserted)
{
    QString s = inserted;
    // Line breaks are escaped before the cut, so each takes two of the 48 characters and the
    // preview stays on one line.
    s.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    s.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    const auto b = boundaries(s);
    return s.left(b[std::min<size_t>(48, b.size() - 1)]);
}

namespace {
void fillDelta(PasteConfirmation &c, const QString &inserted, const AXDeliverySnapshot &after)
{
    c.afterLength = characterCount(after.value);
    c.observedDeltaLength = characterCount(inserted);
    if (!inserted.isEmpty())
        c.observedDeltaPreview = preview(inserted);
}
} // namespace

// Looks for the end of the pasted text on the terminal screen, with white space removed everywhere
// so that wrapped lines still match. It must occur more often than before: one earlier occurrence
// and two now confirm, while text that was merely on screen already does not.
bool terminalShowsPastedTail(const QString &before, const QString &after, const QString &text)
{
    // Enough characters to be unlikely on screen by chance, few enough to fit
    // on the last rows of a small terminal.
    constexpr qsizetype tailLength = 32;
    const auto squeeze = [](const QString &s) {
        QString out;
        out.reserve(s.size());
        for (const QChar c : s)
            if (!c.isSpace())
                out += c;
        return out;
    };
    const QString pasted = squeeze(text);
    if (pasted.isEmpty())
        return false;
    // Keeps the last 32 units, so 40 units start at 8. If unit 8 is the second half of a surrogate
    // pair the start moves to 7, and the tail is 33 units long.
    qsizetype from = qMax<qsizetype>(0, pasted.size() - tailLength);
    if (from > 0 && pasted.at(from).isLowSurrogate())
        --from;
    const QString tail = pasted.mid(from);
    return squeeze(after).count(tail) > squeeze(before).count(tail);
}

PasteConfirmation confirmPaste(const std::optional<AXDeliverySnapshot> &before, const std::optional<AXDeliverySnapshot> &after,
                               const QString &expectedText, bool axTrusted)
{
    PasteConfirmation c;
    if (!before) {
        c.reason = axTrusted ? DeliveryFailureReason::beforeSnapshotMissing : DeliveryFailureReason::axUnavailable;
        return c;
    }
    if (!after) {
        c.reason = DeliveryFailureReason::targetUnreadable;
        return c;
    }
    // Two different elements have no meaningful difference in text, so only the length of the new
    // one is recorded.
    if (before->elementID != after->elementID) {
        c.reason = DeliveryFailureReason::focusChanged;
        c.afterLength = characterCount(after->value);
        return c;
    }
    const QString inserted = observedInsertedDelta(before->value, after->value);
    fillDelta(c, inserted, *after);
    const bool exact = !expectedText.isEmpty() && expectedText == inserted;
    // Outside terminals, finding the text in the new value is proof only if the old value did not
    // contain it; otherwise the inserted part must equal it exactly. The looser test accepts the
    // shifted case, such as "ba" in "xbab". Empty expected text is never confirmed.
    if (before->isTerminal && after->isTerminal)
        c.confirmed = exact || terminalShowsPastedTail(before->value, after->value, expectedText);
    else if (expectedText.isEmpty() || before->value.contains(expectedText))
        c.confirmed = exact;
    else
        c.confirmed = exact || after->value.contains(expectedText);
    if (c.confirmed) {
        c.matchedExpectedText = true;
        return c;
    }
    // A lone v, in either case, is reported apart from other mismatches.
    if (characterCount(inserted) == 1 && inserted.toLower() == QLatin1String("v")) {
        c.singleCharacterUnexpectedInput = true;
        c.reason = DeliveryFailureReason::partialUnexpectedInput;
    } else {
        c.reason = DeliveryFailureReason::targetRejectedPaste;
    }
    return c;
}

// The order matters: each check makes sure of the snapshot the next one reads, and the earliest
// obstacle gives the reason.
DeliveryFailureReason classifyDirectWriteFailure(const std::optional<DirectWriteAttemptResult> &attempt, bool axTrusted)
{
    if (!axTrusted)
        return DeliveryFailureReason::axUnavailable;
    if (!attempt)
        return DeliveryFailureReason::unknown;
    if (!attempt->beforeSnapshot)
        return DeliveryFailureReason::beforeSnapshotMissing;
    if (attempt->beforeSnapshot->isSecure)
        return DeliveryFailureReason::secureField;
    if (!attempt->beforeSnapshot->canDirectWrite || !attempt->writeCallSucceeded)
        return DeliveryFailureReason::anchorMismatch;
    if (!attempt->afterSnapshot)
        return DeliveryFailureReason::targetUnreadable;
    if (attempt->beforeSnapshot->elementID != attempt->afterSnapshot->elementID)
        return DeliveryFailureReason::focusChanged;
    if (!attempt->expectedValue || attempt->afterSnapshot->value != *attempt->expectedValue)
        return DeliveryFailureReason::directWritePositionMismatch;
    // Here the text is as expected, so only a wrong selection is left to blame; if that matches
    // too, no known failure remains.
    return attempt->selectionMatched() ? DeliveryFailureReason::unknown : DeliveryFailureReason::directWritePositionMismatch;
}

PasteConfirmation confirmDirectWrite(const std::optional<DirectWriteAttemptResult> &attempt, const QString &expectedText,
                                     bool axTrusted)
{
    PasteConfirmation c;
    if (!attempt) {
        c.reason = axTrusted ? DeliveryFailureReason::unknown : DeliveryFailureReason::axUnavailable;
        return c;
    }
    const auto afterLength = [&]() -> std::optional<int> {
        return attempt->afterSnapshot ? std::optional<int>(characterCount(attempt->afterSnapshot->value)) : std::nullopt;
    };
    if (!attempt->beforeSnapshot) {
        c.reason = axTrusted ? DeliveryFailureReason::beforeSnapshotMissing : DeliveryFailureReason::axUnavailable;
        c.afterLength = afterLength();
        return c;
    }
    // The snapshot before exists here, so the classifier can answer with lost trust, a secure
    // field or an anchor mismatch.
    if (!attempt->writeCallSucceeded) {
        c.reason = classifyDirectWriteFailure(attempt, axTrusted);
        c.afterLength = afterLength();
        return c;
    }
    if (!attempt->afterSnapshot) {
        c.reason = DeliveryFailureReason::targetUnreadable;
        return c;
    }
    if (attempt->beforeSnapshot->elementID != attempt->afterSnapshot->elementID) {
        c.reason = DeliveryFailureReason::focusChanged;
        c.afterLength = afterLength();
        return c;
    }
    const QString inserted = observedInsertedDelta(attempt->beforeSnapshot->value, attempt->afterSnapshot->value);
    fillDelta(c, inserted, *attempt->afterSnapshot);
    c.matchedExpectedText = !expectedText.isEmpty() && expectedText == inserted;
    if (attempt->verified()) {
        c.confirmed = true;
        // The inserted part may be shifted and differ from the expected text although the whole
        // value is right, so an equal value also counts as a match.
        if (attempt->expectedValue && attempt->afterSnapshot->value == *attempt->expectedValue)
            c.matchedExpectedText = true;
    } else {
        c.reason = DeliveryFailureReason::directWritePositionMismatch;
    }
    return c;
}

// The first entry found in the text wins, so a message holding both "not authorized" and "focus"
// is automationDenied. The text is lowercased, so entries must be lowercase too; absent or
// unmatched output gives `unknown`.
DeliveryFailureReason classifyAppleScriptFailure(const std::optional<QString> &errorOutput)
{
    const QString text = errorOutput.value_or(QString()).toLower();
    const std::pair<const char *, DeliveryFailureReason> table[] = {
        {"not authorized", DeliveryFailureReason::automationDenied},
        {"1743", DeliveryFailureReason::automationDenied},
        {"not permitted", DeliveryFailureReason::automationDenied},
        {"assistive access", DeliveryFailureReason::axUnavailable},
        {"accessibility", DeliveryFailureReason::axUnavailable},
        {"focus", DeliveryFailureReason::focusChanged},
    };
    for (const auto &[needle, reason] : table)
        if (text.contains(QLatin1String(needle)))
            return reason;
    return DeliveryFailureReason::unknown;
}

} // namespace DeliveryPasteAnalyzer
} // namespace brintovale
