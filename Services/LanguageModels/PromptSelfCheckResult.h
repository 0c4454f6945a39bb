/*
 * Carries one check's result; passed starts false, so a result left unfilled reads as a failure.
 */
#pragma once
#include <QString>

namespace brintovale {

struct PromptSelfCheckResult {
    QString name;
    bool passed = false;
    QString detail;
};

} // namespace brintovale
