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
    // The caller will decode longer clips that begin with these samples (a live
    // preview's growing speech region): a model may keep this decode's work for
    // them. The text is the same either way.
    bool keepWork = false;
};

} // namespace brintovale
