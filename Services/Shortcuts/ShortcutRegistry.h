#pragma once
#include <QHash>
#include <QList>
#include <QSet>
#include <optional>
#include <utility>
#include <vector>

#include "Models/DictationMode.h"
#include "Models/ShortcutString.h"

namespace brintovale {

using KeyTimestamps = QHash<quint16, double>;

// The configured shortcuts with their modes, the engine's timing constants and the
// matching rules that do not depend on router state. Pure; rebuilt wherever needed.
class ShortcutRegistry {
public:
    struct Config {
        double fnKeyUpDebounce = 0.03;
        double chordDisambiguationDelay = 0.18;
        double modeUpgradeWindow = 0.5;
        double duplicateActivationWindow = 0.15;
        double pushToTalkHoldDuration = 0.4;
        double secondaryKeyFreshnessWindow = 1.0;
        double stuckResetTimeout = 5.0;
        bool operator==(const Config &) const = default;
    };

    struct Binding {
        DictationMode mode = DictationMode::dictate;
        ShortcutString shortcut;
        bool operator==(const Binding &) const = default;
    };

    enum class ModifierFamily { function, control, option, command, shift };

    ShortcutRegistry() = default;
    explicit ShortcutRegistry(const std::vector<std::pair<DictationMode, ShortcutString>> &pairs);
    ShortcutRegistry(const std::vector<std::pair<DictationMode, ShortcutString>> &pairs, Config config);

    Config config;
    std::vector<Binding> bindings;

    bool operator==(const ShortcutRegistry &) const = default;

    static const QHash<quint16, ModifierFamily> &keyCodeToModifierFamily();
    static const QSet<quint16> &trackedModifierKeyCodes();
    static const QSet<quint16> &shiftKeyCodes();
    // Only Fn has an event flag that names the key itself.
    static const QHash<quint16, quint64> &keyCodeToEventFlag();
    static QString familyRawValue(ModifierFamily family);

    // Key code of the first modifier component, if it has one.
    static std::optional<quint16> triggerKeyOf(const ShortcutString &shortcut);
    // Key codes of the components in order, unknown names skipped.
    static QList<quint16> keyCodesOf(const ShortcutString &shortcut);
    // Non-modifier keys plus the Shift keys, without the trigger key.
    static QList<quint16> secondaryKeysOf(const ShortcutString &shortcut);

    QSet<quint16> spaceTriggerKeyCodes() const;
    std::optional<Binding> spaceChordMatch(const QSet<quint16> &activeKeyCodes) const;
    std::optional<Binding> freshnessMatch(const QSet<quint16> &activeKeyCodes, const KeyTimestamps &timestamps,
                                          double eventTimestamp) const;
    bool matchesFreshness(const ShortcutString &shortcut, const QSet<quint16> &activeKeyCodes,
                          const KeyTimestamps &timestamps, double eventTimestamp) const;
    bool isPrefixAmbiguous(const Binding &binding) const;
    bool needsEventTapFallback(const Binding &binding, bool isSpaceEventTapAvailable,
                               bool isAccessibilityGranted) const;
    bool usesOnlyConfiguredKeys(const QSet<quint16> &activeKeyCodes) const;
    // Which configured trigger key the event flags show as held (only Fn can be found this way).
    static std::optional<quint16> triggerKeyCode(quint64 flags, const QSet<quint16> &configuredKeyCodes);
};

inline size_t qHash(ShortcutRegistry::ModifierFamily f, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(f), seed);
}

} // namespace brintovale
