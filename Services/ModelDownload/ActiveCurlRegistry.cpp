#include "Services/ModelDownload/ActiveCurlRegistry.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include <csignal>
#include <sys/wait.h>
#include <vector>

namespace brintovale {

bool ActiveCurlRegistry::Process::isRunning()
{
    if (reaped || pid <= 0)
        return false;
    siginfo_t info{};
    // WNOWAIT: look without reaping; the owner reaps.
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

ActiveCurlRegistry &ActiveCurlRegistry::shared()
{
    static auto *registry = new ActiveCurlRegistry;
    return *registry;
}

void ActiveCurlRegistry::add(const std::shared_ptr<Process> &process)
{
    std::lock_guard lock(m_lock);
    if (m_closed) {
        std::lock_guard child(process->mutex);
        if (process->isRunning())
            ::kill(process->pid, SIGKILL);
        return;
    }
    m_processes[process.get()] = process;
}

bool ActiveCurlRegistry::closed() const
{
    std::lock_guard lock(m_lock);
    return m_closed;
}

void ActiveCurlRegistry::reopen()
{
    std::lock_guard lock(m_lock);
    m_closed = false;
}

void ActiveCurlRegistry::remove(const Process *process)
{
    std::lock_guard lock(m_lock);
    m_processes.erase(process);
}

std::size_t ActiveCurlRegistry::count() const
{
    std::lock_guard lock(m_lock);
    return m_processes.size();
}

void ActiveCurlRegistry::terminateAll()
{
    std::vector<std::shared_ptr<Process>> processes;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        for (auto &[key, process] : m_processes)
            processes.push_back(process);
        m_processes.clear();
    }
    for (const auto &process : processes) {
        std::lock_guard lock(process->mutex);
        if (process->isRunning())
            ::kill(process->pid, SIGKILL);
    }
}

void HuggingFaceDownloader::terminateActiveDownloads()
{
    ActiveCurlRegistry::shared().terminateAll();
}

} // namespace brintovale
