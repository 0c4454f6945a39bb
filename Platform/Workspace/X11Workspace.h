#pragma once
#include "Platform/Workspace/Workspace.h"

class QSocketNotifier;
class QTimer;

namespace brintovale {

class X11Connection;

// The front application of an X11 session: the window named by the window
// manager's _NET_ACTIVE_WINDOW, or (without a window manager) the window holding
// the input focus, walked up to the top-level that carries _NET_WM_PID.
// Changes are noticed from root PropertyNotify events and a light poll.
class X11Workspace : public Workspace {
    Q_OBJECT
public:
    static std::shared_ptr<X11Workspace> connect(std::shared_ptr<X11Connection> connection = {});
    ~X11Workspace() override;

    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<qint32> frontmostPID() override;
    DisplaySessionType sessionType() const override;

    // The active top-level window (0 when none).
    quint64 activeWindow();
    bool windowManagerRunning();
    std::optional<qint32> windowPID(quint64 window);
    // WM_CLASS of a window: {instance, class}.
    std::pair<QString, QString> windowClass(quint64 window);

private:
    explicit X11Workspace(std::shared_ptr<X11Connection> c);
    void poll();
    std::optional<RunningApplication> readFrontmost();
    quint64 topLevelWithPID(quint64 window);

    std::shared_ptr<X11Connection> m_conn;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_timer = nullptr;
};

} // namespace brintovale
