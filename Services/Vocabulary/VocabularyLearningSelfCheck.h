#pragma once
#include "Services/LanguageModels/PromptSelfCheckResult.h"

#include <QCoroTask>
#include <QList>

namespace brintovale {

class VocabularyLearner;

// The vocabulary's built-in regression suite: 46 named checks over the real
// rules, the learner's buffers and stores of their own, in a fixed order.
class VocabularyLearningSelfCheckRunner {
public:
    static QCoro::Task<QList<PromptSelfCheckResult>> runAll(VocabularyLearner &learner);
    static QCoro::Task<QList<PromptSelfCheckResult>> runAll();
    // "CHECK=…", "STATUS=success|failed", "DETAIL=…", "---" per result.
    static QString report(const QList<PromptSelfCheckResult> &results);
};

} // namespace brintovale
