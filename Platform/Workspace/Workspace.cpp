/*
 * Answers which application is in front and what is known of its process, on top of the backend's
 * own frontmostApplication(). The shared instance is built on first use, under a mutex, unless
 * setShared() put one there before. Process facts are read afresh from /proc at each call, and the
 * start ticks found there tell a process from a later one with the same pid. Backends pass what
 * they observe to noteFrontmost(), which compares it with the last report and signals only a
 * difference.
 */
#include "Platform/Workspace/Workspace.h"

#include "Platform/Core/UtcZone.h"
#include "Platform/Workspace/FakeWorkspace.h"
#include "Platform/Workspace/X11Workspace.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcessEnvironment>
#include <unistd.h>

namespace brintovale {

namespace {
QMutex g_mutex;
// Lives for the whole process: never torn down after the application object.
std::shared_ptr<Workspace> &g_sharedRef()
{
    static auto *holder = new std::shared_ptr<Workspace>();
    return *holder;
}
} // namespace

Workspace::~Workspace() = default;

std::optional<qint32> Workspace::frontmostPID()
{
    const auto app = frontmostApplication();
    if (!app || app->pid <= 0)
        return std::nullopt;
    return app->pid;
}

bool Workspace::isTerminated(const RunningApplication &app) const
{
    if (app.pid <= 0)
        return true;
    const auto ticks = processStartTicks(app.pid);
    if (!ticks)
        return true;
    // A recorded start of 0 means it was unknown, so the pid's existence alone decides. Otherwise,
    // with 5000 recorded and 9000 read now, the pid belongs to a newer process.
    return app.startTicks != 0 && *ticks != app.startTicks;
}

DisplaySessionType Workspace::sessionType() const { return detectSessionType(); }

Workspace &Workspace::shared()
{
    // Held across both check and creation, so two first callers cannot each build an instance.
    QMutexLocker lock(&g_mutex);
    if (!g_sharedRef()) {
        auto x11 = X11Workspace::connect();
        if (x11)
            g_sharedRef() = std::move(x11);
        else
            g_sharedRef() = std::make_shared<FakeWorkspace>();
    }
    return *g_sharedRef();
}

void Workspace::setShared(std::shared_ptr<Workspace> workspace)
{
    QMutexLocker lock(&g_mutex);
    // A null pointer makes the next shared() build an instance again. The holder gives up its
    // share of the old one, so references from earlier shared() calls do not keep it alive.
    g_sharedRef() = std::move(workspace);
}

std::optional<quint64> Workspace::processStartTicks(qint32 pid)
{
    if (pid <= 0)
        return std::nullopt;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = f.readAll();
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // After the name, field 3 (state) is index 0; starttime is field 22, index 19.
    if (fields.size() < 20)
        return std::nullopt;
    bool ok = false;
    const quint64 ticks = fields.at(19).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return ticks;
}

std::optional<QDateTime> Workspace::processStartDate(qint32 pid)
{
    const auto ticks = processStartTicks(pid);
    if (!ticks)
        return std::nullopt;
    QFile f(QStringLiteral("/proc/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    qint64 btime = -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("btime "))
            btime = line.mid(6).trimmed().toLongLong();
    }
    const long hz = sysconf(_SC_CLK_TCK);
    if (btime < 0 || hz <= 0)
        return std::nullopt;
    // Ticks count from boot. Multiplying before dividing keeps the fraction of a second: btime
    // 1000, 250 ticks at 100 Hz give 1000000 + 2500 = 1002500 ms.
    const qint64 ms = btime * 1000 + qint64(*ticks) * 1000 / hz;
    return QDateTime::fromMSecsSinceEpoch(ms, utcZone());
}

QString Workspace::processExecutable(qint32 pid)
{
    if (pid <= 0)
        return {};
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

DisplaySessionType Workspace::detectSessionType()
{
    const auto env = QProcessEnvironment::systemEnvironment();
    const QString type = env.value(QStringLiteral("XDG_SESSION_TYPE")).toLower();
    // Tested before X11 because a Wayland session often sets DISPLAY too, for XWayland.
    if (type == QLatin1String("wayland") || !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return DisplaySessionType::wayland;
    if (type == QLatin1String("x11") || !env.value(QStringLiteral("DISPLAY")).isEmpty())
        return DisplaySessionType::x11;
    return DisplaySessionType::unknown;
}

void Workspace::noteFrontmost(const std::optional<RunningApplication> &app)
{
    if (m_haveLast && m_lastFront == app)
        return;
    // The first report only sets the baseline and emits nothing, even when it is empty. State is
    // stored before the signal, so an observer that reports the same application again stops at
    // the check above.
    const bool first = !m_haveLast;
    m_haveLast = true;
    m_lastFront = app;
    if (!first)
        Q_EMIT frontmostApplicationChanged(app);
}

} // namespace brintovale
