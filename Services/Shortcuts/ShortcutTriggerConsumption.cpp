/*
 * Sorts each event of a trigger key by its time against spaceTimestamp and remembers what was
 * seen, so press and release may arrive in either order.
 */
#include "Services/Shortcuts/ShortcutTriggerConsumption.h"

namespace brintovale {

ShortcutTriggerConsumptionResult ShortcutTriggerConsumption::observe(const ShortcutTriggerEvent &event)
{
    using R = ShortcutTriggerConsumptionResult;
    const double t = event.timestamp;
    if (event.kind == ShortcutTriggerEvent::Kind::up) {
        // With Space at 5.0, a release at 5.2 belongs to the claimed press, while one at 4.9 ended
        // an earlier press.
        if (t >= spaceTimestamp) {
            releaseObserved = true;
            return R::consumedRelease;
        }
        return R::unrelated;
    }
    if (t > spaceTimestamp) return R::laterPress;
    // The first press at or before Space fixes the time; a repeat with the same stamp gets the
    // consumed answer again, and another stamp is unrelated.
    if (!downTimestamp) {
        downTimestamp = t;
    } else if (*downTimestamp != t) {
        return R::unrelated;
    } else if (downObserved) {
        return releaseObserved ? R::consumedPressReleased : R::consumedPress;
    }
    downObserved = true;
    return releaseObserved ? R::consumedPressReleased : R::consumedPress;
}

const char *toString(ShortcutTriggerConsumptionResult result)
{
    switch (result) {
    case ShortcutTriggerConsumptionResult::consumedPress: return "consumedPress";
    case ShortcutTriggerConsumptionResult::consumedPressReleased: return "consumedPressReleased";
    case ShortcutTriggerConsumptionResult::unrelated: return "unrelated";
    case ShortcutTriggerConsumptionResult::consumedRelease: return "consumedRelease";
    case ShortcutTriggerConsumptionResult::laterPress: return "laterPress";
    }
    return "?";
}

} // namespace brintovale
