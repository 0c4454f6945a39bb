#pragma once
#include <QString>

namespace brintovale {

// AT-SPI counts text offsets in Unicode code points; the delivery layer counts
// UTF-16 code units. Offsets past the end clamp to the end.
namespace Utf16Offsets {
qint64 fromCodePoints(const QString &text, qint64 codePointOffset);
qint64 toCodePoints(const QString &text, qint64 utf16Offset);
} // namespace Utf16Offsets

} // namespace brintovale
