#pragma once
#include <QDateTime>
#include <QTimeZone>
#include <cmath>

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
                                              Qt::UTC);
    }
};

} // namespace brintovale
