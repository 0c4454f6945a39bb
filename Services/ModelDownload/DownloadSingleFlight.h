#pragma once
#include "Platform/Core/CancellationToken.h"

#include <QString>
#include <QUuid>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace brintovale {

// One download per (model id, target folder): a later caller joins the running
// download and receives its outcome. A cancelled caller leaves; the download is
// cancelled only when its last caller has left. A new run for a folder whose
// cancelled run is still rolling back starts only after that run has ended.
class DownloadSingleFlight {
public:
    using Operation = std::function<void(const CancellationToken &)>;

    DownloadSingleFlight() = default;
    ~DownloadSingleFlight();
    DownloadSingleFlight(const DownloadSingleFlight &) = delete;
    DownloadSingleFlight &operator=(const DownloadSingleFlight &) = delete;

    // Blocks until the download this call waits for has ended; rethrows its error,
    // or throws CancellationError when `cancel` fired (after the download ended).
    void run(const QString &key, const Operation &operation, const CancellationToken &cancel = {});

    // Downloads registered (running, or ended with callers still to leave).
    std::size_t entryCount() const;
    // Callers waiting on the download registered for `key` (0 when none is).
    std::size_t callerCount(const QString &key) const;

private:
    struct Run {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::exception_ptr error;
        CancellationSource cancel;
        void waitUntilDone();
    };
    struct Entry {
        QUuid id;
        std::shared_ptr<Run> run;
        std::set<QUuid> waiters;
    };
    void release(const QString &key, const QUuid &id, const QUuid &waiter);

    mutable std::mutex m_mutex;
    std::map<QString, Entry> m_tasks;
    // Runs that lost their last caller and may still be rolling back.
    std::map<QString, std::shared_ptr<Run>> m_draining;
    std::condition_variable m_allEnded;
    int m_liveThreads = 0;
};

} // namespace brintovale
