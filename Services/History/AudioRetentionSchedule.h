#pragma once
#include "Models/AudioRetentionPeriod.h"
#include <QDateTime>
#include <optional>

namespace brintovale {

// When the automatic retention pass is due again. A plain value owned by the
// retention service on the main thread; it holds no timer of its own.
struct AudioRetentionSchedule {
    // How often the maintenance loop asks, and how far a pass pushes the next one.
    static constexpr qint64 checkIntervalSeconds = 60;
    static constexpr qint64 cleanPassIntervalSeconds = 21600;
    static constexpr qint64 retryIntervalSeconds = 60;

    static QDateTime distantPast();

    QDateTime nextAttempt = distantPast();
    std::optional<AudioRetentionPeriod> period;

    // Records `p` and answers whether a pass is due at `now`. A period other than the
    // one last asked about is due at once; `forever` is never due.
    bool isDue(AudioRetentionPeriod p, const QDateTime &now);

    // After a due pass: six hours on when it ran and nothing failed, a minute on when it
    // could not run (no cleaning lease, storage in use, cancelled) or left failures.
    void recordPass(bool ranWithoutFailures, const QDateTime &finishedAt);
};

} // namespace brintovale
