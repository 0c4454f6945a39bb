#pragma once
#include "Models/AISkill.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/LanguageModels/APIConfigurationResolver.h"
#include "Services/LanguageModels/ActiveSkillSnapshot.h"
#include "Services/LanguageModels/AskAnythingRequest.h"
#include "Services/LanguageModels/AskAnythingTranslator.h"
#include "Services/LanguageModels/CapturedDictationPostProcessing.h"
#include "Services/LanguageModels/PostProcessLLMHandler.h"
#include "Services/LanguageModels/PostProcessOutcome.h"
#include "Services/LanguageModels/PostProcessRequest.h"
#include "Services/LanguageModels/PostProcessResponseValidator.h"
#include "Services/LanguageModels/SystemPromptComposer.h"
#include "Platform/Logging/AppLog.h"

#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class LLMNetworkClient;

// The single entry through which a raw transcript reaches a language model.
// apply() blocks its (worker) thread, never throws, and keeps no state between calls.
class TextPostProcessor {
public:
    // What the processor reads of the live settings. Each is read when needed; the
    // application's wiring takes the values on the main thread.
    struct Ports {
        std::function<AIProviderSettings()> providerSettings;
        std::function<SystemPromptComposerInput()> composerInput;
        std::function<ActiveSkillSnapshot()> skillSnapshot;
        std::function<int()> vocabularyTermCount;
        std::function<bool()> enableDictatePostProcessing;
        std::function<bool()> isWebSearchEnabled;
        // The web-search keys of the shared client: the user's key as typed and the
        // installation's channel key.
        std::function<QString()> braveSearchAPIKey;
        std::function<std::optional<QString>()> channelWebSearchKey;
    };

    TextPostProcessor(PostProcessLLMHandler llmHandler, Ports ports, std::shared_ptr<LLMNetworkClient> networkClient);

    // The shared instance (no substitute handler), built on first use from the ports
    // installed at start-up; its client searches the web and runs the local model.
    static TextPostProcessor &shared();
    static void installSharedPorts(Ports ports);
    static std::shared_ptr<LLMNetworkClient> makeNetworkClient(const Ports &ports);

    PostProcessOutcome apply(const PostProcessRequest &request,
                             const std::optional<CapturedDictationPostProcessing> &capturedDictation = std::nullopt,
                             const CancellationToken &token = {}) const;

    // Returns the text to show; throws the TextPostProcessorError of a failed call.
    QString processAskAnything(const AskAnythingRequest &request, double audioDuration, const CancellationToken &token = {}) const;

    CapturedDictationPostProcessing captureRoundPostProcessing(const std::optional<QString> &targetLanguage,
                                                               const std::optional<QString> &appName, bool webSearchEnabled,
                                                               bool directInjection) const;
    PostProcessingContext compatibilityContext(const std::optional<AISkill> &skill, DictationMode mode,
                                               const std::optional<QString> &targetLanguage,
                                               const std::optional<QString> &appName, bool webSearchEnabled) const;

    // The translate path's removal of whole language-policy blocks.
    static QString removingLanguagePolicyBlocks(const QString &prompt);

private:
    PostProcessOutcome runModelStep(const PostProcessRequest &request, const std::optional<CapturedDictationPostProcessing> &captured,
                                    const CancellationToken &token) const;
    PostProcessOutcome runAskAnything(const PostProcessRequest &request, const ResolvedAPIConfiguration &configuration,
                                      const std::optional<CapturedDictationPostProcessing> &captured,
                                      const CancellationToken &token) const;
    PostProcessLLMResponse callHosted(const ResolvedAPIConfiguration &configuration, const QString &systemPrompt,
                                      const QString &userMessage, double temperature, bool webSearch,
                                      std::optional<int> maxOutputTokens, const CancellationToken &token) const;
    ResolvedAPIConfiguration resolveConfiguration() const;
    SystemPromptComposerInput liveComposerInput() const;
    ActiveSkillSnapshot snapshot() const;
    bool hasVocabularyNow() const;

    PostProcessLLMHandler m_llmHandler;
    Ports m_ports;
    SystemPromptComposer m_systemPromptComposer;
    PostProcessResponseValidator m_responseValidator;
    std::shared_ptr<LLMNetworkClient> m_networkClient;
    AskAnythingTranslator m_askAnythingTranslator;
    AppLog m_log{QStringLiteral("TextPostProcessor")};
};

} // namespace brintovale
