/*
 * Grants leases by keeping a reader count and a cleaning flag under one mutex. Each lease carries
 * a closure that undoes its own grant and runs it on release or destruction.
 */
#include "Services/History/AudioStorageAccess.h"

namespace brintovale {

AudioStorageAccess &AudioStorageAccess::shared()
{
    static AudioStorageAccess instance;
    return instance;
}

AudioStorageAccess::Lease::~Lease()
{
    release();
}

void AudioStorageAccess::Lease::release()
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The swap empties the stored action under the lock, so a second or racing call finds
        // nothing to run and the count drops only once.
        action.swap(m_releaseAction);
    }
    // Runs after the lease's own lock is released; it takes only the access lock.
    if (action) action();
}

// The caller must already hold m_lock, which is not recursive; the closure takes it later, when
// the lease ends.
AudioStorageAccess::LeasePtr AudioStorageAccess::makeReaderLeaseLocked()
{
    ++m_readers;
    return LeasePtr(new Lease([this] {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_readers;
    }));
}

AudioStorageAccess::LeasePtr AudioStorageAccess::beginWork()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_cleaning) return nullptr;
    return makeReaderLeaseLocked();
}

AudioStorageAccess::LeasePtr AudioStorageAccess::beginCleanup()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_cleaning || m_readers != 0) return nullptr;
    m_cleaning = true;
    return LeasePtr(new Lease([this] {
        std::lock_guard<std::mutex> g(m_lock);
        m_cleaning = false;
    }));
}

bool AudioStorageAccess::isCleaning() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cleaning;
}

bool AudioStorageAccess::isIdle() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_cleaning && m_readers == 0;
}

} // namespace brintovale
