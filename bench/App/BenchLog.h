#pragma once
// Shared by the application benchmarks: times read from the application's log,
// percentiles, and the machine's load beside the figures.
#include <QDateTime>
#include <QFile>
#include <QString>
#include <algorithm>
#include <optional>
#include <unistd.h>
#include <vector>

namespace brintovale::bench {

// The time of the first log line after `from` that holds `needle`.
inline std::optional<QDateTime> lineTime(const QString &log, const QString &needle, qsizetype from = 0)
{
    const qsizetype at = log.indexOf(needle, from);
    if (at < 0)
        return std::nullopt;
    const qsizetype start = log.lastIndexOf(QLatin1Char('\n'), at) + 1;
    return QDateTime::fromString(log.mid(start + 1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

inline double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// The 1-minute load average and the number of processors, as "load 1.23 on 8 CPUs".
inline QString machineLoad()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    const QString load = f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 0)
                                                     : QStringLiteral("?");
    return QStringLiteral("load %1 on %2 CPUs").arg(load).arg(std::max(1, int(sysconf(_SC_NPROCESSORS_ONLN))));
}

} // namespace brintovale::bench
