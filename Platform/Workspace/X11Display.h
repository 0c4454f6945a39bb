#pragma once
#include <QByteArray>
#include <functional>

typedef struct _XDisplay Display;

namespace brintovale {

// Every Xlib connection of ours opens and closes here, so the X server going away is
// a state of the connection and not the end of the process: Xlib's own handling (and
// the toolkit's handler, which ends in it) calls exit() on whichever thread noticed,
// a worker of ours among them, while the other threads still run. The toolkit's own
// connection keeps the toolkit's handling.
namespace X11Display {

// XOpenDisplay (an empty name: $DISPLAY); null when no X server answers.
Display *open(const QByteArray &name = {});
void close(Display *d);

// Whether the server behind this connection of ours went away. From then on Xlib
// answers every call on it at once, with nothing: a reader stops watching its socket,
// which stays readable for ever.
bool isLost(Display *d);

// Run once, on the thread that noticed, when a connection of ours first loses its
// server (at once when that happened before). Any thread: it may only hand work on.
void setLostHandler(std::function<void()> handler);

} // namespace X11Display
} // namespace brintovale
