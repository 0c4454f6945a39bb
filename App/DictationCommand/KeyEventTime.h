#pragma once
// When a key binding's command was started for its key, for the line it hands the
// instance ("at"). The C library only: the small dictation command links nothing else.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace brintovale {

// A process's start time from /proc/<pid>/stat, in microseconds of the boot clock (the
// kernel keeps it in clock ticks of that clock); 0 when it cannot be read.
inline long long processStartMicros(const char *statPath)
{
    const int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char stat[1024];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    stat[n] = '\0';
    // The start time is the 22nd field; the 2nd (the name, in parentheses) may hold spaces.
    const char *field = std::strrchr(stat, ')');
    for (int i = 2; field && i < 22; ++i)
        field = std::strchr(field + 1, ' ');
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!field || ticks <= 0)
        return 0;
    return std::strtoll(field + 1, nullptr, 10) * (1000000LL / ticks);
}

// When the key event happened, in microseconds of the boot clock (CLOCK_BOOTTIME): when
// this process was started for it. A command started by a key binding has been seen to
// wait in the run queue before its first instruction, so the clock read now can be later
// than a later key's command; the start time, which the kernel kept, is not. Where the
// binding's shell started us in a session whose leader has already gone (the compositor
// forked twice, and the first child, which made the session, ended), that shell was
// started for this key too, and earlier: its start counts. Otherwise (a terminal's shell,
// a desktop's long-running daemon) the parent may be hours old, and only our own does.
inline long long keyEventMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    long long at = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
    const long long own = processStartMicros("/proc/self/stat");
    if (own > 0 && own < at)
        at = own;
    const pid_t session = ::getsid(0);
    const pid_t parent = ::getppid();
    const pid_t leaderSession = ::getsid(session);
    if (session > 0 && parent > 1 && parent != session && ::getsid(parent) == session && leaderSession != session) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%d/stat", int(parent));
        const long long started = processStartMicros(path);
        if (started > 0 && started < at)
            at = started;
    }
    return at;
}

} // namespace brintovale
