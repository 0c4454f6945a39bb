#pragma once
// A companion process that loads the machine while a bench runs, as a build or
// a browser beside the recognition would.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brintovale::bench {

// The companion that loads the machine: a child process of `threads` threads,
// each adding to every word of its own 64 MB (far past the caches) over and
// over, stopped until start() and again at stop(). Forked before this
// process starts any thread of its own.
class Companion {
public:
    explicit Companion(int threads)
    {
        if (threads <= 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<std::thread> workers;
            for (int i = 0; i < threads; ++i)
                workers.emplace_back([] {
                    std::vector<uint64_t> words(size_t(8) << 20, 1);
                    for (;;) {
                        for (auto &w : words)
                            w += 1;
                        asm volatile("" : : "r"(words.data()) : "memory");
                    }
                });
            for (auto &w : workers)
                w.join();
            _exit(0);
        }
        if (m_pid > 0)
            kill(m_pid, SIGSTOP);
    }
    ~Companion()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() const { return m_pid > 0; }
    void start()
    {
        kill(m_pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its memory touched, its threads placed
    }
    void stop() { kill(m_pid, SIGSTOP); }

private:
    pid_t m_pid = -1;
};

} // namespace brintovale::bench
