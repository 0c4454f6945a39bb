#include "Platform/Accessibility/Utf16Offsets.h"

namespace brintovale::Utf16Offsets {

qint64 fromCodePoints(const QString &text, qint64 codePointOffset)
{
    if (codePointOffset <= 0)
        return 0;
    qint64 units = 0;
    qint64 points = 0;
    const qint64 n = text.size();
    while (units < n && points < codePointOffset) {
        if (text.at(units).isHighSurrogate() && units + 1 < n && text.at(units + 1).isLowSurrogate())
            units += 2;
        else
            units += 1;
        ++points;
    }
    return units;
}

qint64 toCodePoints(const QString &text, qint64 utf16Offset)
{
    if (utf16Offset <= 0)
        return 0;
    qint64 units = 0;
    qint64 points = 0;
    const qint64 n = text.size();
    const qint64 end = qMin(utf16Offset, n);
    while (units < end) {
        if (text.at(units).isHighSurrogate() && units + 1 < n && text.at(units + 1).isLowSurrogate())
            units += 2;
        else
            units += 1;
        ++points;
    }
    return points;
}

} // namespace brintovale::Utf16Offsets
