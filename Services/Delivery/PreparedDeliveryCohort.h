#pragma once
#include "Platform/Accessibility/AXElement.h"
#include "Services/Delivery/AXRetainedTextSnapshot.h"

#include <QUuid>
#include <memory>
#include <optional>
#include <vector>

namespace brintovale {

class PreparedDictationDeliveryTarget;

// The targets that point at one text element. At most one paste is in flight per
// element; the others learn whether a change they see is that paste.
class PreparedDeliveryCohort {
public:
    struct Transaction {
        QUuid id;
        std::weak_ptr<PreparedDictationDeliveryTarget> poster;
        AXRetainedTextSnapshot baseline;
        AXRetainedTextSnapshot expected;
    };

    PreparedDeliveryCohort(qint32 pid, std::optional<AXElement> element, std::optional<AXElement> window)
        : pid(pid), element(std::move(element)), window(std::move(window)) {}

    void registerMember(const std::shared_ptr<PreparedDictationDeliveryTarget> &target);
    std::vector<std::shared_ptr<PreparedDictationDeliveryTarget>> liveMembers();
    bool commit(const QUuid &id, const AXRetainedTextSnapshot &expected);
    void abort(const QUuid &id);

    qint32 pid;
    std::optional<AXElement> element;
    std::optional<AXElement> window;
    std::vector<std::weak_ptr<PreparedDictationDeliveryTarget>> members;
    std::optional<Transaction> transaction;
    bool hasUnconfirmedPost = false;
    // The last paste posted and not confirmed, while `hasUnconfirmedPost`: a field that
    // later shows exactly its content, from the content it was posted on, shows that
    // paste arriving late, not an edit of the user's.
    std::optional<Transaction> unconfirmedPost;

private:
    void pruneMembers();
};

} // namespace brintovale
