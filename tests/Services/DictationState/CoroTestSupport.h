#pragma once
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

namespace brintovale::test {

// Runs a task detached and stores its value when it finishes.
template <typename T> QCoro::Task<> storeResult(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out)
{
    T value = co_await std::move(task);
    *out = std::move(value);
}

template <typename T> std::shared_ptr<std::optional<T>> start(QCoro::Task<T> &&task)
{
    auto out = std::make_shared<std::optional<T>>();
    storeResult(std::move(task), out);
    return out;
}

// Suspends until *flag turns false.
inline QCoro::Task<> whileHeld(std::shared_ptr<bool> flag)
{
    const std::chrono::milliseconds step(1);
    while (*flag) {
        auto pause = QCoro::sleepFor(step);
        co_await std::move(pause);
    }
}

} // namespace brintovale::test
