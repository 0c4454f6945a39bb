#pragma once

class QQmlEngine;
class QQuickWindow;

namespace brintovale {

// A window the user closed gives back what only drawing needs: its scene graph
// and graphics context go when it hides and come back on the next show, the
// engine drops compiled components no live object uses, and the freed heap is
// returned to the system. The window's items and their state stay.
void releaseWhileHidden(QQuickWindow &window, QQmlEngine *engine);

// Returns freed heap memory to the system (after a large release).
void returnFreedMemory();

} // namespace brintovale
