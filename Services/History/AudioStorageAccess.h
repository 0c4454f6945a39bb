#pragma once
#include <QtGlobal>
#include <functional>
#include <memory>
#include <mutex>

namespace brintovale {

// The process-wide lease between readers of recorded audio and the storage
// cleaner. Reader leases overlap each other; the cleaning lease overlaps nothing.
// It never waits: a lease that cannot be granted is answered with none at once.
// Leases refer to their access object, which must outlive them (the shared one lives
// for the whole process).
class AudioStorageAccess {
public:
    class Lease {
    public:
        ~Lease(); // an unreleased lease is given back when destroyed
        // Only the first call has an effect, also under races.
        void release();

    private:
        friend class AudioStorageAccess;
        explicit Lease(std::function<void()> action) : m_releaseAction(std::move(action)) {}
        std::mutex m_lock;
        std::function<void()> m_releaseAction;
    };
    using LeasePtr = std::shared_ptr<Lease>;

    AudioStorageAccess() = default;
    static AudioStorageAccess &shared();

    LeasePtr beginWork();
    LeasePtr beginCleanup();
    bool isCleaning() const;
    bool isIdle() const;

private:
    LeasePtr makeReaderLeaseLocked();

    mutable std::mutex m_lock;
    qint64 m_readers = 0;
    bool m_cleaning = false;
};

} // namespace brintovale
