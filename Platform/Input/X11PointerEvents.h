#pragma once
#include <QByteArray>
#include <QObject>

class QSocketNotifier;
struct _XDisplay;

namespace brintovale {

// The pointer across the whole X11 desktop as it happens: XInput2 raw button and
// motion events on the root window, over a display connection of its own. A press
// shorter than any poll interval is still reported, and nothing runs while the pointer
// rests. Motion is coalesced to one report per batch of events. Main thread.
class X11PointerEvents : public QObject {
    Q_OBJECT
public:
    explicit X11PointerEvents(QByteArray displayName = {}, QObject *parent = nullptr);
    ~X11PointerEvents() override;

    // False when no X server with XInput 2 answers.
    bool start();
    void stop();
    bool isRunning() const { return m_running; }

Q_SIGNALS:
    // X's button numbers: 1 left, 2 middle, 3 right (4–7 are wheel steps).
    void button(int number, bool pressed);
    void moved();

private:
    void processEvents();

    QByteArray m_displayName;
    _XDisplay *m_display = nullptr;
    int m_xiOpcode = 0;
    QSocketNotifier *m_notifier = nullptr;
    bool m_running = false;
};

} // namespace brintovale
