#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// What one decode is asked for. language is an English language name ("Chinese",
// "English", "Japanese", "Korean"); none lets the model decide.
struct SpeechDecodeOptions {
    std::optional<QString> language;
    int maxTokens = 448;
    std::optional<QString> context;
};

} // namespace brintovale
