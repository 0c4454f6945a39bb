#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/DictationSession/DictationSessionDependencies.h"
#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationResult.h"

#include <QUuid>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

struct ArchivedAudio;
struct DictationRequest;
class TwoStageDictationHandoff;
struct TwoStagePreparedResult;

// Finishes a dictation whose text a two-stage run prepared: proves the result,
// its sidecar and the archived recording belong to the request, reports the
// texts, delivers once through the hand-off, and returns the run's result.
class PreparedDictationFinish {
public:
    explicit PreparedDictationFinish(const DictationSessionDependencies &dependencies) : m_deps(dependencies) {}

    QCoro::Task<DictationResult> finish(const DictationRequest &request,
                                        std::shared_ptr<TwoStageDictationHandoff> handoff,
                                        const ArchivedAudio &archived, std::optional<QUuid> recordID,
                                        std::function<void(const DictationEvent &)> emit,
                                        CancellationToken cancellation = {});

    // True only when the ranges verified to hold no speech cover the whole audio.
    static bool coversOnlyVerifiedZero(const TwoStagePreparedResult &prepared);
    static bool hasConfiguredTextRecovery(const TwoStageDictationHandoff &handoff, const ArchivedAudio &archived);

private:
    const DictationSessionDependencies &m_deps;
};

} // namespace brintovale
