#pragma once
#include <QString>
#include <memory>

typedef struct _XDisplay Display;

namespace brintovale {

// Our own Xlib connection to the session's X server, separate from Qt's, so the
// platform layer works whatever Qt platform plugin the process runs on. X errors
// on it (a window that vanished between two requests) are counted, never fatal.
class X11Connection {
public:
    ~X11Connection();

    // Empty when no X server is reachable ($DISPLAY unset or refusing).
    static std::shared_ptr<X11Connection> open(const QString &displayName = {});
    // One shared connection per process, opened on first use.
    static std::shared_ptr<X11Connection> shared();

    Display *display() const { return m_display; }
    unsigned long root() const;
    unsigned long atom(const char *name) const;

    // Number of X errors seen on this connection so far (XSync first to be exact).
    int errorCount() const;
    void sync() const;
    // The server went away: every call answers at once, with nothing.
    bool isLost() const;

private:
    explicit X11Connection(Display *d) : m_display(d) {}
    Display *m_display = nullptr;
};

} // namespace brintovale
