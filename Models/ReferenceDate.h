#pragma once
#include "Platform/Core/UtcZone.h"
#include <QDateTime>
#include <QTimeZone>
#include <cmath>
#include <optional>

namespace brintovale {

// Dates in stored JSON records are seconds (with a fraction) since
// 2001-01-01 00:00:00 UTC.
class ReferenceDate {
public:
    static constexpr qint64 unixOffsetSeconds = 978307200;

    static double secondsSinceReference(const QDateTime &date)
    {
        return double(date.toMSecsSinceEpoch()) / 1000.0 - double(unixOffsetSeconds);
    }
    static QDateTime fromSecondsSinceReference(double seconds)
    {
        return QDateTime::fromMSecsSinceEpoch(qint64(std::llround((seconds + double(unixOffsetSeconds)) * 1000.0)),
                                              utcZone());
    }
    // A date read from a stored or received record: NaN, infinity or anything beyond
    // ±100,000 years (where the millisecond count stops fitting) is no date.
    static std::optional<QDateTime> fromStoredSeconds(double seconds)
    {
        constexpr double limit = 100000.0 * 365.25 * 86400.0;
        if (!std::isfinite(seconds) || std::fabs(seconds) > limit)
            return std::nullopt;
        return fromSecondsSinceReference(seconds);
    }
};

} // namespace brintovale
