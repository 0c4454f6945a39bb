#include "Views/Common/HiddenWindowRelease.h"

#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <malloc.h>

namespace brintovale {

void releaseWhileHidden(QQuickWindow &window, QQmlEngine *engine)
{
    window.setPersistentGraphics(false);
    window.setPersistentSceneGraph(false);
    QPointer<QQmlEngine> guardedEngine(engine);
    QObject::connect(&window, &QWindow::visibleChanged, &window, [w = &window, guardedEngine](bool visible) {
        if (visible)
            return;
        // After the render loop has let go of the hidden window.
        QTimer::singleShot(0, w, [w, guardedEngine] {
            if (w->isVisible())
                return;
            w->releaseResources();
            if (guardedEngine) {
                guardedEngine->collectGarbage();
                guardedEngine->trimComponentCache();
            }
            returnFreedMemory();
        });
    });
}

void returnFreedMemory() { malloc_trim(0); }

} // namespace brintovale
