#pragma once
#include "Services/DictationState/DictationRecovery.h"

#include <QSet>
#include <QString>
#include <optional>

namespace brintovale {

struct ArchivedAudio;
struct DictationRequest;
struct DictationSessionDependencies;

// Chooses the audio a run's recovery points to (archived copy, then a copy in
// the recovery folder, then the source itself) and guards whole-recording
// retries of two-stage recordings.
class DictationRecoveryPlanner {
public:
    explicit DictationRecoveryPlanner(const DictationSessionDependencies &dependencies) : m_deps(dependencies) {}

    std::optional<DictationRecovery> makeRecovery(const ArchivedAudio *archived, std::optional<QUuid> recordID,
                                                  const DictationRequest &request,
                                                  std::optional<RecoveryDisposition> disposition) const;

    // Both throw StageError(skill) when a sidecar forbids reprocessing the whole recording.
    static void validateWholeRecordingRetry(const DictationRequest &request, const ArchivedAudio &archived);
    static void validateWholeRecordingRetry(const DictationRequest &request, const QSet<QString> &audioURLs);

    static QString unverifiableMessage();
    static QString processorMessage();

private:
    const DictationSessionDependencies &m_deps;
};

} // namespace brintovale
