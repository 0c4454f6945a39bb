#include "Views/Floating/CompositingManagerWatch.h"

#include "Platform/Logging/AppLog.h"
#include "Views/Floating/X11SurfaceTraits.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QTimer>

namespace brintovale {

CompositingManagerWatch &CompositingManagerWatch::shared()
{
    static auto *watch = new CompositingManagerWatch;
    return *watch;
}

CompositingManagerWatch::CompositingManagerWatch() : QObject(qApp)
{
    m_running = X11SurfaceTraits::hasCompositingManager();
    if (!X11SurfaceTraits::isAvailable())
        return;
    // A desktop starts or stops its compositor rarely (a panel restart, a remote
    // session); a selection query every two seconds follows it at no real cost.
    m_poll = new QTimer(this);
    m_poll->setInterval(2000);
    connect(m_poll, &QTimer::timeout, this, &CompositingManagerWatch::recheck);
    m_poll->start();
}

void CompositingManagerWatch::registerQmlSingleton(const char *uri, const char *name)
{
    qmlRegisterSingletonType<CompositingManagerWatch>(uri, 1, 0, name, [](QQmlEngine *, QJSEngine *) -> QObject * {
        CompositingManagerWatch *watch = &shared();
        QQmlEngine::setObjectOwnership(watch, QQmlEngine::CppOwnership);
        return watch;
    });
}

void CompositingManagerWatch::recheck()
{
    const bool running = X11SurfaceTraits::hasCompositingManager();
    if (running == m_running)
        return;
    m_running = running;
    AppLog(QStringLiteral("FloatingSurface"))
        .info(QStringLiteral("compositing manager %1").arg(running ? QStringLiteral("started") : QStringLiteral("gone")));
    Q_EMIT runningChanged(running);
}

} // namespace brintovale
