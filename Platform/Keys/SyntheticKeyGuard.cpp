#include "Platform/Keys/SyntheticKeyGuard.h"

#include <mutex>

#include "Platform/Keys/KeySource.h"

namespace brintovale {

namespace {
std::mutex g_mutex;
int g_depth = 0;
double g_lastEnd = -1e9;
} // namespace

void SyntheticKeyGuard::begin()
{
    std::lock_guard lock(g_mutex);
    ++g_depth;
}

void SyntheticKeyGuard::end()
{
    std::lock_guard lock(g_mutex);
    if (g_depth > 0) --g_depth;
    g_lastEnd = monotonicSeconds();
}

bool SyntheticKeyGuard::isActive(double now)
{
    std::lock_guard lock(g_mutex);
    return g_depth > 0 || now - g_lastEnd <= graceSeconds;
}

} // namespace brintovale
