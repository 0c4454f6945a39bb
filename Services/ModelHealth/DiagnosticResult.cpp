/*
 * Turns a health-check status into its fixed lowercase word; the switch has no default case, and a
 * value outside the enumerators, such as a cast integer, gives a null string.
 */
#include "Services/ModelHealth/DiagnosticResult.h"

namespace brintovale {

QString statusWord(DiagnosticStatus status)
{
    switch (status) {
    case DiagnosticStatus::pending: return QStringLiteral("pending");
    case DiagnosticStatus::loading: return QStringLiteral("loading");
    case DiagnosticStatus::transcribing: return QStringLiteral("transcribing");
    case DiagnosticStatus::success: return QStringLiteral("success");
    case DiagnosticStatus::failed: return QStringLiteral("failed");
    case DiagnosticStatus::blocked: return QStringLiteral("blocked");
    }
    return {};
}

} // namespace brintovale
