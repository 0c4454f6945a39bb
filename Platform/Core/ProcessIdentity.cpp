#include "Platform/Core/ProcessIdentity.h"

#include <QFile>
#include <QStringList>

#include <unistd.h>

namespace brintovale {

namespace {

QString bootID()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll().trimmed());
}

// Field 22 of /proc/<pid>/stat, the start time in clock ticks since boot. The
// command name (field 2) is in parentheses and may hold spaces or parentheses of
// its own, so the fields are counted after its last ")".
QString startTime(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = file.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    // After the name: state is field 3, so the start time is the 20th from here.
    return fields.size() > 19 ? QString::fromLatin1(fields.at(19)) : QString();
}

} // namespace

QString ProcessIdentity::of(qint64 pid)
{
    const QString boot = bootID(), start = startTime(pid);
    if (boot.isEmpty() || start.isEmpty())
        return {};
    return boot + QLatin1Char(' ') + QString::number(pid) + QLatin1Char(' ') + start;
}

QString ProcessIdentity::current()
{
    // The id as /proc names this process: inside a PID namespace that still sees the
    // outer /proc, getpid() is the inner id and /proc/<it> another process.
    bool ok = false;
    const qint64 pid = QFile::symLinkTarget(QStringLiteral("/proc/self")).section(QLatin1Char('/'), -1).toLongLong(&ok);
    return of(ok && pid > 0 ? pid : qint64(getpid()));
}

bool ProcessIdentity::isRunning(const QString &identity)
{
    const QStringList parts = identity.split(QLatin1Char(' '));
    bool ok = false;
    const qint64 pid = parts.size() == 3 ? parts.at(1).toLongLong(&ok) : 0;
    if (!ok || pid <= 0)
        return false;
    const QString now = of(pid);
    return !now.isEmpty() && now == identity;
}

} // namespace brintovale
