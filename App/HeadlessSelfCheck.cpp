#include "App/HeadlessSelfCheck.h"

#include "Services/Vocabulary/VocabularyLearningSelfCheck.h"

#include <QCoroTask>
#include <cstdio>

namespace brintovale {

namespace {
const QString vocabularyFlag = QStringLiteral("--run-vocabulary-self-check");
} // namespace

bool HeadlessSelfCheck::requested(const QStringList &arguments) { return arguments.contains(vocabularyFlag); }

int HeadlessSelfCheck::run(const QStringList &arguments)
{
    QList<PromptSelfCheckResult> results;
    if (arguments.contains(vocabularyFlag))
        results = QCoro::waitFor(VocabularyLearningSelfCheckRunner::runAll());
    const QByteArray text = VocabularyLearningSelfCheckRunner::report(results).toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    for (const PromptSelfCheckResult &r : results)
        if (!r.passed)
            return 1;
    return 0;
}

} // namespace brintovale
