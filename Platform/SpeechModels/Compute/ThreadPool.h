#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

namespace brintovale::compute {

// A fixed set of workers for data-parallel loops. Decoding issues well over a
// hundred short loops per token, so starting a loop is an atomic store the
// spinning workers see at once; the mutex and the wake-up are only touched when
// a worker has gone to sleep after a longer idle spell. A loop ends when its
// items are done, not when every worker has checked in, so a worker the OS has
// not scheduled (a busy machine) never holds the caller up unless it holds an
// item.
class ThreadPool {
public:
    explicit ThreadPool(int threads = 0); // 0 = one per hardware thread
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    int size() const { return int(m_workers.size()) + 1; }
    // Runs fn(i) for i in [0, count), spread over the workers and the caller.
    // Items are handed out in increasing order (an item may wait for an earlier
    // one that has no waits of its own). Called from inside a loop of this pool
    // (or of any pool), it runs inline on the calling thread, in order. Loops
    // from different threads take turns.
    void parallelFor(int64_t count, const std::function<void(int64_t)> &fn);
    // The same on at most `threads` threads, the caller's included (all when
    // not below size()): the workers past that sit the loop out.
    void parallelFor(int64_t count, const std::function<void(int64_t)> &fn, int threads);
    // The threads the loops without a count of their own run on (0: all). The
    // pool's size, not this, is what work is split by.
    void setSeats(int threads) { m_seats.store(threads, std::memory_order_relaxed); }
    int seats() const
    {
        const int n = m_seats.load(std::memory_order_relaxed);
        return n > 0 && n < size() ? n : size();
    }
    // Runs fn(begin, end) over contiguous ranges of about grain items.
    void parallelRanges(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &fn);

    // While one is held, idle workers look for the next loop (pausing, then
    // yielding) instead of going to sleep: for a run of loops whose items end
    // unevenly, a worker done early otherwise sleeps and the next loop waits
    // for its wake-up.
    class StayAwake {
    public:
        explicit StayAwake(ThreadPool &pool) : m_pool(pool) { m_pool.m_awake.fetch_add(1, std::memory_order_relaxed); }
        ~StayAwake() { m_pool.m_awake.fetch_sub(1, std::memory_order_relaxed); }
        StayAwake(const StayAwake &) = delete;
        StayAwake &operator=(const StayAwake &) = delete;

    private:
        ThreadPool &m_pool;
    };

    // Told of every loop the pool shares out among its threads while it is set:
    // the body's type (a lambda's names its call site), its items, its time
    // and the caller's wait after its own last item (for a benchmark's
    // breakdown of a pass; nothing else is timed while none is set).
    class LoopObserver {
    public:
        virtual ~LoopObserver() = default;
        virtual void loop(const std::type_info &body, int64_t items, double seconds, double waitedSeconds) = 0;
    };
    void setLoopObserver(LoopObserver *observer) { m_observer.store(observer, std::memory_order_relaxed); }

    static int defaultThreads();
    // One look of a wait for other workers: a CPU pause for the first few
    // thousand looks (the wait is usually microseconds), then yield the CPU;
    // maySleep: after a few hundred yields, sleep a few microseconds a look
    // (for waits on short items, where so long a wait means a thread is
    // off its CPU; not at a loop's end, where the last item may just be long).
    static void relax(int spins, bool maySleep = false);
    // One pool for every model in the process, so two models never oversubscribe the CPU.
    static ThreadPool &shared();

private:
    struct Job;
    void workerLoop();
    static void runJob(Job &job);

    std::vector<std::thread> m_workers;
    std::mutex m_callMutex;
    // What the spinning workers read sits on its own cache line, away from the
    // counters the running items write.
    alignas(64) std::atomic<uint64_t> m_generation{0};
    std::atomic<Job *> m_job{nullptr};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_seats{0};
    std::atomic<int> m_awake{0}; // StayAwake scopes held
    std::atomic<LoopObserver *> m_observer{nullptr};
    alignas(64) std::atomic<int> m_active{0}; // workers that may be looking at m_job
    std::atomic<int> m_sleepers{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

// How many of a pool's threads a decoding step takes where other work shares
// the CPUs: a step's stages meet many times, so a thread without a core of its
// own holds every other one up; fewer threads than the pool's, one per core
// left free, keep the step on the cores that are running. Free cores are the
// CPUs this process may run on less what other work kept busy on them lately
// (their busy time, the host's steal included, less this process's own CPU
// time), looked at again every tenth of a second.
class LoadFollowingThreads {
public:
    explicit LoadFollowingThreads(const ThreadPool &pool) : m_most(pool.size()) {}
    // The threads for the next step.
    int next();

    // Busy time (jiffies) of the CPUs in `cpus` from the text of /proc/stat:
    // user, nice, system, irq, softirq and steal. Negative when none is listed.
    static int64_t busyJiffies(const char *procStat, const std::vector<int> &cpus);

private:
    int m_most;
    int m_threads = 0;
    double m_at = -1, m_cpu = 0;
    int64_t m_busy = 0;
    std::vector<int> m_cpus;
    std::vector<char> m_text;
};

} // namespace brintovale::compute
