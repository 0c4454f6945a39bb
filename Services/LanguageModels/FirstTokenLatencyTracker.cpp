/*
 * Keeps recent latencies and hedge flags in two parallel ring buffers and derives two decisions
 * from them under one lock. Until the ring is full, only the first m_count slots hold samples. The
 * capacity must be positive, since the write index is taken modulo it.
 */
#include "Services/LanguageModels/FirstTokenLatencyTracker.h"

#include <algorithm>

namespace brintovale {

FirstTokenLatencyTracker::FirstTokenLatencyTracker(int capacity)
    : m_capacity(capacity), m_latencies(size_t(capacity), 0.0), m_hedgeFlags(size_t(capacity), false)
{
}

void FirstTokenLatencyTracker::record(double latency, bool hedgeTriggered)
{
    std::lock_guard lock(m_lock);
    m_latencies[size_t(m_writeIndex)] = latency;
    m_hedgeFlags[size_t(m_writeIndex)] = hedgeTriggered;
    m_writeIndex = (m_writeIndex + 1) % m_capacity;
    if (m_count < m_capacity)
        ++m_count;
}

double FirstTokenLatencyTracker::hedgeThreshold(double maxThreshold) const
{
    std::lock_guard lock(m_lock);
    if (m_count < 3)
        return 4.0;
    std::vector<double> sorted(m_latencies.begin(), m_latencies.begin() + m_count);
    std::sort(sorted.begin(), sorted.end());
    // With four samples the index is 3, the largest; a latency of 4.0 there gives 6.0, unless
    // maxThreshold is lower.
    const int index = std::min(m_count - 1, int(0.75 * m_count));
    return std::min(std::max(sorted[size_t(index)] * 1.5, 3.0), maxThreshold);
}

bool FirstTokenLatencyTracker::isCircuitBroken() const
{
    std::lock_guard lock(m_lock);
    if (m_count < 5)
        return false;
    const auto hedged = std::count(m_hedgeFlags.begin(), m_hedgeFlags.begin() + m_count, true);
    // Strictly more than 0.6: three hedged calls of five do not break the circuit, four do.
    return double(hedged) / double(m_count) > 0.6;
}

int FirstTokenLatencyTracker::count() const
{
    std::lock_guard lock(m_lock);
    return m_count;
}

} // namespace brintovale
