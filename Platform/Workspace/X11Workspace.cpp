#include "Platform/Workspace/X11Workspace.h"

#include "Platform/Workspace/X11Connection.h"

#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brintovale {

namespace {
std::optional<unsigned long> cardinalProperty(Display *d, Window w, Atom prop, Atom type)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actualType, &format, &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<unsigned long> out;
    if (data && count == 1 && format == 32)
        out = *reinterpret_cast<unsigned long *>(data);
    if (data)
        XFree(data);
    return out;
}
} // namespace

X11Workspace::X11Workspace(std::shared_ptr<X11Connection> c) : m_conn(std::move(c))
{
    Display *d = m_conn->display();
    XSelectInput(d, m_conn->root(), PropertyChangeMask);
    XFlush(d);
    m_notifier = new QSocketNotifier(ConnectionNumber(d), QSocketNotifier::Read, this);
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] { poll(); });
    // Without a window manager there is no property to watch: poll the focus.
    m_timer = new QTimer(this);
    m_timer->setInterval(250);
    QObject::connect(m_timer, &QTimer::timeout, this, [this] { poll(); });
    m_timer->start();
    noteFrontmost(readFrontmost());
}

X11Workspace::~X11Workspace() = default;

std::shared_ptr<X11Workspace> X11Workspace::connect(std::shared_ptr<X11Connection> connection)
{
    if (!connection)
        connection = X11Connection::open();
    if (!connection)
        return nullptr;
    return std::shared_ptr<X11Workspace>(new X11Workspace(std::move(connection)));
}

DisplaySessionType X11Workspace::sessionType() const
{
    const auto detected = detectSessionType();
    return detected == DisplaySessionType::unknown ? DisplaySessionType::x11 : detected;
}

void X11Workspace::poll()
{
    Display *d = m_conn->display();
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
    }
    if (m_conn->isLost()) {
        // Nothing changes on a server that went away; its socket would wake us for ever.
        m_notifier->setEnabled(false);
        m_timer->stop();
        return;
    }
    noteFrontmost(readFrontmost());
}

quint64 X11Workspace::topLevelWithPID(quint64 window)
{
    Display *d = m_conn->display();
    const Atom pidAtom = m_conn->atom("_NET_WM_PID");
    Window w = Window(window);
    for (int depth = 0; w != None && depth < 32; ++depth) {
        if (cardinalProperty(d, w, pidAtom, XA_CARDINAL))
            return w;
        Window root = None, parent = None;
        Window *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n))
            return 0;
        if (children)
            XFree(children);
        if (parent == root || parent == None)
            return 0;
        w = parent;
    }
    return 0;
}

bool X11Workspace::windowManagerRunning()
{
    // A window manager names a child window of its own on the root and on that window
    // itself; once it has exited the window is gone, whatever the root still says.
    Display *d = m_conn->display();
    const Atom check = m_conn->atom("_NET_SUPPORTING_WM_CHECK");
    const auto named = cardinalProperty(d, m_conn->root(), check, XA_WINDOW);
    if (!named || *named == 0)
        return false;
    const auto self = cardinalProperty(d, Window(*named), check, XA_WINDOW);
    return self && *self == *named;
}

quint64 X11Workspace::activeWindow()
{
    Display *d = m_conn->display();
    // The root's active window is the manager's word: left behind by one that exited,
    // it names a window that no longer has the keyboard, so the input focus decides.
    if (auto active = cardinalProperty(d, m_conn->root(), m_conn->atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
        active && *active != 0 && windowManagerRunning())
        return *active;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == Window(m_conn->root()))
        return 0;
    return topLevelWithPID(focus);
}

std::optional<qint32> X11Workspace::windowPID(quint64 window)
{
    if (!window)
        return std::nullopt;
    const auto pid = cardinalProperty(m_conn->display(), Window(window), m_conn->atom("_NET_WM_PID"), XA_CARDINAL);
    if (!pid || *pid == 0)
        return std::nullopt;
    return qint32(*pid);
}

std::pair<QString, QString> X11Workspace::windowClass(quint64 window)
{
    XClassHint hint{nullptr, nullptr};
    if (!window || !XGetClassHint(m_conn->display(), Window(window), &hint))
        return {};
    std::pair<QString, QString> out{QString::fromLocal8Bit(hint.res_name), QString::fromLocal8Bit(hint.res_class)};
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return out;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    auto app = readFrontmost();
    // Keep the change reports in step with what callers saw, but report later:
    // a query must not run observers in the middle of its caller.
    QMetaObject::invokeMethod(this, [this, app] { noteFrontmost(app); }, Qt::QueuedConnection);
    return app;
}

std::optional<qint32> X11Workspace::frontmostPID()
{
    // Two round trips to the server, without the class, executable and start time
    // the whole application takes: the delivery asks this before each of its steps.
    const auto pid = windowPID(activeWindow());
    // A change this saw first (its event read off the connection with the reply, or
    // no window manager to send one) is reported as frontmostApplication() does.
    const auto &noted = lastNotedFrontmost();
    if (XPending(m_conn->display()) > 0 || (noted ? std::optional<qint32>(noted->pid) : std::nullopt) != pid)
        QMetaObject::invokeMethod(this, [this] { poll(); }, Qt::QueuedConnection);
    if (!pid || *pid <= 0)
        return std::nullopt;
    return pid;
}

std::optional<RunningApplication> X11Workspace::readFrontmost()
{
    const quint64 window = activeWindow();
    const auto pid = windowPID(window);
    if (!pid)
        return std::nullopt;
    RunningApplication app;
    app.pid = *pid;
    app.windowId = window;
    app.executablePath = processExecutable(*pid);
    const auto [instance, klass] = windowClass(window);
    const QString exeName = QFileInfo(app.executablePath).fileName();
    app.bundleIdentifier = !klass.isEmpty() ? klass : (!instance.isEmpty() ? instance : exeName);
    app.localizedName = app.bundleIdentifier;
    app.startTicks = processStartTicks(*pid).value_or(0);
    app.launchDate = processStartDate(*pid);
    return app;
}

} // namespace brintovale
