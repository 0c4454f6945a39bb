#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// One run of the scripted paste child (the ladder's last in-app rung).
struct AppleScriptPasteExecution {
    bool launched = false;
    // Termination status; absent when it never started, crashed or was stopped after its time-out.
    std::optional<qint32> exitCode;
    // Standard error, trimmed, or the launch error; absent when there was none.
    std::optional<QString> errorOutput;

    bool operator==(const AppleScriptPasteExecution &) const = default;
};

} // namespace brintovale
