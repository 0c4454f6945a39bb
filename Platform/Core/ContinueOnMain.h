#pragma once
#include "Platform/Core/MainThread.h"

#include <QCoreApplication>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace brintovale {

namespace continuation_detail {

template <typename T, typename F, bool takesFuture = std::is_invocable_v<F &, QFuture<T>>> struct Result;
template <typename T, typename F> struct Result<T, F, true> {
    using type = std::invoke_result_t<F &, QFuture<T>>;
};
template <typename T, typename F> struct Result<T, F, false> {
    using type = std::invoke_result_t<F &, T>;
};

// The promise of a continuation posted to the main thread. A posted call that never ran
// is destroyed with the application's leftover events, under the lock of its event
// list; finishing an unfinished promise there (as its destructor does) posts to its
// watchers and so waits on that lock for ever. Then it is left for the process's end.
template <typename R> struct PendingPromise {
    std::shared_ptr<QPromise<R>> promise;
    ~PendingPromise()
    {
        if (promise && promise.use_count() == 1 && !promise->future().isFinished() && QCoreApplication::closingDown())
            new std::shared_ptr<QPromise<R>>(std::move(promise));
    }
};

template <typename R, typename Call> void settle(QPromise<R> &promise, Call &&call)
{
    try {
        if constexpr (std::is_void_v<R>)
            call();
        else
            promise.addResult(call());
    } catch (...) {
        promise.setException(std::current_exception());
    }
    promise.finish();
}

} // namespace continuation_detail

// Runs f on the main thread once future has finished (at once when it finishes there or
// has finished already), unless context, an object of the main thread, was deleted by
// then. f takes the finished QFuture<T>, or T itself (a failed or cancelled future then
// passes on without calling f). The returned future carries f's value or exception, and
// is cancelled when f never runs.
//
// In place of QFuture::then(context, f) for futures finished on another thread: Qt 6.4
// reads the context on the thread that finishes the future, so a context deleted on the
// main thread at that moment is posted an event after it was freed, and the main thread
// crashes delivering it. Here only the main thread reads the guard.
template <typename T, typename F>
QFuture<typename continuation_detail::Result<T, std::decay_t<F>>::type> continueOnMain(QObject *context,
                                                                                      QFuture<T> future, F &&f)
{
    using Fn = std::decay_t<F>;
    using R = typename continuation_detail::Result<T, Fn>::type;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> result = promise->future();
    promise->start();
    auto fn = std::make_shared<Fn>(std::forward<F>(f));
    QPointer<QObject> guard(context);
    future.then(QtFuture::Launch::Sync, [guard, promise, fn](QFuture<T> done) {
        auto pending = std::make_shared<continuation_detail::PendingPromise<R>>();
        pending->promise = promise;
        auto body = [guard, pending, fn, done]() mutable {
            QPromise<R> &out = *pending->promise;
            if (!guard) {
                out.future().cancel();
                out.finish();
                return;
            }
            if constexpr (std::is_invocable_v<Fn &, QFuture<T>>) {
                continuation_detail::settle(out, [&] { return (*fn)(done); });
            } else {
                try {
                    done.waitForFinished(); // rethrows the work's exception
                } catch (...) {
                    out.setException(std::current_exception());
                    out.finish();
                    return;
                }
                if (done.resultCount() == 0) {
                    out.future().cancel();
                    out.finish();
                    return;
                }
                continuation_detail::settle(out, [&] { return (*fn)(done.result()); });
            }
        };
        // Finished on the main thread (or already when asked): at once, as the toolkit does.
        if (isMainThread())
            body();
        else
            runOnMain(std::move(body));
    });
    return result;
}

} // namespace brintovale
