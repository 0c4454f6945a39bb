#pragma once
#include "Services/LanguageModels/PromptSelfCheckResult.h"
#include "Services/SelfCheck/HeadlessCheckOutput.h"

#include <QList>

namespace brintovale {

// The suite report: "CHECK=", "STATUS=success|failed", "DETAIL=", "---" per
// result; exit status 1 at once when any failed, else the normal termination.
class HeadlessSelfCheckReporting {
public:
    static void reportAndTerminate(const QList<PromptSelfCheckResult> &results, const HeadlessCheckOutput &output);
};

} // namespace brintovale
