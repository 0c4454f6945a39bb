#pragma once
#include "Platform/Core/CancellationToken.h"

#include <QString>
#include <functional>
#include <memory>

namespace brintovale {

class TextPostProcessor;
struct ActiveSkillSnapshot;
struct DictationSessionDependencies;
struct PostProcessOutcome;
struct VocabularyPromptSnapshot;

// The session ports that reach the language-model post-processor: rewriting
// with the live or a frozen choice, the clean-up of a spoken Ask Anything
// instruction and the answer itself. The processor blocks its thread, so each
// call runs on a worker and the port resumes on the main thread.
class DictationPostProcessingBindings {
public:
    struct Config {
        const TextPostProcessor *processor = nullptr; // the shared processor when absent
        std::function<ActiveSkillSnapshot()> skills;  // the shared skill manager when absent
        std::function<VocabularyPromptSnapshot()> vocabulary; // an empty vocabulary when absent
        std::shared_ptr<CancellationToken> runCancellation;
    };

    // Fills process, processCaptured, preprocessAskAnything, processAskAnything
    // and processAskCaptured.
    static void bind(DictationSessionDependencies &deps, Config config);

    // The port's answer for an outcome: the raw text when unchanged, the
    // processed text, or the outcome's error thrown (a raw fallback is a failure
    // here: the session decides what to deliver instead).
    static QString portAnswer(const PostProcessOutcome &outcome, const QString &rawText);
};

} // namespace brintovale
