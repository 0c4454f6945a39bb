#pragma once
#include <mutex>
#include <vector>

namespace brintovale {

// The effective first-token latencies and hedge flags of the last streamed calls of
// one provider, from which the hedge delay and the circuit breaker are derived.
class FirstTokenLatencyTracker {
public:
    explicit FirstTokenLatencyTracker(int capacity = 20);

    void record(double latency, bool hedgeTriggered);
    double hedgeThreshold(double maxThreshold) const;
    bool isCircuitBroken() const;
    int count() const;

private:
    mutable std::mutex m_lock;
    int m_capacity;
    std::vector<double> m_latencies;
    std::vector<bool> m_hedgeFlags;
    int m_writeIndex = 0;
    int m_count = 0;
};

} // namespace brintovale
