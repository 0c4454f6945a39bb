#include "App/SupervisedPipelineRun.h"
#include "Errors/PipelineError.h"
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/AudioStorageBusyError.h"
#include "tests/Support/TestSupport.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

struct SupervisedRun : ::testing::Test {
    AudioStorageAccess access;
    int unloads = 0;
    int watchdogStops = 0;
    QStringList presented;
    SupervisedPipelineRun pipeline{{[this] { return std::static_pointer_cast<void>(access.beginWork()); },
                                    [this](const SupervisedPipelineRun::Output &) { ++watchdogStops; },
                                    [this] { ++unloads; }}};

    SupervisedPipelineRun::Output output(bool stalled = false)
    {
        return {[stalled] { return stalled; },
                [this](bool s) { presented << (s ? QStringLiteral("cancelled(stalled)") : QStringLiteral("cancelled")); },
                [this](const QString &m) { presented << QStringLiteral("failed: ") + m; }};
    }
    // An operation that ends when told to (or when cancelled), answering `location`.
    static SupervisedPipelineRun::Operation until(bool &finish, QString location)
    {
        return [&finish, location](CancellationToken token) -> QCoro::Task<QString> {
            while (!finish) {
                QTimer t;
                t.start(5);
                co_await t;
                token.throwIfCancelled();
            }
            co_return location;
        };
    }
    // Starts a run and keeps its outcome.
    struct Started {
        bool done = false;
        QString location;
        std::exception_ptr error;
    };
    std::shared_ptr<Started> start(SupervisedPipelineRun::Operation op, bool stalled = false)
    {
        auto s = std::make_shared<Started>();
        [](SupervisedPipelineRun &p, SupervisedPipelineRun::Output out, SupervisedPipelineRun::Operation op,
           std::shared_ptr<Started> s) -> QCoro::Task<void> {
            try {
                s->location = co_await p.run(true, out, op);
            } catch (...) {
                s->error = std::current_exception();
            }
            s->done = true;
        }(pipeline, output(stalled), std::move(op), s);
        return s;
    }
};

} // namespace

TEST_F(SupervisedRun, RefusedWhileCleaningAndWhileAnotherRunGoesOn)
{
    {
        auto cleaning = access.beginCleanup();
        bool finish = true;
        auto refused = start(until(finish, QStringLiteral("/out.md")));
        ASSERT_TRUE(test::waitUntil([&] { return refused->done; }, 2000));
        try {
            std::rethrow_exception(refused->error);
        } catch (const AudioStorageBusyError &e) {
            EXPECT_EQ(e.localizedDescription(), QStringLiteral("正在清理音频存储，请稍后重试。"));
        } catch (...) {
            ADD_FAILURE() << "not the busy error";
        }
        EXPECT_FALSE(pipeline.hasRunningTask());
    }
    bool finish = false;
    auto first = start(until(finish, QStringLiteral("/first.md")));
    auto second = start(until(finish, QStringLiteral("/second.md")));
    ASSERT_TRUE(test::waitUntil([&] { return second->done; }, 2000));
    EXPECT_THROW(std::rethrow_exception(second->error), PipelineError);
    finish = true;
    ASSERT_TRUE(test::waitUntil([&] { return first->done; }, 2000));
    EXPECT_EQ(first->location, QStringLiteral("/first.md"));
    EXPECT_EQ(unloads, 1);
    EXPECT_TRUE(access.isIdle()); // every lease given back
    EXPECT_TRUE(access.beginCleanup());
}

TEST_F(SupervisedRun, ACancelledRunEndingLateLeavesItsReplacementAlone)
{
    bool oldFinish = false, newFinish = false;
    // The old run ignores its cancellation for a while (it is in a step without a cancellation point).
    auto old = start([&](CancellationToken) -> QCoro::Task<QString> {
        while (!oldFinish) {
            QTimer t;
            t.start(5);
            co_await t;
        }
        throw CancellationError();
    }, /*stalled*/ true);
    pipeline.cancel();
    EXPECT_FALSE(pipeline.hasRunningTask());
    auto replacement = start(until(newFinish, QStringLiteral("/new.md")));
    ASSERT_TRUE(pipeline.hasRunningTask());

    oldFinish = true;
    ASSERT_TRUE(test::waitUntil([&] { return old->done; }, 2000));
    EXPECT_EQ(presented, QStringList{QStringLiteral("cancelled(stalled)")});
    // The replacement is still cancellable, its watchdog runs and the engine is still loaded.
    EXPECT_TRUE(pipeline.hasRunningTask());
    EXPECT_EQ(watchdogStops, 0);
    EXPECT_EQ(unloads, 0);

    pipeline.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return replacement->done; }, 2000));
    EXPECT_THROW(std::rethrow_exception(replacement->error), CancellationError);
    EXPECT_EQ(watchdogStops, 1);
    EXPECT_EQ(unloads, 1);
    EXPECT_TRUE(access.isIdle());
}

TEST_F(SupervisedRun, AFailureIsPresentedAndRethrown)
{
    auto failed = start([](CancellationToken) -> QCoro::Task<QString> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        throw PipelineError::invalidState();
    });
    ASSERT_TRUE(test::waitUntil([&] { return failed->done; }, 2000));
    EXPECT_THROW(std::rethrow_exception(failed->error), PipelineError);
    ASSERT_EQ(presented.size(), 1);
    EXPECT_TRUE(presented.first().startsWith(QStringLiteral("failed: ")));
    EXPECT_EQ(unloads, 1);
    EXPECT_EQ(watchdogStops, 1);
}
