#pragma once
#include "Models/CodeSwitchingMode.h"
#include "Models/StructureLevel.h"
#include "Models/VocabularyPromptSnapshot.h"

#include <QString>
#include <functional>
#include <optional>

namespace brintovale {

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

    static QString defaultGemmaPrompt();
};

} // namespace brintovale
