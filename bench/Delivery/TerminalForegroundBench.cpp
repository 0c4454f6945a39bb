// Times TerminalForeground::probeSessions, which runs on the main thread right before
// every paste into a terminal: it reads the status of every process in /proc, so its
// cost grows with the number of processes on the machine. Run it from a terminal: the
// emulator above this process is probed (or the pid given as the argument).
#include "Platform/Workspace/TerminalForeground.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace brintovale;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The shell's parent: the emulator, when run from a terminal's shell.
    qint32 pid = argc > 1 ? qint32(std::atoi(argv[1])) : 0;
    if (pid <= 0) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(::getppid()));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray s = stat.readAll();
            pid = s.mid(s.lastIndexOf(')') + 2).split(' ').value(1).toInt();
        }
    }
    const qsizetype processes = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs).size();
    constexpr int runs = 50;
    QElapsedTimer t;
    t.start();
    size_t sessions = 0;
    for (int i = 0; i < runs; ++i)
        sessions = TerminalForeground::probeSessions(pid).size();
    std::printf("pid %d: %zu sessions, %lld processes, %.2f ms a probe\n", pid, sessions, (long long)processes,
                double(t.nsecsElapsed()) / 1e6 / runs);
    return 0;
}
