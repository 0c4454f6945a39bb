/*
 * Runs jobs one at a time on a single worker thread fed by a deque. post() appends under the mutex
 * and wakes the worker, which takes the front job and runs it with the mutex released, so a job
 * may post further jobs. The destructor sets stopping, and the worker leaves once the deque is
 * empty.
 */
#include "Platform/Core/SerialExecutor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace brintovale {

struct SerialExecutor::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};

SerialExecutor::SerialExecutor(const char *name) : d(std::make_unique<Impl>())
{
    d->thread = std::thread([this] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(d->mutex);
                d->cv.wait(lock, [this] { return d->stopping || !d->jobs.empty(); });
                // The wait ends only for a job or a stop, so an empty deque here means stopping is
                // set.
                if (d->jobs.empty())
                    return;
                job = std::move(d->jobs.front());
                d->jobs.pop_front();
            }
            // An exception leaving the job would leave the thread function too and call
            // std::terminate; run() catches its function's exceptions before they get here.
            job();
        }
    });
    // Linux allows a thread name 15 bytes plus the terminating null and refuses a longer one.
    pthread_setname_np(d->thread.native_handle(), QByteArray(name).left(15).constData());
}

SerialExecutor::~SerialExecutor()
{
    {
        std::lock_guard lock(d->mutex);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        d->stopping = true;
    }
    d->cv.notify_all();
    if (d->thread.joinable())
        d->thread.join();
}

void SerialExecutor::post(std::function<void()> job)
{
    {
        std::lock_guard lock(d->mutex);
        d->jobs.push_back(std::move(job));
    }
    d->cv.notify_one();
}

bool SerialExecutor::waitForQueued(std::chrono::milliseconds timeout)
{
    // On the worker itself the marker could not run before this call returned, so the wait could
    // only time out.
    if (isCurrentThread())
        return false;
    // The marker is shared: it outlives a wait that gave up before it ran.
    struct Marker {
        std::mutex mutex;
        std::condition_variable cv;
        bool reached = false;
    };
    auto marker = std::make_shared<Marker>();
    // Jobs run in order, so once the marker runs, those queued before it have finished.
    post([marker] {
        std::lock_guard lock(marker->mutex);
        marker->reached = true;
        marker->cv.notify_all();
    });
    std::unique_lock lock(marker->mutex);
    return marker->cv.wait_for(lock, timeout, [&] { return marker->reached; });
}

bool SerialExecutor::isCurrentThread() const
{
    return std::this_thread::get_id() == d->thread.get_id();
}

} // namespace brintovale
