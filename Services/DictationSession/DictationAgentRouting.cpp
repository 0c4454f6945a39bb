#include "Services/DictationSession/DictationAgentRouting.h"

#include "Services/LanguageModels/AskAnythingRequest.h"
#include "Services/LanguageModels/PromptInputComposer.h"

#include <stdexcept>

namespace brintovale {

QString DictationAgentRouting::noAgentMessage()
{
    return QStringLiteral("未找到可用的编程 Agent");
}

DictationAgentDispatch DictationAgentRouting::map(const Outcome &outcome)
{
    switch (outcome.kind) {
    case Outcome::Kind::sentWithOutput: return {true, outcome.output};
    case Outcome::Kind::partialOutput: return {false, outcome.output};
    case Outcome::Kind::sent: return {true, std::nullopt};
    case Outcome::Kind::fellBackToClipboard:
    case Outcome::Kind::failed: break;
    }
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    throw std::runtime_error(noAgentMessage().toStdString());
}

QCoro::Task<DictationAgentDispatch> DictationAgentRouting::dispatch(Router router, AskAnythingRequest request,
                                                                     OutputHandler onTerminalOutput)
{
    if (!router)
        throw std::runtime_error(noAgentMessage().toStdString());
    const QString message = PromptInputComposer::userMessage(request);
    auto routing = router(message, std::move(onTerminalOutput));
    const Outcome outcome = co_await std::move(routing);
    co_return map(outcome);
}

} // namespace brintovale
