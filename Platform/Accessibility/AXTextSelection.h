#pragma once
#include <QtGlobal>

namespace brintovale {

// A selection or caret in a text field, in UTF-16 code units of its value.
struct AXTextSelection {
    qint64 location = 0;
    qint64 length = 0;
    bool operator==(const AXTextSelection &o) const { return location == o.location && length == o.length; }
    bool operator!=(const AXTextSelection &o) const { return !(*this == o); }
};

} // namespace brintovale
