/*
 * Bridges a committed round to the dictation session: it copies the round into a request, starts
 * it and returns the session's result together with a flag telling whether a terminal event was
 * seen. The session pointer is fetched through the provider at each call, and the round's
 * operationID is what links a later cancel to the run that execute started.
 */
#include "Services/DictationState/DictationSessionRoundExecutor.h"

#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationRound.h"
#include "Services/DictationState/DictationSessionRunning.h"

namespace brintovale {

DictationSessionRoundExecutor::DictationSessionRoundExecutor(SessionProvider sessionProvider)
    : m_sessionProvider(std::move(sessionProvider))
{
}

DictationRequest DictationSessionRoundExecutor::request(const DictationRound &round)
{
    DictationRequest r;
    r.artifact = round.artifact;
    r.mode = round.mode;
    r.targetLanguageOverride = round.targetLanguageOverride;
    r.origin = round.origin;
    r.execution = round.origin.kind == DictationRequest::Origin::Kind::headless ? DictationRequest::Execution::headless
                                                                               : DictationRequest::Execution::interactive;
    r.settingsSnapshot = round.settings;
    r.postProcessingCapture = round.postProcessingCapture;
    r.askContext = round.askContext;
    r.pendingStartRead = round.pendingStartRead;
    r.deliveryTarget = round.target;
    r.deliveryAdmission = round.deliveryAdmission;
    r.deliveryPolicy = DictationRequest::DeliveryPolicy::continuousSafe;
    return r;
}

QCoro::Task<DictationRoundExecution> DictationSessionRoundExecutor::execute(DictationRound round, EventCallback onEvent)
{
    DictationSessionRunning *session = m_sessionProvider ? m_sessionProvider() : nullptr;
    // Without a session the answer is an ordinary failed result, and its recovery carries the
    // artifact's url, mode and source event so the recording can still be found.
    if (!session) {
        DictationRecovery recovery;
        recovery.url = round.artifact.url;
        recovery.mode = round.mode;
        recovery.sourceEventID = round.artifact.sourceEventID;
        if (round.artifact.directArchive)
            recovery.recordID = round.artifact.directArchive->id;
        // onEvent is not called on this path, hence the false for a seen terminal.
        co_return DictationRoundExecution{
            DictationResult::failed(DictationStage::asr, QStringLiteral("dictation session unavailable"), true, recovery),
            false};
    }
    // Shared ownership, because the lambda is copied into a std::function: each copy must set the
    // same flag that is read after the co_await.
    auto sawTerminal = std::make_shared<bool>(false);
    auto wrapper = [sawTerminal, onEvent = std::move(onEvent)](const DictationEvent &e) {
        if (e.isTerminal())
            *sawTerminal = true;
        if (onEvent)
            onEvent(e);
    };
    auto run = session->start(request(round), round.operationID, wrapper);
    DictationResult result = co_await std::move(run);
    co_return DictationRoundExecution{std::move(result), *sawTerminal};
}

void DictationSessionRoundExecutor::cancel(const DictationRound &round)
{
    if (DictationSessionRunning *session = m_sessionProvider ? m_sessionProvider() : nullptr)
        session->cancel(round.operationID);
}

} // namespace brintovale
