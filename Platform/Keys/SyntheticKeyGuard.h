#pragma once

namespace brintovale {

// Marks the time the application injects keys itself (a synthetic paste), so the
// key listener can drop those events even when synthetic devices are otherwise
// trusted. Process-wide and thread-safe; events arriving shortly after the last
// injection ended still count as ours.
class SyntheticKeyGuard {
public:
    static constexpr double graceSeconds = 0.25;

    class Scope {
    public:
        Scope() { begin(); }
        ~Scope() { end(); }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
    };

    static void begin();
    static void end();
    // True while an injection runs or within the grace time after it (CLOCK_MONOTONIC seconds).
    static bool isActive(double monotonicNow);
};

} // namespace brintovale
