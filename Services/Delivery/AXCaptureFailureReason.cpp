/*
 * Converts capture failure reasons and attribute issues to text and back. Each enum has one name
 * list, used by position in both directions; text that is not in the list gives nullopt.
 */
#include "Services/Delivery/AXCaptureFailureReason.h"

#include <QStringList>

namespace brintovale {

namespace {
const QStringList &reasonNames()
{
    // The order must match the enum exactly, because the enum value is the index: secure is 7 and
    // picks the eighth name. Inserting a case in only one place would shift every later name.
    static const QStringList names{
        QStringLiteral("notTrusted"),        QStringLiteral("noFocusedElement"),  QStringLiteral("elementMissing"),
        QStringLiteral("typeMismatch"),      QStringLiteral("unsupportedRole"),   QStringLiteral("valueUnavailable"),
        QStringLiteral("rangeUnavailable"),  QStringLiteral("secure"),            QStringLiteral("disabled"),
        QStringLiteral("pidMismatch"),       QStringLiteral("elementMismatch"),   QStringLiteral("frontmostChanged"),
        QStringLiteral("windowUnavailable"), QStringLiteral("windowMismatch"),    QStringLiteral("observerRegistrationFailed"),
    };
    return names;
}
const QStringList &issueNames()
{
    // Follows the order of AXAttributeIssue. "typeMismatch" is in both lists, at 2 here and 3
    // among the reasons, so an index means nothing without its list.
    static const QStringList names{QStringLiteral("unsupportedAttribute"), QStringLiteral("missingValue"),
                                   QStringLiteral("typeMismatch"), QStringLiteral("readError")};
    return names;
}
} // namespace

QString toString(AXCaptureFailureReason reason) { return reasonNames().at(int(reason)); }

std::optional<AXCaptureFailureReason> axCaptureFailureReasonFromString(const QString &text)
{
    const int i = reasonNames().indexOf(text);
    if (i < 0)
        return std::nullopt;
    return AXCaptureFailureReason(i);
}

QString toString(AXAttributeIssue issue) { return issueNames().at(int(issue)); }

std::optional<AXAttributeIssue> axAttributeIssueFromString(const QString &text)
{
    const int i = issueNames().indexOf(text);
    if (i < 0)
        return std::nullopt;
    return AXAttributeIssue(i);
}

} // namespace brintovale
