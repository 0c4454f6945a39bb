#pragma once
#include <QtGlobal>
#include <compare>

namespace brintovale {

// An instant of the clock that keeps counting while the machine sleeps
// (CLOCK_BOOTTIME), in nanoseconds.
struct ContinuousInstant {
    qint64 nanoseconds = 0;
    friend auto operator<=>(const ContinuousInstant &, const ContinuousInstant &) = default;
    double secondsSince(ContinuousInstant earlier) const { return double(nanoseconds - earlier.nanoseconds) / 1e9; }
    ContinuousInstant advanced(double seconds) const { return {nanoseconds + qint64(seconds * 1e9)}; }
};

struct ContinuousClock {
    static ContinuousInstant now();
};

} // namespace brintovale
