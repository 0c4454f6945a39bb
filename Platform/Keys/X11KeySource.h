#pragma once
#include <QHash>
#include <QObject>
#include <QSet>
#include <memory>

#include "Platform/Keys/KeySource.h"

class QSocketNotifier;
struct _XDisplay;

namespace brintovale {

class EvdevKeyReader;

// Global keys on X11: one XInput2 raw-event listener on the root window (its own
// display connection), stamped with CLOCK_MONOTONIC on reception, with our own set
// of held keys. Space and Tab are grabbed on the root window only while engaged.
// Keys from the XTest device are dropped (our own synthetic paste must never look
// like a trigger); with that filter off (tests driving the keyboard through XTest),
// keys injected inside a SyntheticKeyGuard are still dropped.
class X11KeySource : public QObject, public KeySource {
    Q_OBJECT
public:
    struct Options {
        QByteArray displayName;    // empty: $DISPLAY
        bool dropXTestDevice = true;
        bool readEvdevFn = true;   // look for keyboards reporting KEY_FN
    };

    explicit X11KeySource(QObject *parent = nullptr);
    X11KeySource(Options options, QObject *parent = nullptr);
    ~X11KeySource() override;

    // Whether an X server with XInput 2 answers on the display.
    static bool isAvailable(const QByteArray &displayName = {});

    bool start(Handler modifierHandler, Handler keyHandler) override;
    bool isObservationAvailable() const override { return m_display != nullptr; }
    bool installInterception() override { return m_display != nullptr; }
    bool setInterceptionEngaged(bool engaged) override;
    bool isInterceptionEngaged() const override { return m_engaged; }
    bool isKeyPhysicallyDown(quint16 keyCode) const override;
    double uptime() const override { return monotonicSeconds(); }

    // The XTest slave devices found by name ("XTEST keyboard").
    QSet<int> xtestDeviceIds() const { return m_xtestIds; }
    // Internal code → X keycode, as found in the server's keymap.
    int xKeycode(quint16 keyCode) const { return m_toX.value(keyCode, 0); }

private:
    void processEvents();
    void drainSoon() const;
    bool isXTestSource(int deviceId);
    void deliver(quint16 keyCode, bool pressed, double timestamp);
    void onFn(bool pressed, bool autoRepeat);

    Options m_options;
    _XDisplay *m_display = nullptr;
    int m_xiOpcode = 0;
    QSet<int> m_xtestIds;
    QHash<int, bool> m_sourceIsXTest;
    QHash<int, quint16> m_fromX;
    QHash<quint16, int> m_toX;
    QSet<quint16> m_held;
    bool m_engaged = false;
    Handler m_modifierHandler;
    Handler m_keyHandler;
    QSocketNotifier *m_notifier = nullptr;
    std::unique_ptr<EvdevKeyReader> m_fn;
};

} // namespace brintovale
