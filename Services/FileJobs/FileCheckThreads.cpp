#include "Services/FileJobs/FileCheckThreads.h"
#include "Platform/Logging/AppLog.h"
#include <condition_variable>
#include <mutex>

namespace brintovale {

namespace {

const AppLog &fileCheckLog()
{
    static const AppLog instance(QStringLiteral("FileCheckThreads"));
    return instance;
}

} // namespace

FileCheckThreads &FileCheckThreads::shared()
{
    static auto *instance = new FileCheckThreads;
    return *instance;
}

FileCheckThreads::FileCheckThreads() { m_pool.setMaxThreadCount(kRunning); }

bool FileCheckThreads::admits(const QString &path)
{
    const QMutexLocker lock(&m_mutex);
    return m_stuck.size() < kMostStuck && !m_stuck.contains(path);
}

void FileCheckThreads::deadlinePassed(const std::shared_ptr<Ticket> &ticket)
{
    const QMutexLocker lock(&m_mutex);
    if (ticket->finished || ticket->stuck)
        return;
    ticket->stuck = true;
    m_stuck.insert(ticket->path);
    m_pool.setMaxThreadCount(kRunning + int(m_stuck.size()));
    fileCheckLog().warning(QStringLiteral("a file check is stuck past its deadline (%1 stuck)").arg(m_stuck.size()));
}

void FileCheckThreads::finished(const std::shared_ptr<Ticket> &ticket)
{
    const QMutexLocker lock(&m_mutex);
    ticket->finished = true;
    if (!ticket->stuck)
        return;
    m_stuck.remove(ticket->path);
    m_pool.setMaxThreadCount(kRunning + int(m_stuck.size()));
}

int FileCheckThreads::stuckCount()
{
    const QMutexLocker lock(&m_mutex);
    return int(m_stuck.size());
}

std::optional<bool> FileCheckThreads::check(const QString &path, std::chrono::milliseconds deadline,
                                            std::function<bool()> check)
{
    if (!admits(path))
        return std::nullopt;
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<bool> verdict;
    };
    auto answer = std::make_shared<Answer>();
    auto ticket = std::make_shared<Ticket>();
    ticket->path = path;
    m_pool.start([this, answer, ticket, check = std::move(check)] {
        bool verdict = false;
        try {
            verdict = check();
        } catch (...) {
        }
        finished(ticket);
        const std::lock_guard lock(answer->mutex);
        answer->verdict = verdict;
        answer->ready.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    if (answer->ready.wait_for(lock, deadline, [&] { return answer->verdict.has_value(); }))
        return answer->verdict;
    lock.unlock();
    deadlinePassed(ticket);
    return std::nullopt;
}

} // namespace brintovale
