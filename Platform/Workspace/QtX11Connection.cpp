/*
 * Fetches Qt's Xlib display and XCB connection through one shared lookup, which checks the
 * application object and platform name before asking for the X11 native interface.
 */
#include "Platform/Workspace/QtX11Connection.h"

#include <QGuiApplication>

namespace brintovale {

namespace {
QNativeInterface::QX11Application *qtX11()
{
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
}
} // namespace

Display *qtX11Display()
{
    auto *x11 = qtX11();
    return x11 ? x11->display() : nullptr;
}

xcb_connection_t *qtXcbConnection()
{
    auto *x11 = qtX11();
    return x11 ? x11->connection() : nullptr;
}

} // namespace brintovale
