#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// A spoken Ask Anything instruction with its optional selection and source app,
// and the analysis of whether it asks only for a translation of the whole selection.
struct AskAnythingRequest {
    QString instruction;
    std::optional<QString> selectedText;
    std::optional<QString> appName;

    QString effectiveInstruction() const;
    std::optional<QString> normalizedSelectedText() const;
    std::optional<QString> normalizedAppName() const;
    bool isTranslationIntent() const;
    bool isWholeSelectionTranslationRequest() const;
    std::optional<QString> requestedTargetLanguage() const;

    // Exposed for tests of the pieces.
    bool containsNegatedTranslationIntent() const;
    bool containsMixedTaskIntent() const;
    bool containsPartialSelectionTranslationIntent() const;
    QString translationIntentInstruction() const;
    bool isPlainWholeSelectionTranslationCommand() const;
    bool isExplicitWholeSelectionTranslationCommand() const;
    static bool containsTaskConnector(const QString &text);
    static std::optional<QString> languageName(const QString &text);
    static std::optional<QString> exactLanguageName(const QString &text);
    static std::optional<QString> destinationLanguageCandidate(const QString &text);
    static std::optional<QString> cleanedLanguageCandidate(const QString &text);
    static QString trimLanguageCandidate(const QString &text);
    static QString trimPoliteSuffixes(const QString &text);
};

} // namespace brintovale
