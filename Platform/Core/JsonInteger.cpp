#include "Platform/Core/JsonInteger.h"
#include <QJsonValue>
#include <cmath>
#include <limits>

namespace brintovale {

std::optional<qint64> jsonInteger(const QJsonValue &value, qint64 min, qint64 max)
{
    // Qt's conversion turns NaN into the lowest qint64, so non-finite values go first.
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    // toInteger answers its default for a fraction or a value beyond
    // qint64, and keeps a large integer literal exact (the parser stores it as an
    // integer); two different defaults tell a real answer from the fallback.
    const qint64 n = value.toInteger(0);
    if (n != value.toInteger(1))
        return std::nullopt;
    // The parser clamps a literal below the lowest qint64 onto it, so that value says
    // only "too small"; no stored or received field holds it.
    if (n == std::numeric_limits<qint64>::min())
        return std::nullopt;
    if (n < min || n > max)
        return std::nullopt;
    return n;
}

std::optional<qint64> roundedInteger(double value, qint64 min, qint64 max)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double r = std::round(value); // halves away from zero, as llround
    // 2^63 is exact as a double; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (r < -limit || r >= limit)
        return std::nullopt;
    const auto n = static_cast<qint64>(r);
    if (n < min || n > max)
        return std::nullopt;
    return n;
}

} // namespace brintovale
