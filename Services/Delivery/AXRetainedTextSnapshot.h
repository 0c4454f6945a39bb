#pragma once
#include "Platform/Accessibility/AXTextSelection.h"

#include <QString>

namespace brintovale {

// A text field's content: its value and selection (UTF-16 units). Equal only
// when the values are the same code units: canonically equivalent texts differ.
struct AXRetainedTextSnapshot {
    QString value;
    AXTextSelection selection;

    bool operator==(const AXRetainedTextSnapshot &o) const { return value == o.value && selection == o.selection; }
    bool operator!=(const AXRetainedTextSnapshot &o) const { return !(*this == o); }

    // Within the value, and neither end inside a surrogate pair.
    static bool validSelection(AXTextSelection selection, const QString &value);
    // The value with the selection replaced by `text`, and the caret after it.
    AXRetainedTextSnapshot inserting(const QString &text) const;
};

} // namespace brintovale
