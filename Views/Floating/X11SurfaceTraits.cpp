/*
 * Gives X11 windows their window-manager hints, shapes and click catching over the display that
 * qtX11Display returns. Workspace and stacking wishes go out in two steps around mapping:
 * applyBeforeMap writes a property on the window itself, applyAfterMap sends requests to the root
 * window. Shapes for panels and for the click catcher both pass through devicePixelRects, since
 * the X server knows nothing of Qt's scaled coordinates. The catcher's id is not kept here: the
 * caller stores what placeClickCatcher returns and hands it back to move, unmap or destroy the
 * window. Xlib buffers requests, so the functions that change something end with XFlush.
 */
#include "Views/Floating/X11SurfaceTraits.h"

#include "Platform/Workspace/QtX11Connection.h"

#include <QWindow>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace brintovale::X11SurfaceTraits {

namespace {
Atom atom(Display *d, const char *name) { return XInternAtom(d, name, False); }

// _NET_WM_STATE message actions.
constexpr long netWmStateAdd = 1;

// A request about a mapped window goes to the root, with the two substructure masks, because that
// is where a window manager listens. The window field names the window it concerns.
void sendToRoot(Display *d, Window w, Atom type, long l0, long l1, long l2)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = 1; // source: a normal application
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}
} // namespace

bool isAvailable() { return qtX11Display() != nullptr; }

void applyBeforeMap(QWindow *window, const Traits &traits)
{
    Display *d = qtX11Display();
    if (!d || !window)
        return;
    // winId() creates the native window if there is none yet, so the property can be set before
    // the first show.
    const Window w = Window(window->winId());
    if (traits.sticky) {
        // Xlib takes format 32 data as an array of longs, even where a long has 64 bits, hence the
        // type. All bits set in 32 is the protocol's value for every desktop.
        const unsigned long all = 0xFFFFFFFFul;
        XChangeProperty(d, w, atom(d, "_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&all), 1);
    }
    XFlush(d);
}

void applyAfterMap(QWindow *window, const Traits &traits)
{
    Display *d = qtX11Display();
    if (!d || !window)
        return;
    const Window w = Window(window->winId());
    const Atom state = atom(d, "_NET_WM_STATE");
    if (traits.sticky) {
        sendToRoot(d, w, atom(d, "_NET_WM_DESKTOP"), long(0xFFFFFFFFul), 0, 0);
        sendToRoot(d, w, state, netWmStateAdd, long(atom(d, "_NET_WM_STATE_STICKY")), 0);
    }
    if (traits.above)
        sendToRoot(d, w, state, netWmStateAdd, long(atom(d, "_NET_WM_STATE_ABOVE")), 0);
    // One state message can carry two atoms, so both wishes travel together.
    if (traits.skipTaskbar)
        sendToRoot(d, w, state, netWmStateAdd, long(atom(d, "_NET_WM_STATE_SKIP_TASKBAR")),
                   long(atom(d, "_NET_WM_STATE_SKIP_PAGER")));
    XFlush(d);
}

// Rounds edges, not widths. At 1.25, the rows 0 to 1 and 1 to 2 have edges 0, 1.25 and 2.5, which
// become 0, 1 and 3: the rows get heights 1 and 2 and still touch. A rectangle whose edges round
// to the same pixel is dropped, so the result can be shorter than the region or empty.
std::vector<QRect> devicePixelRects(const QRegion &region, qreal devicePixelRatio)
{
    std::vector<QRect> out;
    for (const QRect &r : region) {
        // The far edges come from x + width, as QRect::right() is one less than the true edge.
        const int left = qRound(r.x() * devicePixelRatio), top = qRound(r.y() * devicePixelRatio);
        const int right = qRound((r.x() + r.width()) * devicePixelRatio);
        const int bottom = qRound((r.y() + r.height()) * devicePixelRatio);
        if (right > left && bottom > top)
            out.emplace_back(left, top, right - left, bottom - top);
    }
    return out;
}

// No region and an empty region are opposites here: a None mask removes the shape and restores the
// whole window, while setting zero rectangles leaves a shape that covers nothing.
static void setRegion(QWindow *window, int kind, const std::optional<QRegion> &region)
{
    Display *d = qtX11Display();
    if (!d || !window)
        return;
    const Window w = Window(window->winId());
    if (!region) {
        XShapeCombineMask(d, w, kind, 0, 0, None, ShapeSet);
    } else {
        // X works in device pixels.
        std::vector<XRectangle> rects;
        for (const QRect &r : devicePixelRects(*region, window->devicePixelRatio()))
            rects.push_back({short(r.x()), short(r.y()), (unsigned short)r.width(), (unsigned short)r.height()});
        XShapeCombineRectangles(d, w, kind, 0, 0, rects.empty() ? nullptr : rects.data(), int(rects.size()),
                                ShapeSet, Unsorted);
    }
    XFlush(d);
}

void setInputRegion(QWindow *window, const std::optional<QRegion> &region) { setRegion(window, ShapeInput, region); }

void setBoundingRegion(QWindow *window, const std::optional<QRegion> &region) { setRegion(window, ShapeBounding, region); }

// Returns the id it was given when there is no display, panel or region, so the caller can store
// the result each time. An empty region does not unmap a catcher already on screen; that takes
// unmapClickCatcher.
quintptr placeClickCatcher(quintptr catcher, QWindow *panel, const QRegion &region)
{
    Display *d = qtX11Display();
    if (!d || !panel || region.isEmpty())
        return catcher;
    const qreal dpr = panel->devicePixelRatio();
    const QRect rect = region.boundingRect();
    // The catcher covers the region's bounding box in device pixels: 200 x 50 at (100, 40) and
    // scale 1.5 becomes 300 x 75 at (150, 60).
    const std::vector<QRect> scaled = devicePixelRects(QRegion(rect), dpr);
    const QRect device = scaled.empty() ? QRect() : scaled.front();
    const int x = device.x(), y = device.y();
    const unsigned w = unsigned(device.width()), h = unsigned(device.height());
    Window c = Window(catcher);
    if (!c) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        // Nobody hears the clicks: not this client, not the window manager on the root.
        a.do_not_propagate_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | ButtonMotionMask;
        a.event_mask = NoEventMask;
        // An InputOnly window must have depth 0 and border width 0, or the server refuses to
        // create it.
        c = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, 0, InputOnly, CopyFromParent,
                          CWOverrideRedirect | CWDontPropagate | CWEventMask, &a);
    }
    std::vector<XRectangle> rects;
    // Shape rectangles count from the catcher's own corner, so the global region is first moved by
    // the box's top left.
    for (const QRect &r : devicePixelRects(region.translated(-rect.topLeft()), dpr))
        rects.push_back({short(r.x()), short(r.y()), (unsigned short)r.width(), (unsigned short)r.height()});
    XShapeCombineRectangles(d, c, ShapeInput, 0, 0, rects.data(), int(rects.size()), ShapeSet, Unsorted);
    XWindowChanges changes{};
    changes.x = x;
    changes.y = y;
    changes.width = int(w);
    changes.height = int(h);
    // The sibling must have the same parent as the catcher, the root window, and CWSibling is
    // valid only together with CWStackMode.
    changes.sibling = Window(panel->winId());
    changes.stack_mode = Below;
    XMapWindow(d, c);
    XConfigureWindow(d, c, CWX | CWY | CWWidth | CWHeight | CWSibling | CWStackMode, &changes);
    XFlush(d);
    return quintptr(c);
}

// The window and its id stay alive; the next placeClickCatcher with this id maps it again.
void unmapClickCatcher(quintptr catcher)
{
    Display *d = qtX11Display();
    if (!d || !catcher)
        return;
    XUnmapWindow(d, Window(catcher));
    XFlush(d);
}

// The id is dead afterwards: the caller must go back to 0 before placing a catcher again.
void destroyClickCatcher(quintptr catcher)
{
    Display *d = qtX11Display();
    if (!d || !catcher)
        return;
    XDestroyWindow(d, Window(catcher));
    XFlush(d);
}

bool screenSelectionOwned(const char *prefix)
{
    Display *d = qtX11Display();
    if (!d)
        return false;
    // On screen 0 the prefix "_NET_WM_CM_S" gives "_NET_WM_CM_S0".
    const QByteArray name = QByteArray(prefix) + QByteArray::number(DefaultScreen(d));
    return XGetSelectionOwner(d, atom(d, name.constData())) != None;
}

// The display is tested first because screenSelectionOwned answers false without one, which here
// would wrongly read as no compositing.
bool hasCompositingManager()
{
    // The compositing manager owns the screen's "_NET_WM_CM_S<n>" selection.
    return !qtX11Display() || screenSelectionOwned("_NET_WM_CM_S");
}

} // namespace brintovale::X11SurfaceTraits
