/*
 * Describes the outcome of one focus read, with the kind telling a found element from an absent
 * value, a wrong type and a failed read, plus names for kinds and sources.
 */
#pragma once
#include "Platform/Accessibility/AXElement.h"

#include <QString>

namespace brintovale {

enum class AXFocusProbeKind { element, missing, typeMismatch, copyFailed };
enum class AXFocusProbeSource { systemWide, applicationScoped };

inline QString toString(AXFocusProbeKind k)
{
    switch (k) {
    case AXFocusProbeKind::element: return QStringLiteral("element");
    case AXFocusProbeKind::missing: return QStringLiteral("missing");
    case AXFocusProbeKind::typeMismatch: return QStringLiteral("typeMismatch");
    case AXFocusProbeKind::copyFailed: return QStringLiteral("copyFailed");
    }
    return {};
}
inline QString toString(AXFocusProbeSource s)
{
    return s == AXFocusProbeSource::systemWide ? QStringLiteral("systemWide") : QStringLiteral("applicationScoped");
}

// One read of "AXFocusedUIElement".
struct AXFocusProbeResult {
    // Meaningful only when kind is element, and even then resolve() tests it for null.
    AXElement element;
    // The read's result code for copyFailed; the probe sets 0 for the other kinds.
    int error = 0;
    AXFocusProbeKind kind = AXFocusProbeKind::missing;
};

} // namespace brintovale
