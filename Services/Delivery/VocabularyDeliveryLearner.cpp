#include "Services/Delivery/VocabularyDeliveryLearner.h"

namespace brintovale {

namespace {
std::shared_ptr<VocabularyDeliveryLearner> &sharedRef()
{
    static auto *holder = new std::shared_ptr<VocabularyDeliveryLearner>();
    return *holder;
}
} // namespace

VocabularyDeliveryLearner::~VocabularyDeliveryLearner() = default;

std::shared_ptr<VocabularyDeliveryLearner> VocabularyDeliveryLearner::shared() { return sharedRef(); }

void VocabularyDeliveryLearner::setShared(std::shared_ptr<VocabularyDeliveryLearner> learner)
{
    sharedRef() = std::move(learner);
}

std::optional<AXDeliverySnapshot> VocabularyDeliveryLearner::expectedSnapshot(const QString &text,
                                                                             const std::optional<AXDeliverySnapshot> &snapshot)
{
    if (!snapshot || snapshot->isSecure || !snapshot->selectedRange)
        return std::nullopt;
    const AXTextSelection sel = *snapshot->selectedRange;
    if (sel.location < 0 || sel.length < 0 || sel.location + sel.length > snapshot->value.size())
        return std::nullopt;
    AXDeliverySnapshot out = *snapshot;
    out.value = snapshot->value.left(sel.location) + text + snapshot->value.mid(sel.location + sel.length);
    out.isSecure = false;
    out.selectedRange = AXTextSelection{sel.location + text.size(), 0};
    return out;
}

} // namespace brintovale
