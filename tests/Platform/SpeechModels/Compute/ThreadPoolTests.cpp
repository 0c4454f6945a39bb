// The speech networks' thread pool under the load decoding puts on it: thousands of
// short loops, loops smaller and larger than the pool, loops started from
// inside a loop and from several threads at once.
#include "Platform/SpeechModels/Compute/ThreadPool.h"

#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace brintovale::compute;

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

// A loop on fewer threads than the pool's: every item once, on no more threads
// than asked for, however many items; one thread runs them in order.
TEST(ThreadPool, LoopsOnFewerThreadsStayOnThem)
{
    ThreadPool pool(6);
    for (int threads : {1, 2, 3, 6, 9}) {
        for (int round = 0; round < 200; ++round) {
            std::mutex m;
            std::set<std::thread::id> ran;
            std::vector<int> hits(300), order;
            pool.parallelFor(
                300,
                [&](int64_t i) {
                    ++hits[size_t(i)];
                    std::lock_guard lock(m);
                    ran.insert(std::this_thread::get_id());
                    order.push_back(int(i));
                    // Long enough that idle workers would join if let.
                    for (int spin = 0; spin < 200; ++spin)
                        asm volatile("");
                },
                threads);
            ASSERT_EQ(std::count(hits.begin(), hits.end(), 1), 300) << threads << " threads";
            ASSERT_LE(int(ran.size()), std::min(threads, pool.size())) << threads << " threads";
            if (threads == 1) {
                ASSERT_TRUE(std::is_sorted(order.begin(), order.end()));
            }
        }
    }
}

// A loop observer hears of each loop shared out while it is set, with the
// loop's body, items and times; not of a loop nested in one (run inline), nor
// of any once it is taken off.
TEST(ThreadPool, ObserverHearsOfSharedLoopsOnly)
{
    struct Heard : ThreadPool::LoopObserver {
        std::vector<int64_t> items;
        std::vector<const std::type_info *> bodies;
        bool timesHold = true;
        void loop(const std::type_info &body, int64_t n, double seconds, double waited) override
        {
            items.push_back(n);
            bodies.push_back(&body);
            timesHold = timesHold && waited >= 0 && waited <= seconds;
        }
    } heard;
    ThreadPool pool(3);
    std::atomic<int> ran{0};
    auto outer = [&](int64_t) {
        pool.parallelFor(4, [&](int64_t) { ran.fetch_add(1); });
    };
    pool.setLoopObserver(&heard);
    pool.parallelFor(64, outer);
    pool.parallelFor(1, [&](int64_t) { ran.fetch_add(1); }); // one item: run inline
    pool.setLoopObserver(nullptr);
    pool.parallelFor(64, outer);
    EXPECT_EQ(ran.load(), 2 * 64 * 4 + 1);
    ASSERT_EQ(heard.items, std::vector<int64_t>{64});
    EXPECT_EQ(*heard.bodies[0], typeid(outer));
    EXPECT_TRUE(heard.timesHold);
}

// The busy time of the CPUs the process may use, from /proc/stat's lines:
// only the CPUs asked for, idle and iowait left out, steal counted.
TEST(LoadFollowingThreads, CountsTheBusyTimeOfItsCpus)
{
    const char *stat = "cpu  900 10 300 5000 40 5 6 70 0 0\n"
                       "cpu0 100 1 30 800 4 1 1 10 0 0\n"
                       "cpu1 200 2 60 700 5 1 2 20 0 0\n"
                       "cpu12 300 3 90 600 6 2 2 30 0 0\n"
                       "intr 12345 0 0\n"
                       "ctxt 999\n";
    EXPECT_EQ(LoadFollowingThreads::busyJiffies(stat, {1, 12}), (200 + 2 + 60 + 1 + 2 + 20) + (300 + 3 + 90 + 2 + 2 + 30));
    EXPECT_EQ(LoadFollowingThreads::busyJiffies(stat, {0}), 100 + 1 + 30 + 1 + 1 + 10);
    EXPECT_EQ(LoadFollowingThreads::busyJiffies(stat, {2}), -1);
    EXPECT_EQ(LoadFollowingThreads::busyJiffies("", {0}), -1);
    // On this machine: some threads, never more than the pool's.
    ThreadPool pool(3);
    LoadFollowingThreads follow(pool);
    for (int i = 0; i < 3; ++i) {
        const int n = follow.next();
        EXPECT_GE(n, 1);
        EXPECT_LE(n, pool.size());
    }
}

} // namespace
