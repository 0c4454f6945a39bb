#pragma once
#include <functional>
#include <memory>

namespace brintovale {

// A delayed main-thread task that can be cancelled before it runs.
class ScheduledTask {
public:
    virtual ~ScheduledTask() = default;
    virtual void cancel() = 0;
};

// The clocks and delayed work the capture uses, so tests run on virtual time.
class CaptureScheduler {
public:
    virtual ~CaptureScheduler() = default;
    // Runs fn on the main thread `seconds` from now (a precise timer).
    virtual std::shared_ptr<ScheduledTask> after(double seconds, std::function<void()> fn) = 0;
    // System uptime in seconds (CLOCK_MONOTONIC); callable from any thread.
    virtual double uptime() = 0;
    // Seconds on a clock that keeps counting through sleep (CLOCK_BOOTTIME).
    virtual double continuousNow() = 0;
    // Wall-clock seconds since the epoch.
    virtual double wallNow() = 0;

    static std::shared_ptr<CaptureScheduler> system();
};

} // namespace brintovale
