/*
 * Answers workspace queries from values set beforehand. The front application is stored before the
 * change signal goes out, so a slot that asks back gets the new one. Terminated instances are
 * keyed by pid and start ticks, which keeps a reused pid apart.
 */
#include "Platform/Workspace/FakeWorkspace.h"
#include "Platform/Core/UtcZone.h"

namespace brintovale {

namespace {
QString key(const RunningApplication &a) { return QStringLiteral("%1/%2").arg(a.pid).arg(a.startTicks); }
} // namespace

std::optional<RunningApplication> FakeWorkspace::frontmostApplication()
{
    ++m_queries;
    // Runs before m_front is read, so a callback that calls setFrontmost() changes this very
    // answer.
    if (onQuery)
        onQuery();
    return m_front;
}

bool FakeWorkspace::isTerminated(const RunningApplication &app) const { return m_terminated.contains(key(app)); }

void FakeWorkspace::setFrontmost(std::optional<RunningApplication> app)
{
    m_front = std::move(app);
    Q_EMIT frontmostApplicationChanged(m_front);
}

void FakeWorkspace::setTerminated(const RunningApplication &app, bool terminated)
{
    if (terminated)
        m_terminated.insert(key(app));
    else
        m_terminated.remove(key(app));
}

RunningApplication FakeWorkspace::makeApp(qint32 pid, const QString &bundleID, quint64 startTicks)
{
    RunningApplication a;
    a.pid = pid;
    a.bundleIdentifier = bundleID;
    a.localizedName = bundleID;
    a.startTicks = startTicks;
    a.launchDate = QDateTime::fromSecsSinceEpoch(qint64(startTicks), utcZone());
    return a;
}

} // namespace brintovale
