#pragma once
#include <QtGlobal>
#include <limits>
#include <optional>

class QJsonValue;

namespace brintovale {

// An integer read from a JSON number that came from a file or a peer.
// JSON numbers are doubles: a fraction, NaN/Inf (never produced by the parser,
// but possible in a built value), or anything outside [min, max] is not a valid
// integer and yields nullopt (so does the lowest qint64, onto which the parser
// clamps every literal below it), so the caller reports a decode error instead of
// casting an out-of-range double (undefined behaviour).
std::optional<qint64> jsonInteger(const QJsonValue &value, qint64 min = std::numeric_limits<qint64>::min(),
                                  qint64 max = std::numeric_limits<qint64>::max());

// A double (read from text, or computed from a read number) rounded to the nearest
// integer; nullopt when it is not finite or the result lies outside [min, max]. The
// range is tested on the double before any conversion.
std::optional<qint64> roundedInteger(double value, qint64 min = std::numeric_limits<qint64>::min(),
                                     qint64 max = std::numeric_limits<qint64>::max());

// The same, bounded by the range of T unless a narrower one is given.
template <typename T>
std::optional<T> jsonIntegerAs(const QJsonValue &value, T min = std::numeric_limits<T>::min(),
                               T max = std::numeric_limits<T>::max())
{
    static_assert(std::numeric_limits<T>::is_integer && sizeof(T) <= sizeof(qint64)
                  && (std::numeric_limits<T>::is_signed || sizeof(T) < sizeof(qint64)));
    const auto v = jsonInteger(value, qint64(min), qint64(max));
    if (!v)
        return std::nullopt;
    return T(*v);
}

} // namespace brintovale
