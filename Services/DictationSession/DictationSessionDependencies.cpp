#include "Services/DictationSession/DictationSessionDependencies.h"

#include "Services/LanguageModels/AskAnythingRequest.h"

namespace brintovale {

void DictationSessionDependencies::updateRecordIfPresent(const std::optional<QUuid> &recordID,
                                                         const DictationCheckpoint &checkpoint) const
{
    if (recordID && updateRecord)
        updateRecord(*recordID, checkpoint);
}

QCoro::Task<DictationAgentDispatch>
DictationSessionDependencies::dispatchAgent(const AskAnythingRequest &request, OutputHandler onTerminalOutput) const
{
    if (usesDefaultAgent && defaultAgentDispatch)
        co_return co_await defaultAgentDispatch(request, std::move(onTerminalOutput));
    co_return co_await dispatchAgentPort(request);
}

} // namespace brintovale
