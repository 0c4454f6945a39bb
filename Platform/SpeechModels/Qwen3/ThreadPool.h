#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brintovale::qwen3 {

// A fixed set of workers for data-parallel loops. Workers spin briefly between
// loops before sleeping, because decoding issues hundreds of short loops per token
// and a condition-variable wake-up each time would cost more than the work. A
// loop ends when its items are done, not when every worker has checked in, so a
// worker the OS has not scheduled (a busy machine) never holds the caller up.
class ThreadPool {
public:
    explicit ThreadPool(int threads = 0); // 0 = one per hardware thread
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    int size() const { return int(m_workers.size()) + 1; }
    // Runs fn(i) for i in [0, count), spread over the workers and the caller.
    // Not re-entrant: fn must not call parallelFor on the same pool.
    void parallelFor(int64_t count, const std::function<void(int64_t)> &fn);
    // Runs fn(begin, end) over contiguous ranges of about grain items.
    void parallelRanges(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &fn);

    static int defaultThreads();
    // One pool for every model in the process, so two models never oversubscribe the CPU.
    static ThreadPool &shared();

private:
    struct Job {
        const std::function<void(int64_t)> *fn = nullptr;
        int64_t count = 0;
        std::atomic<int64_t> next{0};
        std::atomic<int64_t> done{0};
    };
    void workerLoop();
    static void runJob(Job &job);

    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::mutex m_callMutex;
    std::atomic<uint64_t> m_generation{0};
    std::atomic<Job *> m_job{nullptr};
    std::atomic<int> m_active{0}; // workers that may be looking at m_job
    std::atomic<bool> m_stop{false};
};

} // namespace brintovale::qwen3
