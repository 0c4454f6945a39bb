/*
 * Runs index loops on a fixed set of threads, with the calling thread doing its share. parallelFor
 * publishes the function and count, then bumps m_generation; workers in workerLoop notice the new
 * number, pull indices from the shared m_next in runTasks and count themselves out of m_busy. The
 * caller returns once m_busy is zero, because a worker still inside the loop would otherwise read
 * fields that the next loop overwrites.
 */
#include "Platform/SpeechModels/Qwen3/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QWEN3_PAUSE() _mm_pause()
#else
#define QWEN3_PAUSE() std::this_thread::yield()
#endif

namespace brintovale::qwen3 {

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
    // Starts at 1 because the caller works on the loop too: 8 threads means 7 workers.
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

void ThreadPool::runTasks()
{
    const auto *fn = m_fn;
    const int64_t count = m_count;
    for (;;) {
        // Each fetch_add hands out a distinct index, so relaxed order is enough to run no item
        // twice.
        const int64_t i = m_next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count)
            break;
        (*fn)(i);
    }
}

void ThreadPool::workerLoop()
{
    uint64_t seen = 0;
    for (;;) {
        // Spin a little for the next loop, then sleep.
        auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        int spins = 0;
        while (m_generation.load(std::memory_order_acquire) == seen && !m_stop.load(std::memory_order_relaxed)) {
            QWEN3_PAUSE();
            if (++spins % 64 == 0 && std::chrono::steady_clock::now() > spinUntil) {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_generation.load() != seen || m_stop.load(); });
                break;
            }
        }
        if (m_stop.load())
            return;
        seen = m_generation.load(std::memory_order_acquire);
        runTasks();
        m_busy.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::parallelFor(int64_t count, const std::function<void(int64_t)> &fn)
{
    if (count <= 0)
        return;
    if (m_workers.empty() || count == 1) {
        for (int64_t i = 0; i < count; ++i)
            fn(i);
        return;
    }
    std::lock_guard call(m_callMutex);
    m_fn = &fn;
    m_count = count;
    m_next.store(0, std::memory_order_relaxed);
    m_busy.store(int(m_workers.size()), std::memory_order_relaxed);
    {
        std::lock_guard lock(m_mutex);
        // Bumped under m_mutex so that a worker cannot test the wait condition, miss the change
        // and then sleep through the notify. The release order also makes the fields set above
        // visible to a worker that reads the new number.
        m_generation.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    runTasks();
    while (m_busy.load(std::memory_order_acquire) != 0)
        QWEN3_PAUSE();
}

void ThreadPool::parallelRanges(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &fn)
{
    if (count <= 0)
        return;
    grain = std::max<int64_t>(1, grain);
    // Rounds up: 10 items with grain 4 give 3 chunks, [0, 4), [4, 8) and [8, 10).
    const int64_t chunks = (count + grain - 1) / grain;
    parallelFor(chunks, [&](int64_t c) { fn(c * grain, std::min(count, (c + 1) * grain)); });
}

} // namespace brintovale::qwen3
