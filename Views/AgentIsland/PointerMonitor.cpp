/*
 * Reports pointer moves and left or right button changes across the desktop, each with a flag
 * telling whether one of the application's own windows is under the pointer. start() uses raw X11
 * events where it can and a timer poll otherwise; both compare with the last known position, so a
 * pointer at rest reports no move.
 */
#include "Views/AgentIsland/PointerMonitor.h"

#include "Platform/Input/X11PointerEvents.h"
#include "Platform/Workspace/QtX11Connection.h"

#include <QCursor>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <X11/Xlib.h>

namespace brintovale {

X11PointerMonitor::X11PointerMonitor(QObject *parent)
    : PointerMonitor(parent), m_timer(new QTimer(this)), m_events(new X11PointerEvents({}, this))
{
    // About 33 polls a second; a click that begins and ends between two polls goes unnoticed.
    m_timer->setInterval(30);
    connect(m_timer, &QTimer::timeout, this, &X11PointerMonitor::poll);
    connect(m_events, &X11PointerEvents::button, this, &X11PointerMonitor::rawButton);
    connect(m_events, &X11PointerEvents::moved, this, &X11PointerMonitor::rawMotion);
}

X11PointerMonitor::~X11PointerMonitor() = default;

QPointF X11PointerMonitor::position() const { return QCursor::pos(); }

void X11PointerMonitor::start()
{
    // The starting position is the baseline, not a move. A button already held counts as newly
    // pressed at the first poll.
    m_last = QCursor::pos();
    m_buttons = 0;
    m_running = true;
    // The raw events need X11; elsewhere (or without XInput 2) the poll stands in.
    if (qtX11Display() && m_events->start())
        return;
    m_timer->start();
}

void X11PointerMonitor::stop()
{
    m_running = false;
    m_timer->stop();
    m_events->stop();
}

bool X11PointerMonitor::isRunning() const { return m_running; }

bool X11PointerMonitor::usesRawEvents() const { return m_events->isRunning(); }

void X11PointerMonitor::rawButton(int number, bool pressed)
{
    // Buttons 4 to 7 are wheel steps, not presses.
    if (number != 1 && number != 3)
        return;
    const QPointF pos = QCursor::pos();
    m_last = pos;
    // topLevelAt() knows only this application's windows; null means another program's window or
    // the desktop.
    const bool own = QGuiApplication::topLevelAt(pos.toPoint()) != nullptr;
    if (number == 1)
        Q_EMIT activity(pressed ? Kind::leftDown : Kind::leftUp, own);
    else
        Q_EMIT activity(pressed ? Kind::rightDown : Kind::rightUp, own);
}

void X11PointerMonitor::rawMotion()
{
    const QPointF pos = QCursor::pos();
    // Raw motion also arrives when the pointer cannot move, as when it is pushed against a screen
    // edge.
    if (pos == m_last)
        return;
    m_last = pos;
    Q_EMIT activity(Kind::moved, QGuiApplication::topLevelAt(pos.toPoint()) != nullptr);
}

void X11PointerMonitor::poll()
{
    unsigned buttons = 0;
    if (Display *d = qtX11Display()) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // If the query fails, buttons stays 0 and a held button is reported as released.
        if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
            buttons = mask & (Button1Mask | Button3Mask);
    } else {
        // Mapped to the X masks so the comparison below serves both sources.
        const Qt::MouseButtons b = QGuiApplication::mouseButtons();
        buttons = (b & Qt::LeftButton ? Button1Mask : 0u) | (b & Qt::RightButton ? Button3Mask : 0u);
    }
    const QPointF pos = QCursor::pos();
    const bool own = QGuiApplication::topLevelAt(pos.toPoint()) != nullptr;
    // XOR keeps only the buttons that differ: from 256 (left) to 1280 (left and right) leaves
    // 1024, so just rightDown is sent.
    const unsigned changed = buttons ^ m_buttons;
    m_buttons = buttons;
    if (changed & Button1Mask)
        Q_EMIT activity(buttons & Button1Mask ? Kind::leftDown : Kind::leftUp, own);
    if (changed & Button3Mask)
        Q_EMIT activity(buttons & Button3Mask ? Kind::rightDown : Kind::rightUp, own);
    if (pos != m_last) {
        m_last = pos;
        Q_EMIT activity(Kind::moved, own);
    }
}

} // namespace brintovale
