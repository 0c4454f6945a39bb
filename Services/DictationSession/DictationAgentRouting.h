#pragma once
#include "Services/DictationSession/DictationSessionModels.h"

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

struct AskAnythingRequest;

// The coding-agent router as the session reaches it: it runs the preferred or
// first detected agent on a message (feeding its terminal output to the
// handler, from any thread), or leaves the message on the clipboard.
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
    using Router = std::function<QCoro::Task<Outcome>(const QString &message, OutputHandler onTerminalOutput)>;

    // Composes the agent's message from the request, routes it and maps the
    // outcome: output is accepted, partial output is not, and a clipboard
    // fall-back or failure is thrown. Without a router it fails: no agent.
    static QCoro::Task<DictationAgentDispatch> dispatch(Router router, AskAnythingRequest request,
                                                        OutputHandler onTerminalOutput);
    static DictationAgentDispatch map(const Outcome &outcome);

    static QString noAgentMessage();
};

} // namespace brintovale
