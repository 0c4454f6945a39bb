#pragma once
#include <QSet>

#include "Platform/Keys/KeySource.h"

namespace brintovale {

// In-memory key source for tests: events are pushed by hand, the physical state and
// the clock are set by the test, and interception calls are recorded.
class FakeKeySource : public KeySource {
public:
    bool start(Handler modifierHandler, Handler keyHandler) override;
    bool isObservationAvailable() const override { return observationAvailable; }
    bool installInterception() override;
    bool setInterceptionEngaged(bool engaged) override;
    bool isInterceptionEngaged() const override { return engaged; }
    bool isKeyPhysicallyDown(quint16 keyCode) const override { return physicallyDown.contains(keyCode); }
    double uptime() const override { return clock; }

    // Pushes a modifier change; flags follow the keys held afterwards.
    void modifier(quint16 keyCode, bool pressed, double timestamp);
    // Pushes Space, Tab or Escape with the current flags.
    void key(quint16 keyCode, bool pressed, double timestamp, bool autoRepeat = false);
    quint64 currentFlags() const;

    bool observationAvailable = true;
    bool interceptionAvailable = true;
    bool grabSucceeds = true;
    bool engaged = false;
    int installAttempts = 0;
    int engageCalls = 0;
    QSet<quint16> physicallyDown;
    double clock = 0;

private:
    Handler m_modifierHandler;
    Handler m_keyHandler;
};

} // namespace brintovale
