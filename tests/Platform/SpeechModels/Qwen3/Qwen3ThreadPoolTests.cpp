// The decoder's thread pool under the load decoding puts on it: thousands of
// short loops, loops smaller and larger than the pool, loops started from
// inside a loop and from several threads at once.
#include "Platform/SpeechModels/Qwen3/ThreadPool.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

using namespace brintovale::qwen3;

namespace {

TEST(ThreadPool, ManyShortLoopsRunEveryItemOnce)
{
    ThreadPool pool(4);
    std::vector<int> hits(64);
    for (int loop = 0; loop < 5000; ++loop) {
        const int count = 1 + loop % 40; // fewer items than workers, as many, far more
        pool.parallelFor(count, [&](int64_t i) { ++hits[size_t(i)]; });
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(hits[size_t(i)], i < count ? 1 : 0) << "loop " << loop << " item " << i;
        std::fill(hits.begin(), hits.end(), 0);
    }
    // Ranges cover [0, count) exactly, the last one short.
    std::vector<int> covered(1001);
    pool.parallelRanges(1001, 64, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            ++covered[size_t(i)];
    });
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), 1001);
}

TEST(ThreadPool, WorkersWakeAfterSleepingAndLoopsNestAndInterleave)
{
    ThreadPool pool(4);
    std::atomic<int> total{0};
    // Idle long enough for every worker to go to sleep, then loop again.
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pool.parallelFor(16, [&](int64_t) { total.fetch_add(1); });
    }
    EXPECT_EQ(total.load(), 48);

    // A loop from inside an item runs inline instead of deadlocking.
    std::vector<std::atomic<int>> inner(8 * 8);
    pool.parallelFor(8, [&](int64_t i) { pool.parallelFor(8, [&](int64_t j) { inner[size_t(i * 8 + j)]++; }); });
    for (auto &v : inner)
        EXPECT_EQ(v.load(), 1);

    // Two callers share the pool: each loop still sees each of its items once.
    std::atomic<int> a{0}, b{0};
    std::thread other([&] {
        for (int k = 0; k < 2000; ++k)
            pool.parallelFor(7, [&](int64_t) { a.fetch_add(1); });
    });
    for (int k = 0; k < 2000; ++k)
        pool.parallelFor(5, [&](int64_t) { b.fetch_add(1); });
    other.join();
    EXPECT_EQ(a.load(), 14000);
    EXPECT_EQ(b.load(), 10000);
}

} // namespace
