#include "Services/FileJobs/FileWorkers.h"
#include "tests/Support/TestSupport.h"
#include <QElapsedTimer>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Work that blocks until the test opens the gate, as a read of a dead mount does.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait()
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release()
    {
        const std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

std::optional<FileNotAnswering::Why> refusal(QFuture<int> future)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }, 5000));
    try {
        future.result();
    } catch (const FileNotAnswering &e) {
        return e.why();
    }
    return std::nullopt;
}

} // namespace

// A dead mount holds at most its own share of threads: once that many of its reads are
// stuck, more work there is refused at once; work on other mounts, and slow work that
// still answers, never waits behind it; the stuck threads are let go when reads return.
TEST(FileWorkers, aDeadMountCostsOnlyItsOwnWork)
{
    FileWorkers &workers = FileWorkers::shared();
    ASSERT_TRUE(waitUntil([&] { return workers.stuckCount() == 0; }, 30000)); // earlier tests' work
    const QString deadMount = FileWorkers::mountOf(QStringLiteral("/proc/self"));
    ASSERT_EQ(deadMount, QStringLiteral("/proc")) << "the test needs /proc as a mount of its own";
    ASSERT_NE(FileWorkers::mountOf(freshTestRoot()), deadMount);

    Gate dead;
    // Long enough for all of them to get a thread: running work turns slow and makes room.
    const FileWorkers::Limits shortDeadline{std::chrono::milliseconds(2000)};
    std::vector<QFuture<int>> stuck;
    for (int i = 0; i < FileWorkers::kMostPerMount; ++i)
        stuck.push_back(workers.run<int>(QStringLiteral("/proc/dead-%1").arg(i), shortDeadline, [&dead](FileWorkers::Context &) {
            dead.wait();
            return 1;
        }));
    for (auto &future : stuck)
        EXPECT_EQ(refusal(future), FileNotAnswering::Why::deadline);
    EXPECT_EQ(workers.stuckCount(), FileWorkers::kMostPerMount);

    QElapsedTimer clock;
    clock.start();
    bool ran = false;
    const auto more = workers.run<int>(QStringLiteral("/proc/dead-more"), {std::chrono::seconds(5)}, [&ran](FileWorkers::Context &) {
        ran = true;
        return 1;
    });
    EXPECT_EQ(refusal(more), FileNotAnswering::Why::mountStuck);
    EXPECT_EQ(refusal(workers.run<int>(QStringLiteral("/proc/dead-0"), {std::chrono::seconds(5)},
                                       [](FileWorkers::Context &) { return 1; })),
              FileNotAnswering::Why::fileStuck);
    EXPECT_FALSE(ran);
    EXPECT_LT(clock.elapsed(), 1000) << "refused at once";

    // Slow work elsewhere (more than there are running threads) and then normal work.
    const QString local = freshTestRoot();
    std::vector<QFuture<int>> slow;
    for (int i = 0; i < 2 * FileWorkers::kRunning; ++i)
        slow.push_back(workers.run<int>(local + QStringLiteral("/slow-%1").arg(i), {std::chrono::seconds(10)},
                                        [](FileWorkers::Context &) {
                                            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                            return 2;
                                        }));
    clock.restart();
    const auto normal = workers.run<int>(local + QStringLiteral("/normal"), {std::chrono::seconds(5)},
                                         [](FileWorkers::Context &) { return 3; });
    ASSERT_TRUE(waitUntil([&] { return normal.isFinished(); }, 5000));
    EXPECT_EQ(normal.result(), 3);
    EXPECT_LT(clock.elapsed(), 1000) << "normal work waited behind slow work";
    for (auto &future : slow) {
        ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }, 10000));
        EXPECT_EQ(future.result(), 2);
    }

    // The caller giving up answers at once and tells the work to stop.
    CancellationSource caller;
    std::atomic<bool> stopped = false;
    const auto cancelled = workers.run<int>(local + QStringLiteral("/cancelled"), {std::chrono::seconds(5), {}, caller.token()},
                                            [&stopped](FileWorkers::Context &context) {
                                                while (!context.token().isCancelled())
                                                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                                stopped = true;
                                                return 4;
                                            });
    caller.cancel();
    ASSERT_TRUE(waitUntil([&] { return cancelled.isFinished(); }, 1000));
    EXPECT_THROW(cancelled.result(), CancellationError);
    EXPECT_TRUE(waitUntil([&] { return stopped.load(); }, 1000));

    dead.release();
    EXPECT_TRUE(waitUntil([&] { return workers.stuckCount() == 0; }, 5000));
    const auto again = workers.run<int>(QStringLiteral("/proc/dead-0"), {std::chrono::seconds(5)},
                                        [](FileWorkers::Context &) { return 5; });
    ASSERT_TRUE(waitUntil([&] { return again.isFinished(); }, 5000));
    EXPECT_EQ(again.result(), 5);
}
