#pragma once
#include "Platform/Logging/AppLog.h"

#include <QString>

namespace brintovale {

// Rejects empty answers and answers that echo the system prompt back.
class PostProcessResponseValidator {
public:
    bool isPromptLeak(const QString &result, const QString &systemPrompt) const;
    // The trimmed answer; throws TextPostProcessorError invalidResponse or promptLeakDetected.
    QString validateAskAnything(const QString &result, const QString &systemPrompt) const;

private:
    AppLog m_log{QStringLiteral("PostProcessResponseValidator")};
};

} // namespace brintovale
