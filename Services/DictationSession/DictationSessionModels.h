#pragma once
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace brintovale {

// What a coding agent made of an instruction.
struct DictationAgentDispatch {
    bool accepted = false;
    std::optional<QString> text;
    friend bool operator==(const DictationAgentDispatch &, const DictationAgentDispatch &) = default;
};

// What background chunk recognition left for the session when the recording stopped.
struct DictationBackgroundASRSnapshot {
    QStringList chunks;
    std::optional<std::vector<float>> remainingPCM;
    std::optional<QString> context;
    std::optional<QString> language;
    std::optional<QString> failureMessage;
};

// The path unchanged when a readable regular file exists there; otherwise nothing.
std::optional<QString> verifiedDurableURL(const QString &path);

} // namespace brintovale
