#include "Platform/Workspace/TerminalForeground.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace brintovale {

namespace {

struct ProcStat {
    qint32 pid = 0;
    QString comm;
    qint32 ppid = 0;
    qint32 pgrp = 0;
    qint32 session = 0;
    qint64 ttyNr = 0;
    qint32 tpgid = -1;
};

// Reads /proc/<pid>/stat: "pid (comm) state ppid pgrp session tty_nr tpgid ...".
// Plain system calls: every process on the machine is read before each paste.
std::optional<ProcStat> readStat(const char *pidText)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pidText);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    buf[n] = 0;
    // The name may hold spaces and parentheses: the fields start after the last ')'.
    const char *open = std::strchr(buf, '(');
    const char *close = std::strrchr(buf, ')');
    if (!open || !close || close < open || close[1] != ' ')
        return std::nullopt;
    ProcStat s;
    s.pid = qint32(std::strtol(buf, nullptr, 10));
    s.comm = QString::fromUtf8(open + 1, int(close - open - 1));
    char state = 0;
    long long ppid = 0, pgrp = 0, session = 0, ttyNr = 0, tpgid = 0;
    if (std::sscanf(close + 2, "%c %lld %lld %lld %lld %lld", &state, &ppid, &pgrp, &session, &ttyNr, &tpgid) != 6)
        return std::nullopt;
    s.ppid = qint32(ppid);
    s.pgrp = qint32(pgrp);
    s.session = qint32(session);
    s.ttyNr = ttyNr;
    s.tpgid = qint32(tpgid);
    return s;
}

QHash<qint32, ProcStat> allProcesses()
{
    QHash<qint32, ProcStat> out;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return out;
    while (const dirent *e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        if (const auto s = readStat(e->d_name))
            out.insert(s->pid, *s);
    }
    ::closedir(proc);
    return out;
}

// The kernel's encoding of a terminal device in /proc/<pid>/stat.
dev_t deviceOf(qint64 ttyNr)
{
    const unsigned int major = (quint64(ttyNr) >> 8) & 0xfff;
    const unsigned int minor = (quint64(ttyNr) & 0xff) | ((quint64(ttyNr) >> 12) & 0xfff00);
    return makedev(major, minor);
}

// Only the slaves of Unix 98 pseudo-terminals: majors 136 to 143 hold pts/0 on.
std::optional<QString> ptsPath(qint64 ttyNr)
{
    const dev_t dev = deviceOf(ttyNr);
    const unsigned int maj = major(dev), min = minor(dev);
    if (maj < 136 || maj > 143)
        return std::nullopt;
    const QString path = QStringLiteral("/dev/pts/") + QString::number((maj - 136) * 256 + min);
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != dev)
        return std::nullopt;
    return path;
}

// Is `pid` below `ancestor` in the process tree (not counting `ancestor` itself)?
// Returns the chain from just below `ancestor` down to `pid`, empty when it is not.
QList<qint32> chainBelow(const QHash<qint32, ProcStat> &procs, qint32 pid, qint32 ancestor)
{
    QList<qint32> chain;
    qint32 at = pid;
    for (int depth = 0; depth < 64 && at > 1; ++depth) {
        const auto it = procs.constFind(at);
        if (it == procs.cend())
            return {};
        chain.prepend(at);
        if (it->ppid == ancestor)
            return chain;
        at = it->ppid;
    }
    return {};
}

bool isTerminalSessionLeader(const ProcStat &s) { return s.pid == s.session && s.ttyNr != 0; }

} // namespace

QString TerminalForeground::toString(Status status)
{
    switch (status) {
    case Status::found: return QStringLiteral("found");
    case Status::noTerminal: return QStringLiteral("noTerminal");
    case Status::several: return QStringLiteral("several");
    case Status::unreadable: return QStringLiteral("unreadable");
    }
    return {};
}

namespace {

// The program a process runs: its name as the kernel keeps it (cut at 15 bytes)
// and, when longer, the last part of its first argument.
QString programName(const ProcStat &p)
{
    QString name = p.comm;
    if (name.size() < 15)
        return name;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(p.pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return name;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return name;
    buf[n] = 0;
    const char *argv0 = buf;
    const char *slash = std::strrchr(argv0, '/');
    const QString full = QString::fromUtf8(slash ? slash + 1 : argv0);
    return full.startsWith(name) ? full : name;
}

// Does `pid` hold the terminal device `path` open? Reads the targets of its file
// descriptors (only a process this one may inspect shows them).
bool holdsOpen(qint32 pid, const QByteArray &path)
{
    char dirPath[64];
    std::snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", int(pid));
    DIR *dir = ::opendir(dirPath);
    if (!dir)
        return false;
    bool found = false;
    char link[sizeof dirPath + sizeof(dirent::d_name) + 1];
    char target[256];
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::snprintf(link, sizeof link, "%s/%s", dirPath, e->d_name);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n == path.size() && std::memcmp(target, path.constData(), size_t(n)) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// What one session on its terminal shows: its foreground job and the terminal's modes.
TerminalForeground readSession(const QHash<qint32, ProcStat> &procs, const ProcStat &session)
{
    TerminalForeground out;
    out.sessionLeader = session.pid;
    out.foregroundGroup = session.tpgid;
    const auto inForegroundGroup = [&](const ProcStat &p) { return p.pgrp == session.tpgid && p.ttyNr == session.ttyNr; };
    for (const ProcStat &p : procs) {
        if (!inForegroundGroup(p))
            continue;
        if (out.foregroundCommand.isEmpty() || p.pid == p.pgrp)
            out.foregroundCommand = p.comm;
    }
    // The job and what it started: a process belongs when a process of the
    // foreground group is above it, unless it is a job of its own on the same
    // terminal (a background job of a shell in front). A session on another
    // terminal below the job is what that terminal shows, not this one.
    QSet<qint32> job;
    for (const ProcStat &p : procs) {
        if (inForegroundGroup(p)) {
            job.insert(p.pid);
            continue;
        }
        if (p.ttyNr == session.ttyNr && p.pgrp != session.tpgid)
            continue;
        qint32 at = p.ppid;
        for (int depth = 0; depth < 64 && at > 1; ++depth) {
            const auto it = procs.constFind(at);
            if (it == procs.cend())
                break;
            if (inForegroundGroup(*it)) {
                job.insert(p.pid);
                if (isTerminalSessionLeader(p))
                    out.foregroundRunsAnotherTerminal = true;
                break;
            }
            // A background job's own children are the background job's.
            if (it->ttyNr == session.ttyNr && it->pgrp != session.tpgid)
                break;
            at = it->ppid;
        }
    }
    QList<qint32> members = job.values();
    std::sort(members.begin(), members.end(), [&](qint32 a, qint32 b) {
        // The group's leader first, then in the order they were started.
        const bool aLeads = a == session.tpgid, bLeads = b == session.tpgid;
        return aLeads != bLeads ? aLeads : a < b;
    });
    for (qint32 pid : members) {
        const QString name = programName(procs.value(pid));
        if (!out.foregroundJob.contains(name))
            out.foregroundJob.append(name);
    }

    const auto path = ptsPath(session.ttyNr);
    if (!path) {
        out.status = TerminalForeground::Status::unreadable;
        out.error = ENODEV;
        return out;
    }
    out.ttyPath = *path;
    const QByteArray device = QFile::encodeName(*path);
    // What draws on a user's terminal from outside the job runs as that user (who
    // owns the terminal) and on no other terminal (an agent's helper has none): the
    // file descriptors of other processes and of kernel threads are not read, which
    // keeps this look short.
    struct stat tty {};
    const bool owned = ::stat(device.constData(), &tty) == 0;
    for (const ProcStat &p : procs) {
        if (job.contains(p.pid) || p.pid == session.pid || p.pid == 2 || p.ppid == 2
            || (p.ttyNr != 0 && p.ttyNr != session.ttyNr))
            continue;
        char procPath[32];
        std::snprintf(procPath, sizeof procPath, "/proc/%d", int(p.pid));
        struct stat st {};
        if (owned && (::stat(procPath, &st) != 0 || st.st_uid != tty.st_uid))
            continue;
        if (!holdsOpen(p.pid, device))
            continue;
        const QString name = programName(p);
        if (!out.otherHolders.contains(name))
            out.otherHolders.append(name);
    }
    // Read-only, never made our controlling terminal, and an open that cannot
    // wait on a line that is not ready.
    const int fd = ::open(QFile::encodeName(*path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.status = TerminalForeground::Status::unreadable;
        out.error = errno;
        return out;
    }
    termios mode{};
    const int got = ::tcgetattr(fd, &mode);
    const int readError = errno;
    ::close(fd);
    if (got != 0) {
        out.status = TerminalForeground::Status::unreadable;
        out.error = readError;
        return out;
    }
    out.status = TerminalForeground::Status::found;
    out.echo = (mode.c_lflag & ECHO) != 0;
    out.canonical = (mode.c_lflag & ICANON) != 0;
    return out;
}

} // namespace

std::vector<TerminalForeground> TerminalForeground::probeSessions(qint32 terminalPid)
{
    std::vector<TerminalForeground> out;
    if (terminalPid <= 1)
        return out;
    const QHash<qint32, ProcStat> procs = allProcesses();
    const auto emulator = procs.constFind(terminalPid);
    if (emulator == procs.cend())
        return out;

    // The sessions the emulator started: session leaders on a terminal below it
    // (through helpers without one, as a prewarmed launcher), not nested in
    // another such session (a sudo's or script's pty inside the shell).
    QSet<qint64> ttys;
    for (const ProcStat &p : procs) {
        if (!isTerminalSessionLeader(p) || p.ttyNr == emulator->ttyNr || ttys.contains(p.ttyNr))
            continue;
        const QList<qint32> chain = chainBelow(procs, p.pid, terminalPid);
        if (chain.isEmpty())
            continue;
        bool nested = false;
        for (qint32 above : chain) {
            if (above == p.pid)
                break;
            if (isTerminalSessionLeader(procs.value(above)))
                nested = true;
        }
        if (nested)
            continue;
        ttys.insert(p.ttyNr);
        out.push_back(readSession(procs, p));
    }
    return out;
}

TerminalForeground TerminalForeground::probe(qint32 terminalPid)
{
    std::vector<TerminalForeground> sessions = probeSessions(terminalPid);
    if (sessions.empty())
        return {};
    if (sessions.size() > 1) {
        TerminalForeground several;
        several.status = Status::several;
        return several;
    }
    return sessions.front();
}

} // namespace brintovale
