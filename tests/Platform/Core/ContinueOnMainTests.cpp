#include "Platform/Core/ContinueOnMain.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace brintovale;
using brintovale::test::waitUntil;

namespace {

// A future finished by a thread of its own, the way file and engine work finishes.
template <typename T> struct Work {
    QPromise<T> promise;
    QFuture<T> future;
    Work()
    {
        promise.start();
        future = promise.future();
    }
    void finishOnAThread(std::function<void(QPromise<T> &)> how)
    {
        std::thread([this, how] {
            how(promise);
            promise.finish();
        }).join();
    }
};

} // namespace

TEST(ContinueOnMain, RunsOnTheMainThreadAndCarriesValuesErrorsAndCancellation)
{
    QObject context;
    {
        Work<int> work;
        std::thread::id ranOn;
        QFuture<int> doubled = continueOnMain(&context, work.future, [&](int v) {
            ranOn = std::this_thread::get_id();
            return v * 2;
        });
        work.finishOnAThread([](QPromise<int> &p) { p.addResult(21); });
        ASSERT_TRUE(waitUntil([&] { return doubled.isFinished(); }));
        EXPECT_EQ(doubled.result(), 42);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
    {
        // A failed future passes its error on without calling a continuation that takes the value…
        Work<int> work;
        bool called = false;
        QFuture<int> next = continueOnMain(&context, work.future, [&](int v) {
            called = true;
            return v;
        });
        work.finishOnAThread([](QPromise<int> &p) { p.setException(std::make_exception_ptr(std::runtime_error("disk"))); });
        ASSERT_TRUE(waitUntil([&] { return next.isFinished(); }));
        EXPECT_FALSE(called);
        EXPECT_THROW(next.waitForFinished(), std::runtime_error);
    }
    {
        // …while one that takes the future sees it, and what it throws is the result's error.
        Work<int> work;
        QFuture<void> next = continueOnMain(&context, work.future, [](QFuture<int> f) {
            if (f.resultCount() == 0)
                throw std::logic_error("no value");
        });
        work.finishOnAThread([](QPromise<int> &) {});
        ASSERT_TRUE(waitUntil([&] { return next.isFinished(); }));
        EXPECT_THROW(next.waitForFinished(), std::logic_error);
    }
    {
        // Already finished: at once, on this thread.
        Work<int> work;
        work.finishOnAThread([](QPromise<int> &p) { p.addResult(1); });
        bool called = false;
        QFuture<void> next = continueOnMain(&context, work.future, [&](int) { called = true; });
        EXPECT_TRUE(called);
        EXPECT_TRUE(next.isFinished());
    }
}

// Nothing is ever posted to the context from the thread that finishes the work (the
// toolkit's own context continuation does that, and a context deleted meanwhile makes
// the main thread deliver an event to freed memory); a context gone by then is left
// alone and the result is cancelled.
TEST(ContinueOnMain, TheContextIsOnlyReadOnTheMainThread)
{
    struct CountsPostedCalls : QObject {
        int posted = 0;
        bool event(QEvent *e) override
        {
            if (e->type() == QEvent::MetaCall)
                ++posted;
            return QObject::event(e);
        }
    };
    CountsPostedCalls context;
    Work<int> work;
    int seen = 0;
    QFuture<void> next = continueOnMain(&context, work.future, [&](int v) { seen = v; });
    work.finishOnAThread([](QPromise<int> &p) { p.addResult(7); });
    ASSERT_TRUE(waitUntil([&] { return next.isFinished(); }));
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(context.posted, 0);

    auto *gone = new QObject;
    Work<int> late;
    bool called = false;
    QFuture<void> never = continueOnMain(gone, late.future, [&](int) { called = true; });
    delete gone;
    late.finishOnAThread([](QPromise<int> &p) { p.addResult(1); });
    ASSERT_TRUE(waitUntil([&] { return never.isFinished(); }));
    EXPECT_FALSE(called);
    EXPECT_TRUE(never.isCanceled());
}

// Run only by the next test, in a child: work finished on a thread whose continuation is
// still queued, with a watcher on its result, when the application object goes.
TEST(ContinueOnMainAtExit, DISABLED_aContinuationStillQueuedWhenTheApplicationEnds)
{
    auto *context = new QObject; // left to the end of the process, as the watcher is
    Work<int> work;
    auto *watcher = new QFutureWatcher<void>;
    watcher->setFuture(continueOnMain(context, work.future, [](int) {}));
    work.finishOnAThread([](QPromise<int> &p) { p.addResult(1); });
    // No event is processed: the posted continuation is among the application's leftovers.
}

// Those leftovers are destroyed under the lock of the event list: the continuation's
// promise must not be finished there (it would post to its watcher and wait for ever).
TEST(ContinueOnMain, AContinuationStillQueuedAtTheEndDoesNotHoldUpTheExit)
{
    const test::ProgramRun child = test::runForOutput(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=ContinueOnMainAtExit.*")},
        20000);
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << child.output.toStdString();
}
