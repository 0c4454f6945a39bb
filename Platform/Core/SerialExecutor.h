#pragma once
#include <QFuture>
#include <QPromise>
#include <chrono>
#include <functional>
#include <memory>

namespace brintovale {

// One worker thread that runs submitted jobs in order: the stand-in for an actor.
// Destruction finishes the jobs already queued, then joins the thread.
class SerialExecutor {
public:
    explicit SerialExecutor(const char *name = "serial");
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor &) = delete;
    SerialExecutor &operator=(const SerialExecutor &) = delete;

    void post(std::function<void()> job);

    // Runs fn on the worker; the future completes there (co_await it with QCoro,
    // which resumes on the awaiting thread). Exceptions travel through the future.
    template<typename T>
    QFuture<T> run(std::function<T()> fn)
    {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> future = promise->future();
        promise->start();
        post([promise, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    fn();
                } else {
                    promise->addResult(fn());
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

    bool isCurrentThread() const;

    // Waits at most `timeout` for the jobs queued so far to finish; whether they
    // did. For exits that cannot wait for a destructor's unbounded join.
    bool waitForQueued(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace brintovale
