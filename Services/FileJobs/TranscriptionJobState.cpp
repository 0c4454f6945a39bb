/*
 * Turns runner events, cancellation and errors into changes of a job record; it keeps no state,
 * and the caller passes in the time. While a job runs, apply folds one event after another into
 * the record. cancel and fail then overwrite status, phase, messages and recovery path in one
 * step, and fail gets its code and text by rethrowing the stored exception. externalStatus reduces
 * status and phase to a single word, and the queue check weighs active jobs and reservations
 * against a capacity.
 */
#include "Services/FileJobs/TranscriptionJobState.h"
#include "Models/L10n.h"
#include "Platform/Core/CancellationToken.h"
#include "Platform/Core/ExceptionText.h"
#include "Services/FileJobs/TranscriptionJobError.h"
#include "Services/FileJobs/WithTimeout.h"
#include "Services/History/AudioStorageBusyError.h"
#include <cmath>
#include <new>

namespace brintovale {

using P = ImportedTranscriptionPhase;
using S = ImportedTranscriptionJobStatus;

// The negated comparison also holds for NaN, so NaN becomes 0 just as negatives do; 1.7 becomes 1
// and 0.4 stays.
double TranscriptionJobState::clamp(double f)
{
    if (!(f >= 0))
        return 0;
    return f > 1 ? 1 : f;
}

QString TranscriptionJobState::stillWorkingMessage(const JobSnapshot &job)
{
    return job.options.identifySpeakers ? kStillWorkingSpeakers : kStillWorking;
}

// Progress restarts when the phase changes and otherwise only rises, so a late, smaller fraction
// cannot pull it back: at 0.6, an event with 0.4 leaves 0.6.
void TranscriptionJobState::apply(const ImportedTranscriptionEvent &e, JobSnapshot &job, const QDateTime &now)
{
    using K = ImportedTranscriptionEvent::Kind;
    switch (e.kind) {
    case K::phase: {
        const P old = job.phase;
        job.phase = e.phase;
        // The queued phase leaves the status alone. Even the completed phase sets running here,
        // because this reducer does not make the terminal transitions.
        if (e.phase != P::queued)
            job.status = S::running;
        if (e.phase != old)
            job.progress = e.phase == P::completed ? 1 : 0;
        job.lastHeartbeatAt = now;
        break;
    }
    case K::progress:
        // A missing or NaN fraction leaves progress as it was, but the event still counts as a
        // heartbeat.
        if (e.fraction && !std::isnan(*e.fraction))
            job.progress = std::max(job.progress, clamp(*e.fraction));
        job.lastHeartbeatAt = now;
        break;
    case K::heartbeat:
        if (e.progressDescription)
            job.progressDescription = e.progressDescription;
        job.lastHeartbeatAt = now;
        break;
    case K::update: {
        const P old = job.phase;
        job.phase = e.phase;
        if (e.phase != P::queued)
            job.status = S::running;
        // A new phase takes the event's fraction even when it is lower: 0.9 followed by 0.1 in the
        // next phase gives 0.1.
        if (e.phase != old)
            job.progress = e.fraction ? clamp(*e.fraction) : (e.phase == P::completed ? 1 : 0);
        else if (e.fraction)
            job.progress = std::max(job.progress, clamp(*e.fraction));
        if (e.progressDescription)
            job.progressDescription = e.progressDescription;
        if (e.totalSlices)
            job.totalSlices = e.totalSlices;
        if (e.completedSlices)
            job.completedSlices = std::max(job.completedSlices.value_or(0), *e.completedSlices);
        // The event's own time is taken only when it is not older than the stored one, so events
        // arriving out of order cannot move the heartbeat back.
        if (!e.heartbeatAt)
            job.lastHeartbeatAt = now;
        else if (!job.lastHeartbeatAt || *e.heartbeatAt >= *job.lastHeartbeatAt)
            job.lastHeartbeatAt = e.heartbeatAt;
        break;
    }
    case K::scoped:
        job.lastHeartbeatAt = now;
        break;
    }
    job.agentMessage = stillWorkingMessage(job);
}

void TranscriptionJobState::cancel(JobSnapshot &job, const QDateTime &now)
{
    job.status = S::cancelled;
    job.phase = P::cancelled;
    job.errorCode = QStringLiteral("cancelled");
    job.error = QStringLiteral("Cancelled");
    job.recoverySuggestion = QStringLiteral("The preserved audio path is available. Retry this job when you are ready.");
    job.recoveryFilePath = job.preservedAudioPath;
    job.completedAt = now;
    job.agentMessage = QStringLiteral("Brintovale cancelled this job. The preserved audio remains available for retry.");
    job.lastHeartbeatAt = now;
}

QString TranscriptionJobState::errorCode(const std::exception_ptr &error)
{
    // Rethrowing is how a stored exception is matched by type. A null pointer, like an unlisted
    // type, ends at pipeline_failed.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const TranscriptionJobError &e) {
        return e.code();
    } catch (const CancellationError &) {
        return QStringLiteral("cancelled");
    } catch (...) {
    }
    return QStringLiteral("pipeline_failed");
}

QString TranscriptionJobState::errorDescription(const std::exception_ptr &error)
{
    // The listed types must come before the catch-all, which falls back to the exception's own
    // text. A null pointer gives an empty string, although errorCode still names a code for it.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const TranscriptionJobError &e) {
        return e.errorDescription();
    } catch (const CancellationError &) {
        return L10n::translated(QStringLiteral("处理已取消"));
    } catch (const AudioStorageBusyError &e) {
        return e.localizedDescription();
    } catch (const TimeoutError &e) {
        return e.localizedDescription();
    } catch (const std::bad_alloc &) {
        return L10n::translated(QStringLiteral("内存不足，无法加载或运行模型。请关闭其他程序后重试。"));
    } catch (...) {
        return exceptionText(std::current_exception());
    }
    return QString();
}

void TranscriptionJobState::fail(JobSnapshot &job, const std::exception_ptr &error, const QDateTime &now)
{
    job.status = S::failed;
    job.phase = P::failed;
    job.errorCode = errorCode(error);
    job.error = errorDescription(error);
    job.recoverySuggestion =
        QStringLiteral("The preserved audio path is available. Fix the model or audio issue, then retry this job.");
    job.recoveryFilePath = job.preservedAudioPath;
    // Must follow the general assignments above, since it replaces the retry advice and clears the
    // path they have just set.
    if (job.errorCode == QLatin1String("unsupported_media")) {
        // The same bytes fail the same way: nothing to retry from.
        job.recoverySuggestion = QStringLiteral("Retrying will not help. Submit an audio file, or a video/container "
                                                "file with an audio track.");
        job.recoveryFilePath.reset();
    }
    job.completedAt = now;
    job.agentMessage =
        QStringLiteral("Brintovale failed this job. Use recoverySuggestion and recoveryFilePath before asking the user.");
    job.lastHeartbeatAt = now;
}

QString TranscriptionJobState::externalStatus(const JobSnapshot &job)
{
    // Four statuses are answered without looking at the phase; only a running job goes on to the
    // second switch.
    switch (job.status) {
    case S::queued: return QStringLiteral("queued");
    case S::completed: return QStringLiteral("completed");
    case S::failed: return QStringLiteral("failed");
    case S::cancelled: return QStringLiteral("cancelled");
    case S::running: break;
    }
    switch (job.phase) {
    case P::admission:
    case P::queued:
    case P::initializing:
    case P::copying: return QStringLiteral("initializing");
    case P::slicing: return QStringLiteral("slicing");
    case P::transcribing:
    case P::saving: return QStringLiteral("transcribing");
    case P::completed: return QStringLiteral("completed");
    case P::failed:
    case P::cancelled:
    case P::interrupted: return QStringLiteral("failed");
    }
    return QStringLiteral("failed");
}

// Reservations count like active jobs, so admissions still under way cannot overfill the queue: 17
// active and 3 reserved with a capacity of 20 is refused, as 20 is not below 20.
bool JobQueuePolicy::shouldAdmit(const JobMap &jobs, int reserved, int capacity)
{
    int active = 0;
    for (const JobSnapshot &j : jobs)
        if (isActive(j.status))
            ++active;
    return active + reserved < capacity;
}

} // namespace brintovale
