/*
 * Runs an operation on its own thread while the caller waits for its end, the deadline or a
 * cancellation, then turns the outcome into a return or an exception.
 */
#include "Services/FileJobs/WithTimeout.h"
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brintovale {

void withTimeout(double seconds, const CancellationToken &token,
                 const std::function<void(const CancellationToken &)> &operation)
{
    // Owned jointly by the caller, the worker and the cancel callback, so it lives as long as the
    // last of them.
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        bool finished = false;
        bool callerCancelled = false;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    CancellationSource child;
    const int callback = token.onCancel([shared] {
        std::lock_guard guard(shared->lock);
        shared->callerCancelled = true;
        shared->changed.notify_all();
    });
    std::thread worker([shared, operation, childToken = child.token()] {
        std::exception_ptr error;
        try {
            operation(childToken);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard guard(shared->lock);
        shared->error = error;
        shared->finished = true;
        shared->changed.notify_all();
    });
    bool timedOut = false;
    bool cancelled = false;
    {
        std::unique_lock guard(shared->lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const bool ended = shared->changed.wait_until(guard, deadline,
                                                      [&] { return shared->finished || shared->callerCancelled; });
        timedOut = !ended;
        // A finished operation wins over a cancellation that came at the same moment, so its own
        // result is passed on.
        cancelled = !shared->finished && shared->callerCancelled;
    }
    if (timedOut || cancelled)
        child.cancel();
    // The verdict is already fixed: an operation that ends normally during this join still yields
    // TimeoutError. After the join, the error can be read without the lock.
    worker.join();
    token.removeCallback(callback);
    if (timedOut)
        throw TimeoutError();
    if (cancelled)
        throw CancellationError();
    if (shared->error)
        std::rethrow_exception(shared->error);
}

} // namespace brintovale
