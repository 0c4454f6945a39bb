#pragma once
#include "Services/Delivery/AXDeliverySnapshot.h"
#include "Services/Delivery/VocabularyDeliveryContext.h"

#include <QCoroTask>
#include <memory>

namespace brintovale {

// The delivery's hand-off to vocabulary learning: after a delivery the learner
// watches the field for the user's corrections. The vocabulary service installs
// its learner here; without one, deliveries arm nothing. Main thread only.
class VocabularyDeliveryLearner {
public:
    // One armed edit capture.
    struct Handle {
        QUuid sourceEventID;
        quint64 epoch = 0;
        bool operator==(const Handle &) const = default;
    };

    virtual ~VocabularyDeliveryLearner();

    // Ends any running capture, then arms one for this delivery from the
    // snapshot the field should show afterwards; nothing when it arms none.
    virtual QCoro::Task<std::optional<Handle>> recordDelivery(QString deliveredText, std::optional<QString> frontmostBundleID,
                                                              DictationMode mode, QUuid sourceEventID,
                                                              AXDeliverySnapshot initialSnapshot) = 0;
    // Cancels the running capture and waits for it to end; the epoch moves on.
    virtual QCoro::Task<void> cancelActiveDeliveryForNewDelivery() = 0;
    virtual quint64 deliveryEpoch() const = 0;

    // The field as it should read once `text` is inserted at its selection;
    // nothing for no snapshot, a secure field, no selection, or a selection
    // outside the value (UTF-16 offsets).
    static std::optional<AXDeliverySnapshot> expectedSnapshot(const QString &text,
                                                              const std::optional<AXDeliverySnapshot> &snapshot);

    static std::shared_ptr<VocabularyDeliveryLearner> shared();
    static void setShared(std::shared_ptr<VocabularyDeliveryLearner> learner);
};

} // namespace brintovale
