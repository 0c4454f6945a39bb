#include "Services/LanguageModels/AskAnythingExecutionPlan.h"

#include "Services/LanguageModels/TokenEstimator.h"
#include "Platform/Core/UnicodeText.h"

namespace brintovale {

QString AskAnythingExecutionPlan::debugSummary() const
{
    switch (kind) {
    case Kind::direct:
        return QStringLiteral("direct tokens=%1 chars=%2")
            .arg(TokenEstimator::estimate(userMessage))
            .arg(UnicodeText::characterCount(userMessage));
    case Kind::chunkedTranslation: {
        qint64 chars = 0;
        for (const auto &c : chunks)
            chars += UnicodeText::characterCount(c);
        return QStringLiteral("chunked target=") + targetLanguage + QStringLiteral(" chunks=%1 chars=%2").arg(chunks.size()).arg(chars);
    }
    case Kind::tooLarge:
        return QStringLiteral("tooLarge ") + message;
    }
    return {};
}

} // namespace brintovale
