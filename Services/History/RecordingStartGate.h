#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/History/AudioStorageAccess.h"
#include <QUuid>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace brintovale {

// Tracks the one pending recording-start request and lets it wait, polling every
// 40 ms up to a time-out, while a clean-up holds the storage.
class RecordingStartGate {
public:
    using Nanoseconds = std::chrono::nanoseconds;
    // A monotonic clock that keeps counting while the computer sleeps.
    using Now = std::function<Nanoseconds()>;
    // Waits for the duration; answers false when the wait failed or was cancelled.
    using Sleep = std::function<QCoro::Task<bool>(QUuid requestID, Nanoseconds duration)>;

    struct Admission {
        enum class Kind { admitted, cancelled, timedOut };
        Kind kind = Kind::cancelled;
        AudioStorageAccess::LeasePtr lease; // admitted only; the caller releases it
    };

    static constexpr std::chrono::milliseconds pollInterval{40};

    explicit RecordingStartGate(AudioStorageAccess &access = AudioStorageAccess::shared(), Now now = {},
                                Sleep sleep = {});

    static Nanoseconds bootTimeNow();      // CLOCK_BOOTTIME
    static QCoro::Task<bool> timerSleep(QUuid, Nanoseconds duration); // QTimer, precise

    std::optional<QUuid> begin();
    bool isPending() const;
    bool isCurrent(const QUuid &id) const;
    bool complete(const QUuid &id);
    void cancel();

    // Main thread. `cancellation` stands in for the waiting task's cancellation.
    QCoro::Task<Admission> acquire(QUuid id, Nanoseconds timeout, std::function<void()> onWaiting,
                                   CancellationToken cancellation = {});

private:
    AudioStorageAccess &m_access;
    Now m_now;
    Sleep m_sleep;
    mutable std::mutex m_lock;
    std::optional<QUuid> m_requestID;
};

} // namespace brintovale
