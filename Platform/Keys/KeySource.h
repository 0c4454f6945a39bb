#pragma once
#include <functional>

#include "Platform/Keys/KeyEvent.h"

namespace brintovale {

// System-wide key observation for the shortcut engine. Implementations deliver on
// the main thread: modifier changes to one handler, Space/Tab/Escape to the other.
// Synthetic keys the application injects itself are never delivered.
class KeySource {
public:
    using Handler = std::function<void(const KeyEvent &)>;
    virtual ~KeySource() = default;

    // Starts observing; false when global key observation is not available.
    virtual bool start(Handler modifierHandler, Handler keyHandler) = 0;
    virtual bool isObservationAvailable() const = 0;
    // Whether Space and Tab can be taken away from the focused application at all.
    virtual bool installInterception() = 0;
    // Takes Space and Tab (engaged) or gives them back; false when another client holds them.
    virtual bool setInterceptionEngaged(bool engaged) = 0;
    virtual bool isInterceptionEngaged() const = 0;
    // The key's physical state as the system reports it now.
    virtual bool isKeyPhysicallyDown(quint16 keyCode) const = 0;
    // Seconds on the clock of the event time stamps.
    virtual double uptime() const = 0;
};

// Seconds on CLOCK_MONOTONIC.
double monotonicSeconds();

} // namespace brintovale
