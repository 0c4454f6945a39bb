#pragma once
#include <QString>

namespace brintovale {

// The vocabulary block for language-model prompts (an empty vocabulary has termCount 0).
struct VocabularyPromptSnapshot {
    QString header;
    QString body;
    int termCount = 0;

    bool operator==(const VocabularyPromptSnapshot &) const = default;

    QString appended(const QString &prompt) const
    {
        if (body.isEmpty())
            return prompt;
        if (prompt.isEmpty())
            return header + QLatin1Char('\n') + body;
        return prompt + QStringLiteral("\n\n") + header + QLatin1Char('\n') + body;
    }
};

} // namespace brintovale
