#include "Services/SelfCheck/HeadlessSelfCheckReporting.h"

namespace brintovale {

void HeadlessSelfCheckReporting::reportAndTerminate(const QList<PromptSelfCheckResult> &results,
                                                    const HeadlessCheckOutput &output)
{
    bool anyFailed = false;
    for (const PromptSelfCheckResult &r : results) {
        anyFailed = anyFailed || !r.passed;
        output.print(QStringLiteral("CHECK=") + r.name);
        output.print(r.passed ? QStringLiteral("STATUS=success") : QStringLiteral("STATUS=failed"));
        output.print(QStringLiteral("DETAIL=") + r.detail);
        output.print(QStringLiteral("---"));
    }
    if (anyFailed)
        output.fail();
    else
        output.terminate();
}

} // namespace brintovale
