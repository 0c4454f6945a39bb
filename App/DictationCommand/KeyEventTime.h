#pragma once
// When a key binding's command was started for its key, for the line it hands the
// instance ("at"). The C library only: the small dictation command links nothing else.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace brintovale {

// When the key event happened, in microseconds of the boot clock (CLOCK_BOOTTIME): when
// this process was started for it. A command started by a key binding has been seen to
// wait seconds in the run queue before its first instruction, so the clock read now can
// be later than a later key's command; the process's start time, which the kernel keeps
// in clock ticks of the same clock, is not. The earlier of the two.
inline long long keyEventMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    long long micros = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return micros;
    char stat[1024];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0)
        return micros;
    stat[n] = '\0';
    // The start time is the 22nd field; the 2nd (the name, in parentheses) may hold spaces.
    const char *field = std::strrchr(stat, ')');
    for (int i = 2; field && i < 22; ++i)
        field = std::strchr(field + 1, ' ');
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!field || ticks <= 0)
        return micros;
    const long long started = std::strtoll(field + 1, nullptr, 10) * (1000000LL / ticks);
    return started > 0 && started < micros ? started : micros;
}

} // namespace brintovale
