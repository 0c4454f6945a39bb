/*
 * Hands work to the thread that owns the QCoreApplication object, through that object's event
 * queue. Without an application object, work runs on the calling thread and isMainThread() is true
 * on whichever thread asks.
 */
#include "Platform/Core/MainThread.h"

#include <QCoreApplication>
#include <QThread>
#include <cassert>

namespace brintovale {

void runOnMain(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void runOnMainBlocking(const std::function<void()> &fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    // A blocking queued call to the caller's own thread would wait for itself and never return, so
    // the main thread runs fn directly.
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void assertMainThread()
{
    assert(isMainThread() && "must run on the main thread");
}

} // namespace brintovale
