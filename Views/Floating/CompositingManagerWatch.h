#pragma once
#include <QObject>

class QTimer;

namespace brintovale {

// Whether a compositing manager runs on the X screen, and when that changes: the
// manager owns the screen's "_NET_WM_CM_S<n>" selection, asked again every two
// seconds (one round trip). Without one, the transparent parts of a window show
// black. Off X11 (offscreen, Wayland) it always reports running.
class CompositingManagerWatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
public:
    static CompositingManagerWatch &shared();

    bool isRunning() const { return m_running; }
    // Asks the X server now (also run by the timer).
    void recheck();
    // Registers the shared watch as the QML singleton `name` of `uri` (1.0), for
    // windows that drop their transparent parts while nothing blends them.
    static void registerQmlSingleton(const char *uri, const char *name);

Q_SIGNALS:
    void runningChanged(bool running);

private:
    CompositingManagerWatch();

    bool m_running = true;
    QTimer *m_poll = nullptr;
};

} // namespace brintovale
