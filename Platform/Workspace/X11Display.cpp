#include "Platform/Workspace/X11Display.h"

#include <X11/Xlib.h>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

namespace brintovale::X11Display {

namespace {

struct Registry {
    // Recursive: a server that goes away while a connection closes calls the handler
    // from inside XCloseDisplay, on the closing thread.
    std::recursive_mutex mutex;
    std::set<Display *> open;
    std::set<Display *> lost;
    std::atomic<bool> anyLost{false};
    XIOErrorHandler previous = nullptr;
    std::function<void()> onLost;
    bool told = false;
};

// Never destroyed: an exit can run while another thread of ours is inside Xlib.
Registry &registry()
{
    static auto *r = new Registry;
    return *r;
}

int onIOError(Display *d)
{
    Registry &r = registry();
    std::function<void()> tell;
    XIOErrorHandler notOurs = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (r.open.count(d)) {
            r.lost.insert(d);
            r.anyLost = true;
            if (!std::exchange(r.told, true))
                tell = r.onLost;
        } else {
            notOurs = r.previous ? r.previous : [](Display *) { return 0; };
        }
    }
    // Not ours (the toolkit's): its own handling decides, which may end the process.
    if (notOurs)
        return notOurs(d);
    if (tell)
        tell();
    return 0;
}

// Returning instead of exiting leaves the connection closed for good: Xlib then
// answers every call on it at once. Xlib took the display's lock for the exit it
// expected, on the thread that met the loss; held, it would keep every other thread
// that touches the connection waiting for ever.
void keepRunning(Display *d, void *) { XUnlockDisplay(d); }

} // namespace

Display *open(const QByteArray &name)
{
    Display *d = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!d)
        return nullptr;
    XSetIOErrorExitHandler(d, keepRunning, nullptr);
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    // Installed again at each open: the toolkit puts its own in place when it connects,
    // which may be after a connection of ours; its handler is kept for its connection.
    const XIOErrorHandler before = XSetIOErrorHandler(onIOError);
    if (before != onIOError)
        r.previous = before;
    r.open.insert(d);
    return d;
}

void close(Display *d)
{
    if (!d)
        return;
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    XCloseDisplay(d);
    // Only after: a later open may get the same address.
    r.open.erase(d);
    r.lost.erase(d);
}

bool isLost(Display *d)
{
    Registry &r = registry();
    if (!r.anyLost)
        return false;
    std::lock_guard lock(r.mutex);
    return r.lost.count(d) > 0;
}

void setLostHandler(std::function<void()> handler)
{
    Registry &r = registry();
    std::function<void()> now;
    {
        std::lock_guard lock(r.mutex);
        r.onLost = std::move(handler);
        if (r.anyLost && !r.told && r.onLost) {
            r.told = true;
            now = r.onLost;
        }
    }
    if (now)
        now();
}

} // namespace brintovale::X11Display
