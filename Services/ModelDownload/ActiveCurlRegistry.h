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

    // After terminateAll() a child added is killed at once: a quit ends every transfer,
    // those started after it too.
    void add(const std::shared_ptr<Process> &process);
    void remove(const Process *process);
    // KILLs each one at once, empties the registry and closes it: the application is
    // ending, and nothing of a transfer is worth the wait.
    void terminateAll();
    // Whether terminateAll() ran: a transfer that fails from now on failed by the quit.
    bool closed() const;
    // Takes children again: for a process that goes on after a terminateAll() (tests).
    void reopen();
    std::size_t count() const;

private:
    mutable std::mutex m_lock;
    bool m_closed = false;
    std::map<const Process *, std::shared_ptr<Process>> m_processes;
};

} // namespace brintovale
