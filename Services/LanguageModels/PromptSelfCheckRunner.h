#pragma once
#include "Services/LanguageModels/PromptSelfCheckResult.h"

#include <QList>
#include <QStringList>
#include <functional>

namespace brintovale {

// The speech-model catalogue checks of the headless prompt self-check. The
// catalogue belongs to the foundation; its facts come in through this port.
class PromptSelfCheckRunner {
public:
    struct CatalogueFacts {
        QStringList visibleModels;                          // raw values offered for selection
        QStringList hiddenQwenModels;                       // raw values of the hidden Qwen models
        std::function<QString(const QString &)> normalized; // a stored choice to the model used
        QString largeVariantReleaseNormalized;              // label of releaseNormalized(large4Bit)
        QStringList supportedVariants;                      // labels offered in this release
    };
    static QList<PromptSelfCheckResult> runModelVisibilityChecks(const CatalogueFacts &facts);
};

} // namespace brintovale
