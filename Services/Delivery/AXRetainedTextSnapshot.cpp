/*
 * Checks a selection against its text and computes the text and caret after an insertion, counting
 * in UTF-16 units.
 */
#include "Services/Delivery/AXRetainedTextSnapshot.h"

#include <limits>

namespace brintovale {

namespace {
bool boundaryOK(const QString &value, qint64 i)
{
    if (i == 0 || i == value.size())
        return true;
    // Refuses a position inside a surrogate pair: an emoji stored as two units allows 0 and 2 but
    // not 1.
    return !value.at(i - 1).isHighSurrogate() || !value.at(i).isLowSurrogate();
}
} // namespace

bool AXRetainedTextSnapshot::validSelection(AXTextSelection s, const QString &value)
{
    if (s.location < 0 || s.length < 0)
        return false;
    // Written as a subtraction because the sum itself could overflow.
    if (s.location > std::numeric_limits<qint64>::max() - s.length)
        return false;
    const qint64 end = s.location + s.length;
    if (end > value.size())
        return false;
    return boundaryOK(value, s.location) && boundaryOK(value, end);
}

AXRetainedTextSnapshot AXRetainedTextSnapshot::inserting(const QString &text) const
{
    AXRetainedTextSnapshot out;
    // Clamps instead of failing: in "hello", location 3 and length 9 become 3 and 2, so inserting
    // "p" gives "help" with the caret at 4.
    const qint64 loc = qBound<qint64>(0, selection.location, value.size());
    const qint64 len = qBound<qint64>(0, selection.length, value.size() - loc);
    out.value = value.left(loc) + text + value.mid(loc + len);
    out.selection = {loc + text.size(), 0};
    return out;
}

} // namespace brintovale
