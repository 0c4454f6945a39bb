#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace brintovale {

// Every running curl child, so the quit path can end them all. A child is reaped
// by its owner only under its entry's lock, so a signal never reaches a process
// that has already been reaped (and whose id may have been reused).
class ActiveCurlRegistry {
public:
    struct Process {
        std::mutex mutex;
        pid_t pid = -1;
        bool reaped = false;
        bool isRunning(); // under mutex: not reaped and not yet exited
    };

    static ActiveCurlRegistry &shared();

    void add(const std::shared_ptr<Process> &process);
    void remove(const Process *process);
    // TERM each one, wait 0.3 s, KILL it if still running; empties the registry.
    void terminateAll();
    std::size_t count() const;

private:
    mutable std::mutex m_lock;
    std::map<const Process *, std::shared_ptr<Process>> m_processes;
};

} // namespace brintovale
