#include "Views/Common/HiddenWindowRelease.h"

#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTimer>
#include <utility>

namespace brintovale {

void releaseWhileHidden(QQuickWindow &window, std::function<QQmlEngine *()> engine)
{
    window.setPersistentGraphics(false);
    window.setPersistentSceneGraph(false);
    QObject::connect(&window, &QWindow::visibleChanged, &window, [w = &window, engine](bool visible) {
        if (visible)
            return;
        // After the render loop has let go of the hidden window.
        QTimer::singleShot(0, w, [w, engine] {
            if (w->isVisible())
                return;
            w->releaseResources();
            if (QQmlEngine *e = engine ? engine() : nullptr) {
                e->collectGarbage();
                e->trimComponentCache();
            }
            returnFreedMemory();
        });
    });
}

void emptyPickers(QQuickItem &root)
{
    root.setVisible(false);
    // A picker whose list was once opened keeps that list's rows in a model of its
    // own and deletes it first in its destructor, while the rows still sit in the
    // half-destroyed pop-up: each row is shown again as it leaves its parent and
    // that notice crashed. Emptied now, the rows go while everything is intact.
    // (Emptying one deletes its model and rows: the list is guarded.)
    QList<QPointer<QObject>> pickers;
    const QList<QObject *> objects = root.findChildren<QObject *>();
    for (QObject *object : objects)
        if (object->inherits("QQuickComboBox"))
            pickers.append(object);
    for (const QPointer<QObject> &picker : std::as_const(pickers))
        if (picker)
            picker->setProperty("model", QVariant());
}

void clearScene(QQuickView &view)
{
    if (QQuickItem *root = view.rootObject())
        emptyPickers(*root);
    view.setSource(QUrl());
}

} // namespace brintovale
