/*
 * Hides the visible top-level windows on Wayland after a bounded wait for their update requests.
 * One event filter, shared by the windows, records and swallows the requests, and its callback
 * ends a nested event loop once as many windows have answered as were shown. A single-shot timer
 * ends the same loop otherwise, so a silent window is hidden too, just not counted as settled.
 */
#include "Platform/Wayland/WaylandWindowsExit.h"

#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWindow>
#include <functional>

namespace brintovale::WaylandWindowsExit {

namespace {
// Takes each window's update request (the sign that its frame was answered) and
// keeps it, and exposes, from drawing a new frame that would be pending again.
class FrameSettler : public QObject {
public:
    QSet<QObject *> settled;
    std::function<void()> onSettled;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::UpdateRequest:
            settled.insert(watched);
            if (onSettled)
                onSettled();
            return true;
        case QEvent::Expose:
        case QEvent::Paint:
            return true;
        default:
            return false;
        }
    }
};
} // namespace

Result hideShownWindows(int timeoutMs)
{
    Result result;
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return result;
    QList<QPointer<QWindow>> shown;
    for (QWindow *window : QGuiApplication::topLevelWindows())
        if (window->isVisible() && window->handle())
            shown.append(window);
    result.shown = int(shown.size());
    if (shown.isEmpty())
        return result;
    FrameSettler settler;
    QEventLoop wait;
    settler.onSettled = [&] {
        if (settler.settled.size() == shown.size())
            wait.quit();
    };
    // The filter goes on before the request, so the update cannot reach the window unfiltered and
    // start a new frame.
    for (const QPointer<QWindow> &window : std::as_const(shown)) {
        window->installEventFilter(&settler);
        window->requestUpdate();
    }
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &wait, &QEventLoop::quit);
    bound.start(timeoutMs);
    // User input stays queued during this nested loop, so no click or key handler runs halfway
    // through the exit.
    wait.exec(QEventLoop::ExcludeUserInputEvents);
    for (const QPointer<QWindow> &window : std::as_const(shown)) {
        if (!window)
            continue;
        if (settler.settled.contains(window.data()))
            ++result.settled;
        // Hidden while the filter is still installed, so an expose sent meanwhile is swallowed as
        // well.
        window->hide();
        window->removeEventFilter(&settler);
    }
    return result;
}

} // namespace brintovale::WaylandWindowsExit
