#pragma once
#include <functional>

namespace brintovale {

struct VocabularyPromptSnapshot;

// What the language-model road reads from the application's shared preferences:
// the shared post-processor's provider, presets and switches, the system prompt
// composer's live input (with the given vocabulary snapshot) and
// the local-model runtime's models folder and download endpoints; and the runtime's
// preparation when the user chooses the local provider. The composition root calls
// install once on the main thread, after the settings exist.
struct SharedLanguageModelSources {
    static void install(std::function<VocabularyPromptSnapshot()> vocabulary = {});
    // Only what is read from the preferences (composer input, runtime folder and
    // endpoints), without preparing any runtime: what a self-check run needs.
    static void installPreferenceSources(std::function<VocabularyPromptSnapshot()> vocabulary = {});
};

} // namespace brintovale
