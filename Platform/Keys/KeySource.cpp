/*
 * Joins seconds and nanoseconds into one double: 5 s and 250000000 ns give 5.25.
 */
#include "Platform/Keys/KeySource.h"

#include <ctime>

namespace brintovale {

double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace brintovale
