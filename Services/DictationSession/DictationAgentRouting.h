#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/DictationSession/DictationSessionModels.h"

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

struct AskAnythingRequest;
class AgentRouter;
struct AgentDispatchOutcome;

// The coding-agent router as the session reaches it: it runs the preferred or
// first detected agent on a message (feeding its terminal output to the
// handler, from any thread), or leaves the message on the clipboard. The run's
// cancellation stops the agent.
struct DictationAgentRouting {
    // What the router made of one message.
    struct Outcome {
        enum class Kind { sentWithOutput, partialOutput, sent, fellBackToClipboard, failed };
        Kind kind = Kind::failed;
        QString agent;
        QString output;            // sentWithOutput, partialOutput
        std::exception_ptr error;  // fellBackToClipboard, failed
    };
    using OutputHandler = std::function<void(const QString &)>;
    using Router = std::function<QCoro::Task<Outcome>(const QString &message, OutputHandler onTerminalOutput,
                                                      CancellationToken cancellation)>;

    // Composes the agent's message from the request, routes it and maps the
    // outcome: output is accepted, partial output is not, and a clipboard
    // fall-back or failure is thrown. Without a router it fails: no agent.
    static QCoro::Task<DictationAgentDispatch> dispatch(Router router, AskAnythingRequest request,
                                                        OutputHandler onTerminalOutput,
                                                        CancellationToken cancellation = {});
    static DictationAgentDispatch map(const Outcome &outcome);

    static QString noAgentMessage();

    // The coding-agent router as the session's route: each message is dispatched on a
    // worker thread, so a long agent run never blocks the main thread.
    static Router live(std::shared_ptr<AgentRouter> router);
    static Outcome outcome(const AgentDispatchOutcome &dispatched);
};

} // namespace brintovale
