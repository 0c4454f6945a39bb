/*
 * Declares a translator whose one instance method, translate, does the requests, while the static
 * helpers build the prompts and work out how pieces are joined. The helpers depend on their
 * arguments alone, so they can be called without a client or handler.
 */
#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/LanguageModels/PostProcessLLMHandler.h"
#include "Services/LanguageModels/PostProcessResponseValidator.h"
#include "Services/LanguageModels/PromptBudget.h"
#include "Services/LanguageModels/ResolvedAPIConfiguration.h"

#include <QStringList>
#include <memory>

namespace brintovale {

class LLMNetworkClient;

// Translates a long selection chunk by chunk, one request at a time, and joins the
// pieces with the source's own boundaries.
class AskAnythingTranslator {
public:
    AskAnythingTranslator(PostProcessLLMHandler handler, std::shared_ptr<LLMNetworkClient> client);

    // Blocks through one request per chunk and returns the joined text without a second response
    // value. The budget's reserved output tokens cap each request.
    PostProcessLLMResponse translate(const QStringList &chunks, const QString &targetLanguage,
                                     const ResolvedAPIConfiguration &configuration, const PromptBudget &budget,
                                     const CancellationToken &token = {}) const;

    static QString systemPrompt(const QString &targetLanguage);
    static QString chunkMessage(const QString &chunk, int index, int count);
    static QString joinTranslatedChunks(const QStringList &translated, const QStringList &sources, const QString &targetLanguage);
    // before and after are neighbouring source chunks, not translations.
    static QString sourceBoundarySeparator(const QString &before, const QString &after, const QString &targetLanguage);
    static QString leadingWhitespace(const QString &text);
    static QString trailingWhitespace(const QString &text);
    static bool targetLanguageUsesInterChunkSpacing(const QString &targetLanguage);

private:
    // When set, it is used instead of m_client for the requests.
    PostProcessLLMHandler m_handler;
    std::shared_ptr<LLMNetworkClient> m_client;
    PostProcessResponseValidator m_validator;
};

} // namespace brintovale
