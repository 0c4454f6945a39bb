#pragma once

typedef struct _XDisplay Display;
typedef struct xcb_connection_t xcb_connection_t;

namespace brintovale {

// The X server connection the toolkit's own platform plugin holds, borrowed (never
// closed here): requests on it see the windows exactly as the toolkit made them. Null
// where the process runs on no X server through the toolkit (Wayland, offscreen) or
// before the application object exists.
Display *qtX11Display();
xcb_connection_t *qtXcbConnection();

} // namespace brintovale
