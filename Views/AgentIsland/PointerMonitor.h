#pragma once
#include <QObject>
#include <QPointF>

class QTimer;

namespace brintovale {

class X11PointerEvents;

// The pointer across the whole desktop: its position and its buttons, also over
// other applications' windows. Reports button presses and releases as they happen
// and moves while it runs. Main thread only.
class PointerMonitor : public QObject {
    Q_OBJECT
public:
    enum class Kind { leftDown, leftUp, rightDown, rightUp, moved };
    using QObject::QObject;
    virtual QPointF position() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

Q_SIGNALS:
    // `overOwnWindow`: the event went to one of this application's windows.
    void activity(brintovale::PointerMonitor::Kind kind, bool overOwnWindow);
};

// X11: the server's raw button and motion events (XInput 2), so a press shorter than
// any poll still counts; where XInput 2 cannot be had it polls the pointer and button
// state (XQueryPointer) every 30 ms, and without X11 it sees this application's
// cursor only.
class X11PointerMonitor : public PointerMonitor {
    Q_OBJECT
public:
    explicit X11PointerMonitor(QObject *parent = nullptr);
    ~X11PointerMonitor() override;
    QPointF position() const override;
    void start() override;
    void stop() override;
    bool isRunning() const override;
    // Whether the raw events (not the poll) report the pointer.
    bool usesRawEvents() const;

private:
    void poll();
    void rawButton(int number, bool pressed);
    void rawMotion();
    QTimer *m_timer;
    X11PointerEvents *m_events;
    bool m_running = false;
    unsigned m_buttons = 0;
    QPointF m_last;
};

// Tests move the pointer and press buttons by hand.
class FakePointerMonitor : public PointerMonitor {
    Q_OBJECT
public:
    using PointerMonitor::PointerMonitor;
    QPointF position() const override { return pos; }
    void start() override { ++starts; running = true; }
    void stop() override { running = false; }
    bool isRunning() const override { return running; }
    void send(Kind kind, bool overOwnWindow = false) { Q_EMIT activity(kind, overOwnWindow); }
    QPointF pos;
    bool running = false;
    int starts = 0;
};

} // namespace brintovale
