#pragma once
#include "Services/LanguageModels/PromptSelfCheckResult.h"

#include <QList>
#include <QStringList>
#include <functional>

namespace brintovale {

// The speech-model catalogue checks of the headless prompt self-check, asserting
// the foundation's catalogue and its stored-choice normalisation.
class PromptSelfCheckRunner {
public:
    struct CatalogueFacts {
        QStringList visibleModels;                          // raw values offered for selection
        QStringList hiddenQwenModels;                       // raw values of the hidden Qwen models
        std::function<QString(const QString &)> normalized; // a stored choice to the model used
        QString largeVariantReleaseNormalized;              // label of releaseNormalized(large4Bit)
        QStringList supportedVariants;                      // labels offered in this release
    };
    // The facts of the real catalogue.
    static CatalogueFacts catalogueFacts();
    static QList<PromptSelfCheckResult> runModelVisibilityChecks() { return runModelVisibilityChecks(catalogueFacts()); }
    static QList<PromptSelfCheckResult> runModelVisibilityChecks(const CatalogueFacts &facts);
};

} // namespace brintovale
