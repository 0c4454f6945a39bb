#pragma once
#include <chrono>
#include <mutex>

namespace brintovale {

// The stall rule for transfers that report a completed fraction: only a strictly
// larger fraction counts as progress. Thread-safe.
class DownloadActivityTracker {
public:
    using Clock = std::chrono::steady_clock;

    void recordProgress(double fraction)
    {
        std::lock_guard lock(m_mutex);
        if (fraction > m_lastFraction) {
            m_lastFraction = fraction;
            m_lastProgress = Clock::now();
        }
    }
    Clock::time_point lastProgress() const
    {
        std::lock_guard lock(m_mutex);
        return m_lastProgress;
    }
    double lastFraction() const
    {
        std::lock_guard lock(m_mutex);
        return m_lastFraction;
    }

private:
    mutable std::mutex m_mutex;
    Clock::time_point m_lastProgress = Clock::now();
    double m_lastFraction = -1.0;
};

} // namespace brintovale
