#pragma once
#include <time.h>

namespace brintovale::bench {

// CPU seconds of the whole process (all threads): on a shared machine the wall
// time says little, the CPU time says what the work costs.
inline double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace brintovale::bench
