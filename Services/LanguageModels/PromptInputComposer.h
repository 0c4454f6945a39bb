/*
 * Declares the steps from request to execution plan; all members are static, so no instance state
 * is involved.
 */
#pragma once
#include "Services/LanguageModels/AskAnythingExecutionPlan.h"
#include "Services/LanguageModels/AskAnythingRequest.h"
#include "Services/LanguageModels/PromptBudget.h"

#include <QList>

namespace brintovale {

// A forward declaration is enough to declare runSelfChecks; code that calls it needs the full
// type.
struct PromptSelfCheckResult;

// Builds the Ask Anything user message and decides how the request is sent.
class PromptInputComposer {
public:
    // The self-checks assert that new messages lack this phrase. The response validator holds its
    // own copy of the text, so the two must be changed together.
    static inline const QString legacySelectedTextEnvelope = QStringLiteral("以下是用户选中的文本");

    static QString userMessage(const AskAnythingRequest &request);
    static AskAnythingExecutionPlan executionPlan(const AskAnythingRequest &request, const QString &systemPrompt,
                                                  const PromptBudget &budget);
    static QString tooLargeMessage(qint64 directTokens, const PromptBudget &budget);

    static QList<PromptSelfCheckResult> runSelfChecks();
};

} // namespace brintovale
