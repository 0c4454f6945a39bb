#pragma once

#include "Platform/Core/FreedMemory.h"

#include <functional>

class QQmlEngine;
class QQuickItem;
class QQuickView;
class QQuickWindow;

namespace brintovale {

// A window the user closed gives back what only drawing needs: its scene graph
// and graphics context go when it hides and come back on the next show, the
// engine (the one the window's content has then, if any) drops compiled
// components no live object uses, and the freed heap is returned to the system.
// The window's items and their state stay.
void releaseWhileHidden(QQuickWindow &window, std::function<QQmlEngine *()> engine);

// Hides the item tree under root and empties its pickers' lists, so that it can be
// destroyed: left to the item tree's own teardown, a picker whose list had been
// opened crashed the application.
void emptyPickers(QQuickItem &root);

// Destroys the view's items (the view stays, empty), the pickers' lists first.
void clearScene(QQuickView &view);

} // namespace brintovale
