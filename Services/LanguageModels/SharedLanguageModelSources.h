#pragma once
#include <functional>

namespace brintovale {

struct VocabularyPromptSnapshot;

// What the language-model road reads from the application's shared preferences:
// the system prompt composer's live input (with the given vocabulary snapshot) and
// the local-model runtime's models folder and download endpoints; and the runtime's
// preparation when the user chooses the local provider. The composition root calls
// install once on the main thread, after the settings exist.
struct SharedLanguageModelSources {
    static void install(std::function<VocabularyPromptSnapshot()> vocabulary = {});
};

} // namespace brintovale
