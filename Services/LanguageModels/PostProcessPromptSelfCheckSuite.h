#pragma once
#include "Services/LanguageModels/PromptSelfCheckResult.h"
#include "Services/LanguageModels/SystemPromptComposerInput.h"

#include <QList>
#include <functional>
#include <optional>

namespace brintovale {

// The post-processing prompt checks: composition, presets, provider settings,
// vocabulary injection and the output-limit rules, without a network request.
class PostProcessPromptSelfCheckSuite {
public:
    // What the suite reads (and, for the Gemma check, temporarily changes).
    struct Ports {
        std::function<SystemPromptComposerInput()> liveInput;
        std::function<QString()> storedAIModel;
        std::function<QString(const QString &)> apiKeyForProvider;
        std::function<QString()> storedDoubaoAPIKey;
        // Runs fn with the Gemma language mode "en" and the default Gemma prompt in
        // force, restoring both afterwards.
        std::function<void(const std::function<void()> &fn)> withGemmaEnglishDefaults;
    };
    static QList<PromptSelfCheckResult> runAll(const Ports &ports);
    // The shared preferences and the live composer input.
    static Ports sharedPorts();
};

} // namespace brintovale
