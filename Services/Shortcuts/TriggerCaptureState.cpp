/*
 * Matches Spaces pressed under a trigger key with the press and release of that key, so that
 * trigger events of a hold used for Space can be told from unrelated ones. captureSpace adds a
 * record per Space, and observeTrigger runs the key's events against those records and removes
 * finished ones. The newest claimed press time per key outlives the records and marks presses up
 * to it as already used. Both methods edit a key's records in one locked step and take the
 * claimed-time lock inside it.
 */
#include "Services/Shortcuts/TriggerCaptureState.h"

#include <algorithm>
#include <limits>

namespace brintovale {

TriggerCaptureState::TriggerCaptureState()
    : m_modifierTapState(std::make_shared<LockedCell<TriggerModifierTapState>>())
    , m_isTriggerHeld(std::make_shared<LockedCell<bool>>(false))
    , m_configuredTriggerKeyCodes(std::make_shared<LockedCell<QSet<quint16>>>())
    , m_activeTriggerTimestamps(std::make_shared<LockedCell<QHash<quint16, double>>>())
    , m_configuredSpaceTriggerKeyCodes(std::make_shared<LockedCell<QSet<quint16>>>())
    , m_consumptions(std::make_shared<LockedCell<ConsumptionMap>>())
    , m_claimedDownTimestamps(std::make_shared<LockedCell<QHash<quint16, double>>>())
    , m_eventTapPort(std::make_shared<LockedCell<std::optional<quintptr>>>())
{
}

TriggerCaptureState &TriggerCaptureState::shared()
{
    // C++ initialises a function-local static once, even when several threads get here first at
    // the same time.
    static TriggerCaptureState instance;
    return instance;
}

bool TriggerCaptureState::isConfiguredSpaceTriggerKey(quint16 keyCode) const
{
    return m_configuredSpaceTriggerKeyCodes->with([&](const QSet<quint16> &s) { return s.contains(keyCode); });
}

std::optional<double> TriggerCaptureState::activeTriggerTimestamp(quint16 keyCode) const
{
    return m_activeTriggerTimestamps->with([&](const QHash<quint16, double> &m) -> std::optional<double> {
        const auto it = m.constFind(keyCode);
        // No entry gives nullopt, which keeps a missing key distinct from a press stored with time
        // 0.
        if (it == m.constEnd()) return std::nullopt;
        return *it;
    });
}

std::optional<double> TriggerCaptureState::claimedDownTimestamp(quint16 keyCode) const
{
    return m_claimedDownTimestamps->with([&](const QHash<quint16, double> &m) -> std::optional<double> {
        const auto it = m.constFind(keyCode);
        if (it == m.constEnd()) return std::nullopt;
        return *it;
    });
}

void TriggerCaptureState::rememberClaimedDownTimestamp(quint16 keyCode, double timestamp)
{
    m_claimedDownTimestamps->with([&](QHash<quint16, double> &m) {
        const auto it = m.find(keyCode);
        // The mark only moves forward: after 10, a late 8 leaves it at 10, while 12 replaces it.
        if (it == m.end() || *it < timestamp) m.insert(keyCode, timestamp);
    });
}

// Raises the minimum press time of unmatched records whose Space came after the given one, because
// the claimed press belongs to an earlier Space. With press 10 claimed for the Space at 11, a
// waiting Space at 21 gets minimum 10, and observeTrigger then matches it only with a press later
// than 10. A higher minimum is kept.
void TriggerCaptureState::advanceLaterCaptureWatermarks(QList<ShortcutTriggerConsumption> &records,
                                                        double afterSpaceTimestamp, double claimedDownTimestamp)
{
    for (ShortcutTriggerConsumption &r : records) {
        if (r.spaceTimestamp > afterSpaceTimestamp && !r.downTimestamp &&
            (!r.minimumDownTimestamp || *r.minimumDownTimestamp < claimedDownTimestamp))
            r.minimumDownTimestamp = claimedDownTimestamp;
    }
}

void TriggerCaptureState::captureSpace(quint16 triggerKeyCode, double spaceTimestamp,
                                       std::optional<double> activeDownTimestamp)
{
    m_consumptions->with([&](ConsumptionMap &map) {
        // The list is edited as a copy and reaches the map only through the insert at the end, so
        // the early return for a duplicate Space changes nothing.
        QList<ShortcutTriggerConsumption> records = map.value(triggerKeyCode);
        for (const auto &r : records)
            if (r.spaceTimestamp == spaceTimestamp) return; // reported twice
        // Takes the claimed-time lock while the consumptions lock is held, which is the permitted
        // order.
        const std::optional<double> claimed = claimedDownTimestamp(triggerKeyCode);
        ShortcutTriggerConsumption record;
        record.spaceTimestamp = spaceTimestamp;
        record.minimumDownTimestamp = claimed;

        // An existing hold is looked for before the claimed time is compared. For a second Space
        // at 12 under press 10, with 10 already claimed, the strict comparison in the next branch
        // would refuse the press.
        const auto sameHold = activeDownTimestamp ? std::find_if(records.begin(), records.end(), [&](const auto &r) {
            return r.downTimestamp && *r.downTimestamp == *activeDownTimestamp;
        }) : records.end();
        if (sameHold != records.end() && *activeDownTimestamp <= spaceTimestamp) {
            // A further Space in a hold that already has its record: it belongs to the
            // same press and closes with the same release.
            record.downTimestamp = sameHold->downTimestamp;
            record.downObserved = sameHold->downObserved;
            record.releaseObserved = sameHold->releaseObserved;
        } else if (activeDownTimestamp && *activeDownTimestamp <= spaceTimestamp && (!claimed || *activeDownTimestamp > *claimed)) {
            const double down = *activeDownTimestamp;
            // A Space still waiting at 11 when one at 12 arrives under press 10 is taken to mean
            // that observeTrigger has not seen that press yet. Both records get press time 10, by
            // which observeTrigger finds them when the event arrives.
            auto waiting = std::find_if(records.begin(), records.end(), [&](const auto &r) {
                return !r.downTimestamp && r.spaceTimestamp >= down;
            });
            if (waiting != records.end()) {
                waiting->downTimestamp = down;
                waiting->downObserved = false;
                record.downTimestamp = down; // pressed in the same hold as the waiting one
            } else {
                // The router has already processed this press: its time came from the router's snapshot.
                record.downTimestamp = down;
                record.downObserved = true;
            }
            rememberClaimedDownTimestamp(triggerKeyCode, down);
        }
        records.append(record);
        // observeTrigger depends on ascending Space times: a release scans from the end for the
        // latest hold, and a press takes the first Space that fits.
        std::stable_sort(records.begin(), records.end(),
                         [](const auto &a, const auto &b) { return a.spaceTimestamp < b.spaceTimestamp; });
        if (activeDownTimestamp) {
            // After the sort this finds the hold's earliest Space; unmatched records after it may
            // no longer claim the same press.
            const auto holder = std::find_if(records.begin(), records.end(), [&](const auto &r) {
                return r.downTimestamp && *r.downTimestamp == *activeDownTimestamp;
            });
            if (holder != records.end())
                advanceLaterCaptureWatermarks(records, holder->spaceTimestamp, *activeDownTimestamp);
        }
        map.insert(triggerKeyCode, records);
    });
}

// A release closes a whole hold. A press is first looked up among known holds, then offered to the
// earliest waiting Space, and otherwise clears out the unmatched records it has overtaken. Edits
// are made on a copy that store() writes back, dropping the key once no record is left.
ShortcutTriggerConsumptionResult TriggerCaptureState::observeTrigger(quint16 keyCode, const ShortcutTriggerEvent &event)
{
    using R = ShortcutTriggerConsumptionResult;
    return m_consumptions->with([&](ConsumptionMap &map) -> R {
        // Minus infinity stands for no claimed press, so no finite time passes the t <= claimed
        // tests.
        const double claimed = claimedDownTimestamp(keyCode).value_or(-std::numeric_limits<double>::infinity());
        const double t = event.timestamp;
        const bool isDown = event.kind == ShortcutTriggerEvent::Kind::down;
        auto it = map.find(keyCode);
        // With no records left, the claimed time alone decides: if it is 10, a press at 10 gives
        // consumedPressReleased and one at 12 gives unrelated. A release is unrelated here.
        if (it == map.end() || it->isEmpty()) return isDown && t <= claimed ? R::consumedPressReleased : R::unrelated;
        QList<ShortcutTriggerConsumption> records = *it;
        auto store = [&] {
            if (records.isEmpty())
                map.remove(keyCode);
            else
                map.insert(keyCode, records);
        };

        if (!isDown) {
            // The release ends the latest open hold; every record of that hold (one per
            // Space pressed during it) closes with it, so none is left to swallow the
            // release of a later hold.
            for (qsizetype i = records.size() - 1; i >= 0; --i) {
                // A Space later than the release cannot belong to the hold it ends, so a release
                // at 13 passes over a Space at 14 and settles on one at 12.
                if (records[i].releaseObserved || records[i].spaceTimestamp > t) continue;
                const std::optional<double> hold = records[i].downTimestamp;
                // Only i and earlier records need a look, as those after i are already released or
                // have a later Space.
                for (qsizetype j = i; j >= 0; --j) {
                    ShortcutTriggerConsumption &r = records[j];
                    if (r.releaseObserved || r.spaceTimestamp > t) continue;
                    // A Space pressed after this hold's press whose press was never matched
                    // is of this hold too.
                    const bool unmatchedOfHold = !r.downTimestamp && (!hold || r.spaceTimestamp >= *hold);
                    // For hold 10, an unmatched Space at 11 joins, but one at 8 does not, nor does
                    // a record of press 5. When record i itself has no press, only unmatched
                    // records close with it.
                    if (r.downTimestamp != hold && !unmatchedOfHold) continue;
                    if (unmatchedOfHold && hold) {
                        // Filled in before observe(), so that the record meets the release with
                        // its press already accounted for.
                        r.downTimestamp = hold;
                        r.downObserved = true;
                    }
                    r.observe(event);
                }
                records.erase(std::remove_if(records.begin(), records.end(), [](const auto &r) { return r.isFinished(); }),
                              records.end());
                store();
                return R::consumedRelease;
            }
            return R::unrelated;
        }

        // A press already known to a hold is observed by every record of that hold.
        bool known = false;
        R knownResult = R::unrelated;
        for (ShortcutTriggerConsumption &r : records) {
            if (!r.downTimestamp || *r.downTimestamp != t) continue;
            const R result = r.observe(event);
            // Each record of the hold must see the press, but the caller gets the result of the
            // first, which has the earliest Space.
            if (!known) knownResult = result;
            known = true;
        }
        if (known) {
            rememberClaimedDownTimestamp(keyCode, t);
            records.erase(std::remove_if(records.begin(), records.end(), [](const auto &r) { return r.isFinished(); }),
                          records.end());
            store();
            return knownResult;
        }

        // Picks the earliest unmatched Space at or after the press: with Spaces waiting at 11 and
        // 21, a press at 20 skips 11 and takes 21. The minimum keeps a press that was claimed for
        // an earlier Space from being matched again.
        qsizetype target = -1;
        for (qsizetype i = 0; i < records.size() && target < 0; ++i) {
            const auto &r = records[i];
            if (!r.downTimestamp && r.spaceTimestamp >= t && (!r.minimumDownTimestamp || t > *r.minimumDownTimestamp))
                target = i;
        }
        if (target >= 0) {
            const R result = records[target].observe(event);
            rememberClaimedDownTimestamp(keyCode, t);
            // Reads the matched record's Space time, so it has to run before that record may be
            // removed.
            advanceLaterCaptureWatermarks(records, records[target].spaceTimestamp, t);
            if (records[target].isFinished()) records.removeAt(target);
            store();
            return result;
        }
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&](const auto &r) {
                                         // A Space before this press can match neither it nor a
                                         // later one, so its unmatched record goes. Records that
                                         // have a press stay to meet their release.
                                         return !r.downTimestamp && !r.releaseObserved && r.spaceTimestamp < t;
                                     }),
                      records.end());
        store();
        return t <= claimed ? R::consumedPressReleased : R::unrelated;
    });
}

void TriggerCaptureState::removeConsumptions(quint16 keyCode)
{
    // The claimed time stays, so a press at or before it is still reported as
    // consumedPressReleased.
    m_consumptions->with([&](ConsumptionMap &map) { map.remove(keyCode); });
}

void TriggerCaptureState::removeAllConsumptions()
{
    m_consumptions->with([](ConsumptionMap &map) { map.clear(); });
}

void TriggerCaptureState::removeAllClaimedDownTimestamps()
{
    // Records already made keep the minimum press time that was copied into them.
    m_claimedDownTimestamps->with([](QHash<quint16, double> &m) { m.clear(); });
}

} // namespace brintovale
