#include "Platform/SpeechModels/Compute/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define COMPUTE_PAUSE() _mm_pause()
#else
#define COMPUTE_PAUSE() std::this_thread::yield()
#endif

namespace brintovale::compute {

namespace {
// Set while a thread runs items of some loop: a loop started from there runs inline.
thread_local bool t_inLoop = false;

struct InLoop {
    InLoop() { t_inLoop = true; }
    ~InLoop() { t_inLoop = false; }
};

// How long an idle worker spins before it sleeps: longer than the gaps between
// the loops of one decoding step, far shorter than a pause between recordings.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// How long it looks with CPU pauses alone before it starts yielding: longer
// than the caller's work between two loops of a step (norms, input rounding,
// merges), since a yield is a system call that can keep the worker away for
// microseconds just as the next loop is posted.
constexpr auto kPureSpinTime = std::chrono::microseconds(30);
// A wait's looks: CPU pauses first (waits inside a step are microseconds),
// then yields, then, where the caller allows it, short sleeps. A wait inside a
// decoding step that long means the thread it waits for is off its CPU (a busy
// machine): a sleeper gives its CPU up for real, where a yield hands it back at
// once, so that thread gets to run sooner (8 threads on a machine loaded about
// 19: steps of about 370 ms -> 210 ms). The yields come first, several hundred
// microseconds of them on a quiet machine, longer than any item of a step.
constexpr int kPauseLooks = 4096;
constexpr int kYieldLooks = 256;
} // namespace

struct ThreadPool::Job {
    const std::function<void(int64_t)> *fn = nullptr;
    int64_t count = 0;
    // A loop on fewer threads than the pool's: the workers that may still join.
    bool limited = false;
    std::atomic<int> seats{0};
    alignas(64) std::atomic<int64_t> next{0};
    alignas(64) std::atomic<int64_t> done{0};
};

int ThreadPool::defaultThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        n = CPU_COUNT(&set);
    if (n <= 0)
        n = int(std::thread::hardware_concurrency());
    return std::max(1, n);
}

ThreadPool &ThreadPool::shared()
{
    static ThreadPool pool;
    return pool;
}

ThreadPool::ThreadPool(int threads)
{
    if (threads <= 0)
        threads = defaultThreads();
    for (int i = 1; i < threads; ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_generation.fetch_add(1);
    }
    m_wake.notify_all();
    for (auto &t : m_workers)
        t.join();
}

void ThreadPool::runJob(Job &job)
{
    const InLoop inLoop;
    // Items done are counted once per thread, not once per item: on many
    // threads a shared counter written after every item is a cache line
    // passed round the cores as often as the items are handed out.
    int64_t done = 0;
    for (;;) {
        const int64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count)
            break;
        (*job.fn)(i);
        ++done;
    }
    if (done > 0)
        job.done.fetch_add(done, std::memory_order_release);
}

void ThreadPool::workerLoop()
{
    uint64_t seen = 0;
    for (;;) {
        // Spin for the next loop, then sleep until one is posted. After a short
        // pure spin the waiting worker yields between looks: on a busy machine
        // that hands its core to a thread of ours holding an item (or to anyone
        // else) instead of burning it, and on a quiet one the call returns at once.
        const auto spinStart = std::chrono::steady_clock::now();
        const auto spinUntil = spinStart + kSpinTime;
        bool yielding = false;
        for (int spins = 1; m_generation.load() == seen && !m_stop.load(std::memory_order_relaxed); ++spins) {
            if (yielding)
                sched_yield();
            else
                COMPUTE_PAUSE();
            if (spins % 64 != 0)
                continue;
            const auto now = std::chrono::steady_clock::now();
            yielding = now > spinStart + kPureSpinTime;
            if (now > spinUntil && m_awake.load(std::memory_order_relaxed) == 0) {
                std::unique_lock lock(m_mutex);
                // Counted before the generation is read again: a caller that posts
                // after that read sees the sleeper and takes the mutex to wake it.
                m_sleepers.fetch_add(1);
                m_wake.wait(lock, [&] { return m_generation.load() != seen || m_stop.load(); });
                m_sleepers.fetch_sub(1);
                break;
            }
        }
        if (m_stop.load())
            return;
        seen = m_generation.load();
        // Announce first, then look: the caller clears m_job before it waits for
        // m_active to drain, so a job is never touched after its caller returns.
        m_active.fetch_add(1);
        if (Job *job = m_job.load(); job && (!job->limited || job->seats.fetch_sub(1, std::memory_order_relaxed) > 0))
            runJob(*job);
        m_active.fetch_sub(1);
    }
}

void ThreadPool::parallelFor(int64_t count, const std::function<void(int64_t)> &fn)
{
    parallelFor(count, fn, seats());
}

void ThreadPool::parallelFor(int64_t count, const std::function<void(int64_t)> &fn, int threads)
{
    if (count <= 0)
        return;
    if (m_workers.empty() || count == 1 || t_inLoop || threads <= 1) {
        for (int64_t i = 0; i < count; ++i)
            fn(i);
        return;
    }
    std::lock_guard call(m_callMutex);
    Job job;
    job.fn = &fn;
    job.count = count;
    job.limited = threads < size();
    job.seats.store(threads - 1, std::memory_order_relaxed);
    m_job.store(&job);
    m_generation.fetch_add(1);
    if (m_sleepers.load() > 0) {
        { std::lock_guard lock(m_mutex); }
        m_wake.notify_all();
    }
    LoopObserver *const observer = m_observer.load(std::memory_order_relaxed);
    const auto start = observer ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    runJob(job);
    const auto ownDone = observer ? std::chrono::steady_clock::now() : start;
    for (int spins = 0; job.done.load(std::memory_order_acquire) < count; ++spins)
        relax(spins);
    m_job.store(nullptr);
    while (m_active.load() != 0)
        COMPUTE_PAUSE();
    if (observer) {
        const auto end = std::chrono::steady_clock::now();
        observer->loop(fn.target_type(), count, std::chrono::duration<double>(end - start).count(),
                       std::chrono::duration<double>(end - ownDone).count());
    }
}

void ThreadPool::relax(int spins, bool maySleep)
{
    if (spins < kPauseLooks)
        COMPUTE_PAUSE();
    else if (!maySleep || spins < kPauseLooks + kYieldLooks)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void ThreadPool::parallelRanges(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &fn)
{
    if (count <= 0)
        return;
    grain = std::max<int64_t>(1, grain);
    const int64_t chunks = (count + grain - 1) / grain;
    parallelFor(chunks, [&](int64_t c) { fn(c * grain, std::min(count, (c + 1) * grain)); });
}

int64_t LoadFollowingThreads::busyJiffies(const char *procStat, const std::vector<int> &cpus)
{
    int64_t busy = 0;
    bool any = false;
    for (const char *line = procStat; line && *line;) {
        const char *end = std::strchr(line, '\n');
        int cpu = -1;
        long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        if (std::strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9'
            && std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system, &idle,
                           &iowait, &irq, &softirq, &steal)
                >= 9
            && std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
            busy += user + nice + system + irq + softirq + steal;
            any = true;
        }
        line = end ? end + 1 : nullptr;
    }
    return any ? busy : -1;
}

int LoadFollowingThreads::next()
{
    timespec now{}, cpu{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double at = double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    if (m_threads > 0 && at - m_at < 0.1)
        return m_threads;
    if (m_cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set))
                    m_cpus.push_back(c);
    }
    // The CPUs' lines open /proc/stat: its first 64 KB hold them on any machine.
    m_text.resize(size_t(1) << 16);
    ssize_t n = -1;
    if (const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC); fd >= 0) {
        n = ::read(fd, m_text.data(), m_text.size() - 1);
        ::close(fd);
    }
    m_text[size_t(std::max<ssize_t>(0, n))] = 0;
    const int64_t busy = busyJiffies(m_text.data(), m_cpus);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    const double own = double(cpu.tv_sec) + double(cpu.tv_nsec) / 1e9;
    if (busy < 0 || m_cpus.empty()) {
        m_threads = m_most; // nothing to go by
        m_at = at;
        return m_threads;
    }
    if (m_at >= 0 && at > m_at) {
        const double ticks = double(sysconf(_SC_CLK_TCK));
        const double others = (double(busy - m_busy) / ticks - (own - m_cpu)) / (at - m_at);
        const int cpus = int(m_cpus.size());
        const int taken = std::clamp(int(std::lround(others)), 0, cpus);
        m_threads = std::clamp(cpus - taken, std::min(2, m_most), m_most);
    } else if (m_threads == 0) {
        m_threads = m_most;
    }
    m_at = at;
    m_busy = busy;
    m_cpu = own;
    return m_threads;
}

} // namespace brintovale::compute
