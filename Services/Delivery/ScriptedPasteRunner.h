#pragma once
#include "Services/Delivery/AppleScriptPasteExecution.h"

#include <QCoroTask>
#include <QStringList>
#include <chrono>

namespace brintovale {

// The scripted paste: a child program types the paste chord into whatever is in
// front (the text is already on the clipboard; the command carries none). The
// child gets a few seconds; one that hangs (a permission prompt, a dead display)
// is killed and reported as a failure, so a delivery never waits forever.
class ScriptedPasteRunner {
public:
    struct Command {
        QString program;
        QStringList arguments;
        std::chrono::milliseconds timeout{3000};
    };

    // xdotool typing Ctrl+V (Ctrl+Shift+V into a terminal), held modifiers cleared.
    static Command standardCommand(bool terminal);
    // The program exists and the session is one it can type into (X11).
    static bool available();

    // Never throws. Standard output is discarded; standard error is collected.
    static QCoro::Task<AppleScriptPasteExecution> run(Command command);
};

} // namespace brintovale
