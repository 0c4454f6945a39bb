#pragma once
#include <QString>

namespace brintovale {

// Names one run of one process so that a record it leaves can be told from a record
// of a process running now: the boot it ran in, its process id and the time it
// started within that boot. A process id alone is not enough: in a container or a
// sandbox with a PID namespace of its own every start can get the same one.
class ProcessIdentity {
public:
    // This process, as "<boot id> <pid> <start time>".
    static QString current();
    // Whether the process an identity names runs now (the same boot, the same pid
    // with the same start time). False for a text that names no process.
    static bool isRunning(const QString &identity);
    // The identity of the process `pid` names now; empty when it cannot be read.
    static QString of(qint64 pid);
};

} // namespace brintovale
