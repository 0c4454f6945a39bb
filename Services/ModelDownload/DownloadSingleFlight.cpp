/*
 * Runs one operation at a time per key on a detached thread and lets concurrent callers share its
 * outcome. run joins or creates the entry in m_tasks, waits for the Run to be done and signs off
 * through release; the last caller to leave an unfinished run moves it to m_draining and cancels
 * it. m_mutex guards the maps and the thread count, each Run's mutex its done flag and error.
 * Where both are held, m_mutex is taken first.
 */
#include "Services/ModelDownload/DownloadSingleFlight.h"

#include <thread>

namespace brintovale {

void DownloadSingleFlight::Run::waitUntilDone()
{
    std::unique_lock lock(mutex);
    ended.wait(lock, [this] { return done; });
}

DownloadSingleFlight::~DownloadSingleFlight()
{
    std::unique_lock lock(m_mutex);
    // Runs in m_draining were cancelled when they got there. The wait below is needed because the
    // detached threads still use this object's members.
    for (auto &[key, entry] : m_tasks)
        entry.run->cancel.cancel();
    m_allEnded.wait(lock, [this] { return m_liveThreads == 0; });
}

std::size_t DownloadSingleFlight::entryCount() const
{
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

std::size_t DownloadSingleFlight::callerCount(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_tasks.find(key);
    return it == m_tasks.end() ? 0 : it->second.waiters.size();
}

void DownloadSingleFlight::run(const QString &key, const Operation &operation, const CancellationToken &cancel)
{
    const QUuid waiter = QUuid::createUuid();
    std::shared_ptr<Run> run;
    QUuid id;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_tasks.find(key);
        if (it != m_tasks.end()) {
            it->second.waiters.insert(waiter);
            run = it->second.run;
            id = it->second.id;
        } else {
            run = std::make_shared<Run>();
            id = QUuid::createUuid();
            std::shared_ptr<Run> predecessor;
            // The new run takes over the wait for the drained one. If it is cancelled too, it
            // drains in turn, and a third run waits for it, so the chain stays in order.
            if (auto d = m_draining.find(key); d != m_draining.end()) {
                predecessor = d->second;
                m_draining.erase(d);
            }
            m_tasks[key] = Entry{id, run, {waiter}};
            ++m_liveThreads;
            std::thread([this, run, predecessor, operation] {
                // Two runs never share one folder: wait for the cancelled one to finish its rollback.
                if (predecessor)
                    predecessor->waitUntilDone();
                std::exception_ptr error;
                try {
                    operation(run->cancel.token());
                } catch (...) {
                    error = std::current_exception();
                }
                {
                    std::lock_guard lock(run->mutex);
                    run->error = error;
                    run->done = true;
                }
                run->ended.notify_all();
                std::lock_guard lock(m_mutex);
                // Searched by pointer, because the key may belong to a newer run by now.
                for (auto d = m_draining.begin(); d != m_draining.end();) {
                    if (d->second == run)
                        d = m_draining.erase(d);
                    else
                        ++d;
                }
                // Counted down and notified under m_mutex, so the destructor cannot finish while
                // this thread still touches the condition variable.
                --m_liveThreads;
                m_allEnded.notify_all();
            }).detach();
        }
    }

    // A cancelled caller leaves at once (the download may run on for others), but
    // this call still returns only once the download has ended.
    const int callback = cancel.onCancel([this, key, id, waiter] { release(key, id, waiter); });
    run->waitUntilDone();
    cancel.removeCallback(callback);
    // Does nothing if the cancel callback has already released this waiter.
    release(key, id, waiter);
    if (cancel.isCancelled())
        throw CancellationError();
    std::exception_ptr error;
    {
        std::lock_guard lock(run->mutex);
        error = run->error;
    }
    if (error)
        std::rethrow_exception(error);
}

void DownloadSingleFlight::release(const QString &key, const QUuid &id, const QUuid &waiter)
{
    std::lock_guard lock(m_mutex);
    auto it = m_tasks.find(key);
    // After a cancelled run the same key can hold a new entry; the id keeps a late release from
    // touching it.
    if (it == m_tasks.end() || it->second.id != id)
        return;
    if (!it->second.waiters.erase(waiter))
        return;
    if (!it->second.waiters.empty())
        return;
    std::shared_ptr<Run> run = it->second.run;
    m_tasks.erase(it);
    bool done;
    {
        std::lock_guard runLock(run->mutex);
        done = run->done;
    }
    // If done is not set yet, the thread still has to take m_mutex and will clear this draining
    // entry. A finished run may be past that step, so it is not added.
    if (!done) {
        m_draining[key] = run;
        run->cancel.cancel();
    }
}

} // namespace brintovale
