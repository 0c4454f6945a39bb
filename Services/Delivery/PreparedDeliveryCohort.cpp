/*
 * Keeps the delivery targets that share one text element and settles the single paste in flight
 * there. A transaction is closed by its id through commit() or abort(), which clear it first and
 * then tell the living members other than the poster.
 */
#include "Services/Delivery/PreparedDeliveryCohort.h"

#include "Services/Delivery/PreparedDictationDeliveryTarget.h"

#include <algorithm>

namespace brintovale {

void PreparedDeliveryCohort::pruneMembers()
{
    members.erase(std::remove_if(members.begin(), members.end(), [](const auto &w) { return w.expired(); }), members.end());
}

void PreparedDeliveryCohort::registerMember(const std::shared_ptr<PreparedDictationDeliveryTarget> &target)
{
    pruneMembers();
    for (const auto &w : members)
        if (w.lock() == target)
            return;
    members.push_back(target);
}

std::vector<std::shared_ptr<PreparedDictationDeliveryTarget>> PreparedDeliveryCohort::liveMembers()
{
    pruneMembers();
    std::vector<std::shared_ptr<PreparedDictationDeliveryTarget>> out;
    for (const auto &w : members)
        if (auto t = w.lock())
            out.push_back(t);
    return out;
}

bool PreparedDeliveryCohort::commit(const QUuid &id, const AXRetainedTextSnapshot &expected)
{
    if (!transaction || transaction->id != id)
        return false;
    // Copied and cleared before the callbacks, so a member that looks at the cohort from one of
    // them finds no paste in flight.
    const Transaction t = *transaction;
    transaction.reset();
    const auto poster = t.poster.lock();
    // A commit needs the same expected content and a living poster; otherwise the others hear an
    // abort and the unconfirmed post stays on record.
    if (expected == t.expected && poster) {
        for (const auto &m : liveMembers())
            if (m != poster)
                m->transactionCommitted(t);
        hasUnconfirmedPost = false;
        unconfirmedPost.reset();
        return true;
    }
    for (const auto &m : liveMembers())
        if (!poster || m != poster)
            m->transactionAborted(t);
    return false;
}

void PreparedDeliveryCohort::abort(const QUuid &id)
{
    if (!transaction || transaction->id != id)
        return;
    const Transaction t = *transaction;
    transaction.reset();
    const auto poster = t.poster.lock();
    for (const auto &m : liveMembers())
        if (!poster || m != poster)
            m->transactionAborted(t);
}

} // namespace brintovale
