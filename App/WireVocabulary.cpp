#include "App/LaterServices.h"

#include "Services/Recognition/Qwen3ContextBuilder.h"
#include "Services/Vocabulary/VocabularyLearner.h"
#include "Services/Vocabulary/VocabularyStore.h"
#include "Views/Vocabulary/VocabularyToastWindow.h"

namespace brintovale {

// The dictionary is loaded, migrated and pruned before any service starts; the
// recognizer's context and the language-model prompts read its live block, and
// every delivery through the ladder (a single run's, a retry's) arms the learner;
// a continuous round's paste into its captured target arms none.
VocabularySlot LaterServices::wireVocabulary(AppDelegate &)
{
    VocabularyStore::shared();
    const auto learner = VocabularyLearner::shared();
    learner->setToastPresenter(
        [](const QList<VocabularyToastItem> &items) { VocabularyToastWindow::shared().showContextRules(items); });
    VocabularyDeliveryLearner::setShared(learner);
    Qwen3ContextBuilder::setVocabularySource(&VocabularyStore::sharedPromptSnapshot);
    VocabularySlot slot;
    slot.available = true;
    slot.promptSnapshot = &VocabularyStore::sharedPromptSnapshot;
    return slot;
}

} // namespace brintovale
