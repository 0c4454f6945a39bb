/*
 * Turns an Ask Anything request into one user message and picks how to send it. executionPlan
 * estimates the system prompt and message together: what fits goes out directly, an oversized
 * whole-selection translation is split into chunks, and anything else is refused with a message
 * giving both numbers.
 */
#include "Services/LanguageModels/PromptInputComposer.h"
#include "Models/L10n.h"

#include "Services/LanguageModels/SelectedTextChunker.h"
#include "Services/LanguageModels/TokenEstimator.h"

namespace brintovale {

QString PromptInputComposer::userMessage(const AskAnythingRequest &request)
{
    QStringList blocks;
    // The app and selection blocks are left out when the request yields no normalised value, so no
    // empty heading reaches the model.
    if (const auto app = request.normalizedAppName())
        blocks.append(QStringLiteral("来源应用:\n") + *app);
    blocks.append(QStringLiteral("用户语音指令:\n") + request.effectiveInstruction());
    if (const auto selection = request.normalizedSelectedText())
        blocks.append(QStringLiteral("选中文本:\n<selected_text>\n") + *selection + QStringLiteral("\n</selected_text>"));
    return blocks.join(QStringLiteral("\n\n"));
}

QString PromptInputComposer::tooLargeMessage(qint64 directTokens, const PromptBudget &budget)
{
    return L10n::render(QStringLiteral("选中文本太长，已超过当前模型的安全上下文预算。\n\n当前估算输入约 {0} tokens，安全上限约 {1} "
                                       "tokens。请缩小选择范围，或切换到更大上下文模型后重试。"),
                        {QString::number(directTokens), QString::number(budget.directInputLimit())});
}

AskAnythingExecutionPlan PromptInputComposer::executionPlan(const AskAnythingRequest &request, const QString &systemPrompt,
                                                            const PromptBudget &budget)
{
    const QString message = userMessage(request);
    // Widening the first operand makes the addition 64-bit.
    const qint64 total = qint64(TokenEstimator::estimate(systemPrompt)) + TokenEstimator::estimate(message);
    if (total <= budget.directInputLimit())
        return AskAnythingExecutionPlan::direct(message);
    const auto selection = request.normalizedSelectedText();
    // Only a translation of the whole selection can be done piece by piece; other tasks need to
    // see all the text at once.
    if (selection && request.isWholeSelectionTranslationRequest()) {
        // Without a recognised target language the translation goes to Chinese.
        return AskAnythingExecutionPlan::chunkedTranslation(
            SelectedTextChunker::chunks(*selection, int(budget.chunkTokens)),
            request.requestedTargetLanguage().value_or(QStringLiteral("中文")));
    }
    return AskAnythingExecutionPlan::tooLarge(tooLargeMessage(total, budget));
}

} // namespace brintovale
