#include "Views/Common/X11InputFocus.h"

#include "Platform/Workspace/QtX11Connection.h"

#include <QWindow>
#include <cstdlib>

#include <xcb/xcb.h>

namespace brintovale::X11InputFocus {

namespace {
bool isRoot(xcb_connection_t *c, xcb_window_t w)
{
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it))
        if (it.data->root == w)
            return true;
    return false;
}
} // namespace

quintptr holder()
{
    xcb_connection_t *c = qtXcbConnection();
    if (!c)
        return 0;
    xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (!reply)
        return 0;
    const xcb_window_t focus = reply->focus;
    std::free(reply);
    // XCB_NONE and PointerRoot (1) are no window.
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || isRoot(c, focus))
        return 0;
    return focus;
}

void handBack(QWindow *from, quintptr to)
{
    xcb_connection_t *c = qtXcbConnection();
    if (!c || !from || !from->handle() || !to || holder() != from->winId())
        return;
    // Checked, so a window that went meanwhile costs an error reply here, not a
    // warning in the log; the current server time, as the focus is ours to give.
    const xcb_void_cookie_t cookie =
        xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, xcb_window_t(to), XCB_CURRENT_TIME);
    std::free(xcb_request_check(c, cookie));
}

} // namespace brintovale::X11InputFocus
