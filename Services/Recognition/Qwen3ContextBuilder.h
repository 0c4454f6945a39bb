#pragma once
#include "Models/DictationMode.h"
#include "Models/VocabularyPromptSnapshot.h"
#include "Services/LanguageModels/ActiveSkillSnapshot.h"
#include <QString>
#include <functional>
#include <optional>

namespace brintovale {


// Composes the context of a one-pass transcription, in which a single decode both
// transcribes and post-processes: the mode's prompt preset reworded from cleaning a
// transcript to transcribing audio, a translation instruction in translate mode, and
// optionally the vocabulary block. Pure apart from the snapshots it captures.
class Qwen3ContextBuilder {
public:
    using VocabularySource = std::function<VocabularyPromptSnapshot()>;

    static QString build(DictationMode mode, const std::optional<QString> &targetLanguage, bool includeVocabulary,
                         const std::optional<ActiveSkillSnapshot> &skills = std::nullopt);

    // Where the vocabulary block comes from (the vocabulary store, once wired).
    static void setVocabularySource(VocabularySource source);

    static QString adaptedDictatePrompt(const ActiveSkillSnapshot &skills);
    static QString adaptedTranslatePrompt(const std::optional<QString> &targetLanguage, const ActiveSkillSnapshot &skills);
    static QString languageDisplayName(const QString &code);
};

} // namespace brintovale
