#include "Services/DictationState/ContinuousClock.h"

#include <time.h>

namespace brintovale {

ContinuousInstant ContinuousClock::now()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return {qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec};
}

} // namespace brintovale
