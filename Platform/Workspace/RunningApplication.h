#pragma once
#include <QDateTime>
#include <QString>
#include <optional>

namespace brintovale {

// One running application as the workspace sees it: the process behind the
// active top-level window, with what identifies that very process instance.
struct RunningApplication {
    qint32 pid = 0;
    // The desktop identity: the window's WM_CLASS class (GTK 4 and Qt put the
    // application id there), else the executable's name.
    QString bundleIdentifier;
    // A name to show: the WM_CLASS class as written, else the executable's name.
    QString localizedName;
    QString executablePath;
    // Process start, from /proc; together with the pid it names one instance.
    std::optional<QDateTime> launchDate;
    quint64 startTicks = 0;
    quint64 windowId = 0;

    bool operator==(const RunningApplication &o) const
    {
        return pid == o.pid && startTicks == o.startTicks && bundleIdentifier == o.bundleIdentifier;
    }
};

} // namespace brintovale
