#pragma once
#include "Models/AISkill.h"
#include "Models/DictationMode.h"
#include "Services/LanguageModels/SystemPromptComposerInput.h"
#include "Platform/Logging/AppLog.h"

#include <QList>
#include <optional>

namespace brintovale {

// Turns the presets of a request into its system prompt and wraps the transcript
// into the user message. Pure but for one log line when vocabulary is injected.
class SystemPromptComposer {
public:
    QString buildSystemPrompt(DictationMode mode, const QList<AISkill> &skills, const std::optional<QString> &targetLanguage,
                              bool includeVocabulary, const SystemPromptComposerInput &input) const;
    QString buildGemmaLocalSystemPrompt(bool includeVocabulary, const SystemPromptComposerInput &input) const;
    static QString applyDimensionOverrides(const QString &prompt, const SystemPromptComposerInput &input);
    static QString languageDisplayName(const QString &code, const QString &localeIdentifier);
    static QString composeUserMessage(const QString &text, DictationMode mode);
    static QString defaultPrompt(DictationMode mode, const std::optional<QString> &targetLanguage,
                                 const QString &localeIdentifier);

private:
    AppLog m_log{QStringLiteral("SystemPromptComposer")};
};

} // namespace brintovale
