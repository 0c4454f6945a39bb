/*
 * Screens a model's answer before it is used. validateAskAnything trims the answer, rejects an
 * empty one, then blocks it if it carries the old envelope wording or if isPromptLeak finds the
 * system prompt repeated in it. Both rejections are thrown, so a returned string is non-empty.
 */
#include "Services/LanguageModels/PostProcessResponseValidator.h"

#include "Services/LanguageModels/TextPostProcessorError.h"
#include "Platform/Core/UnicodeText.h"

namespace brintovale {

bool PostProcessResponseValidator::isPromptLeak(const QString &result, const QString &systemPrompt) const
{
    QStringList pieces;
    QString current;
    for (const char32_t c : systemPrompt.toUcs4()) {
        if (UnicodeText::isNewline(c)) {
            pieces.append(current);
            current.clear();
        } else {
            current += QString::fromUcs4(&c, 1);
        }
    }
    // The last line has no newline after it, so the loop alone would lose it.
    pieces.append(current);
    int hits = 0;
    for (const QString &piece : pieces) {
        const QString line = UnicodeText::trimmedSpacesAndTabs(piece);
        // Lines of 29 characters or fewer could turn up in an ordinary answer, so counting starts
        // at 30.
        if (UnicodeText::characterCount(line) <= 29)
            continue;
        // One shared line is tolerated; the second makes it a leak.
        if (result.contains(line) && ++hits >= 2)
            return true;
    }
    return false;
}

QString PostProcessResponseValidator::validateAskAnything(const QString &result, const QString &systemPrompt) const
{
    const QString trimmed = UnicodeText::trimmedWhitespaceAndNewlines(result);
    if (trimmed.isEmpty())
        throw TextPostProcessorError::invalidResponse();
    // Both phrases are required, so an answer that happens to quote one of them passes.
    const bool legacyEcho = trimmed.contains(QStringLiteral("以下是用户选中的文本")) && trimmed.contains(QStringLiteral("用户的指令:"));
    if (legacyEcho || isPromptLeak(trimmed, systemPrompt)) {
        m_log.warning(QStringLiteral("Ask Anything prompt leak detected — blocking result"));
        throw TextPostProcessorError::promptLeakDetected();
    }
    return trimmed;
}

} // namespace brintovale
