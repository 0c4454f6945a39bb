/*
 * Tracks when the next retention pass may run with one due time, which a change of period resets
 * and a recorded pass moves forward.
 */
#include "Services/History/AudioRetentionSchedule.h"
#include <QTimeZone>

namespace brintovale {

QDateTime AudioRetentionSchedule::distantPast()
{
    static const QDateTime past(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc());
    return past;
}

bool AudioRetentionSchedule::isDue(AudioRetentionPeriod p, const QDateTime &now)
{
    if (!period || *period != p) {
        period = p;
        nextAttempt = distantPast();
    }
    if (p == AudioRetentionPeriod::forever) return false;
    // Equality counts as due: a failed pass finished at 12:00:00 is due again from 12:01:00.
    return !(now < nextAttempt);
}

void AudioRetentionSchedule::recordPass(bool ranWithoutFailures, const QDateTime &finishedAt)
{
    nextAttempt = finishedAt.addSecs(ranWithoutFailures ? cleanPassIntervalSeconds : retryIntervalSeconds);
}

} // namespace brintovale
