#pragma once
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <type_traits>

namespace brintovale {

// Runs fn on a pool thread; the future carries its value or the very exception it threw
// (QtConcurrent would wrap foreign exceptions).
template <typename Fn>
auto runInBackground(Fn fn, QThreadPool *pool = QThreadPool::globalInstance())
{
    using T = std::invoke_result_t<Fn>;
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    pool->start([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<T>)
                fn();
            else
                promise->addResult(fn());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

} // namespace brintovale
