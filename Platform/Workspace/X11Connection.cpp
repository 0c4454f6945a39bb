#include "Platform/Workspace/X11Connection.h"

#include "Platform/Workspace/X11Display.h"

#include <QByteArray>
#include <QMutex>
#include <X11/Xlib.h>
#include <atomic>
#include <map>

namespace brintovale {

namespace {
// Never destroyed: a worker of ours may meet an X error while an exit runs.
QMutex &g_x11ConnectionMutex = *new QMutex;
std::map<Display *, int> &g_errors = *new std::map<Display *, int>;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int onXError(Display *d, XErrorEvent *e)
{
    {
        QMutexLocker lock(&g_x11ConnectionMutex);
        auto it = g_errors.find(d);
        if (it != g_errors.end()) {
            ++it->second;
            return 0;
        }
    }
    return g_previous ? g_previous(d, e) : 0;
}
} // namespace

X11Connection::~X11Connection()
{
    if (!m_display)
        return;
    // Errors still on their way (a request to a window another program has just
    // closed) must reach our handler while this connection is known to it: after,
    // they would go to Xlib's default one, which ends the process.
    XSync(m_display, False);
    {
        QMutexLocker lock(&g_x11ConnectionMutex);
        g_errors.erase(m_display);
    }
    X11Display::close(m_display);
}

std::shared_ptr<X11Connection> X11Connection::open(const QString &displayName)
{
    Display *d = X11Display::open(displayName.toLocal8Bit());
    if (!d)
        return nullptr;
    QMutexLocker lock(&g_x11ConnectionMutex);
    if (!g_installed) {
        g_previous = XSetErrorHandler(onXError);
        g_installed = true;
    }
    g_errors[d] = 0;
    return std::shared_ptr<X11Connection>(new X11Connection(d));
}

std::shared_ptr<X11Connection> X11Connection::shared()
{
    static QMutex mutex;
    static auto &conn = *new std::shared_ptr<X11Connection>();
    static bool tried = false;
    QMutexLocker lock(&mutex);
    if (!tried) {
        tried = true;
        conn = open();
    }
    return conn;
}

unsigned long X11Connection::root() const { return DefaultRootWindow(m_display); }

unsigned long X11Connection::atom(const char *name) const { return XInternAtom(m_display, name, False); }

int X11Connection::errorCount() const
{
    QMutexLocker lock(&g_x11ConnectionMutex);
    auto it = g_errors.find(m_display);
    return it == g_errors.end() ? 0 : it->second;
}

void X11Connection::sync() const { XSync(m_display, False); }

bool X11Connection::isLost() const { return X11Display::isLost(m_display); }

} // namespace brintovale
