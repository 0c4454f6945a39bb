#pragma once
#include <QByteArray>
#include <QStringList>

#include <mutex>
#include <sys/types.h>

namespace brintovale {

// One short-lived program run to its end from a worker thread, its standard output
// read, and how it ended told apart: an exit (with its code) from a death by a
// signal. Another thread can end it at once, and a run stopped so starts no other.
class ChildProcess {
public:
    struct Result {
        bool started = false;
        bool stopped = false;    // ended by stop(), or never started after it
        bool signalled = false;  // died by a signal (and not by stop())
        int exitCode = -1;
        int signal = 0;
        QByteArray output;       // the first 64 KiB of its standard output
    };

    // program with arguments; its standard error is this process's.
    Result run(const QString &program, const QStringList &arguments);
    // Kills the child running now (SIGKILL) and refuses every later run.
    void stop();

private:
    std::mutex m_mutex;
    pid_t m_pid = 0;
    bool m_stopped = false;
};

} // namespace brintovale
