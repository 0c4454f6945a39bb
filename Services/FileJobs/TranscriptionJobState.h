#pragma once
#include "Services/FileJobs/ImportedTranscriptionEvent.h"
#include "Services/FileJobs/JobSnapshot.h"
#include <exception>

namespace brintovale {

// The pure lifecycle rules of a job record: the event reducer, the two terminal
// transitions, error codes and the status word agents see.
class TranscriptionJobState {
public:
    static inline const QString kStillWorking =
        QStringLiteral("Brintovale is still working. Keep polling this job until status is completed, failed, or cancelled.");
    static inline const QString kStillWorkingSpeakers =
        QStringLiteral("Brintovale is still working. Speaker identification is enabled; keep polling this job.");

    static void apply(const ImportedTranscriptionEvent &event, JobSnapshot &job, const QDateTime &now);
    static void cancel(JobSnapshot &job, const QDateTime &now);
    // The error is the one in flight (std::current_exception form).
    static void fail(JobSnapshot &job, const std::exception_ptr &error, const QDateTime &now);
    static QString errorCode(const std::exception_ptr &error);
    static QString errorDescription(const std::exception_ptr &error);
    static QString externalStatus(const JobSnapshot &job);
    static QString stillWorkingMessage(const JobSnapshot &job);
    static double clamp(double fraction);
};

class JobQueuePolicy {
public:
    static bool shouldAdmit(const JobMap &jobs, int reserved, int capacity);
};

} // namespace brintovale
