#pragma once
#include "Models/CodeSwitchingMode.h"
#include "Models/GemmaLocalLanguageMode.h"
#include "Models/StructureLevel.h"
#include "Models/VocabularyPromptSnapshot.h"

#include <QString>
#include <functional>
#include <optional>

namespace brintovale {

class PostProcessingPreferences;
class TranscriptionPreferences;

// The preferences and vocabulary one request (or one captured round) is composed from.
struct SystemPromptComposerInput {
    CodeSwitchingMode codeSwitchingMode = CodeSwitchingMode::preserve;
    StructureLevel structureLevel = StructureLevel::high;
    QString gemmaPromptContext;
    std::optional<QString> gemmaLanguageInstruction;
    VocabularyPromptSnapshot vocabulary;
    QString localeIdentifier;

    bool operator==(const SystemPromptComposerInput &) const = default;

    // The input from the current preferences and vocabulary (the source the
    // application installs; defaults until then).
    static SystemPromptComposerInput live();
    static void setLiveSource(std::function<SystemPromptComposerInput()> source);
    // Installs the application's source: the shared post-processing and transcription
    // preferences, the given vocabulary snapshot (empty when none) and the system locale.
    static void installSharedPreferencesSource(std::function<VocabularyPromptSnapshot()> vocabulary = {});

    // The input from these preferences, as the live source reads them.
    static SystemPromptComposerInput fromPreferences(const PostProcessingPreferences &postProcessing,
                                                     const TranscriptionPreferences &transcription,
                                                     VocabularyPromptSnapshot vocabulary, QString localeIdentifier);
    // The output-language instruction of the local model; none keeps the source language.
    static std::optional<QString> languageInstruction(GemmaLocalLanguageMode mode);

    static QString defaultGemmaPrompt();
};

} // namespace brintovale
