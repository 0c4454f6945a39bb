#pragma once
#include <QString>
#include <atomic>
#include <memory>

namespace brintovale {

// What the desktop really grants the application. Linux asks no per-application
// permission; each answer is the capability itself, read when asked.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    // The sound server answers and offers an input.
    virtual bool microphoneAvailable() = 0;
    // The accessibility bus is up and switched on (other applications' fields can be read).
    virtual bool accessibilityAvailable() = 0;
    // Asks the desktop to turn accessibility on; whether it is available afterwards.
    virtual bool requestAccessibility() = 0;
    // Global key observation (XInput 2 on X11; none on pure Wayland).
    virtual bool inputMonitoringAvailable() = 0;
    // Synthetic keys (XTest).
    virtual bool eventPostingAvailable() = 0;
    // A Secret Service keyring answers on the session bus.
    virtual bool keyringAvailable() = 0;

    // The desktop's own answers.
    static std::shared_ptr<PermissionProbe> system();
};

// Answers set by a test; counts the accessibility requests. Asked from any thread.
class FakePermissionProbe final : public PermissionProbe {
public:
    std::atomic<bool> microphone = true;
    std::atomic<bool> accessibility = false;
    std::atomic<bool> accessibilityAfterRequest = false;
    std::atomic<bool> inputMonitoring = true;
    std::atomic<bool> eventPosting = true;
    std::atomic<bool> keyring = true;
    std::atomic<int> accessibilityReads = 0;
    std::atomic<int> accessibilityRequests = 0;

    bool microphoneAvailable() override { return microphone; }
    bool accessibilityAvailable() override
    {
        ++accessibilityReads;
        return accessibility;
    }
    bool requestAccessibility() override
    {
        ++accessibilityRequests;
        if (accessibilityAfterRequest)
            accessibility = true;
        return accessibility;
    }
    bool inputMonitoringAvailable() override { return inputMonitoring; }
    bool eventPostingAvailable() override { return eventPosting; }
    bool keyringAvailable() override { return keyring; }
};

} // namespace brintovale
