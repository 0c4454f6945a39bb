#pragma once
#include <optional>

namespace brintovale {

// What the modifier path saw of a trigger key.
struct ShortcutTriggerEvent {
    enum class Kind { down, up };
    Kind kind = Kind::down;
    double timestamp = 0;
    static ShortcutTriggerEvent down(double t) { return {Kind::down, t}; }
    static ShortcutTriggerEvent up(double t) { return {Kind::up, t}; }
};

// What the router is told about one modifier event of a trigger key.
enum class ShortcutTriggerConsumptionResult { consumedPress, consumedPressReleased, unrelated, consumedRelease, laterPress };

// One Space press claimed for a held trigger key, reconciled with the trigger's own
// press and release as the modifier path reports them.
struct ShortcutTriggerConsumption {
    double spaceTimestamp = 0;
    std::optional<double> minimumDownTimestamp;
    std::optional<double> downTimestamp;
    bool downObserved = false;
    bool releaseObserved = false;

    bool operator==(const ShortcutTriggerConsumption &) const = default;

    bool isFinished() const { return downObserved && releaseObserved; }
    ShortcutTriggerConsumptionResult observe(const ShortcutTriggerEvent &event);
};

const char *toString(ShortcutTriggerConsumptionResult result);

} // namespace brintovale
