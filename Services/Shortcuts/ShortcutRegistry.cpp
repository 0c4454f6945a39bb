#include "Services/Shortcuts/ShortcutRegistry.h"

#include <algorithm>

namespace brintovale {

ShortcutRegistry::ShortcutRegistry(const std::vector<std::pair<DictationMode, ShortcutString>> &pairs)
    : ShortcutRegistry(pairs, Config{})
{
}

ShortcutRegistry::ShortcutRegistry(const std::vector<std::pair<DictationMode, ShortcutString>> &pairs,
                                   Config cfg)
    : config(cfg)
{
    for (const auto &[mode, shortcut] : pairs) bindings.push_back({mode, shortcut});
}

const QHash<quint16, ShortcutRegistry::ModifierFamily> &ShortcutRegistry::keyCodeToModifierFamily()
{
    static const QHash<quint16, ModifierFamily> table{
        {KeyCodes::fn, ModifierFamily::function},       {KeyCodes::leftCtrl, ModifierFamily::control},
        {KeyCodes::rightCtrl, ModifierFamily::control}, {KeyCodes::leftOption, ModifierFamily::option},
        {KeyCodes::rightOption, ModifierFamily::option}, {KeyCodes::leftCmd, ModifierFamily::command},
        {KeyCodes::rightCmd, ModifierFamily::command},  {KeyCodes::leftShift, ModifierFamily::shift},
        {KeyCodes::rightShift, ModifierFamily::shift},
    };
    return table;
}

const QSet<quint16> &ShortcutRegistry::trackedModifierKeyCodes()
{
    static const QSet<quint16> set = [] {
        QSet<quint16> s;
        for (auto it = keyCodeToModifierFamily().begin(); it != keyCodeToModifierFamily().end(); ++it)
            s.insert(it.key());
        return s;
    }();
    return set;
}

const QSet<quint16> &ShortcutRegistry::shiftKeyCodes()
{
    static const QSet<quint16> set{KeyCodes::leftShift, KeyCodes::rightShift};
    return set;
}

const QHash<quint16, quint64> &ShortcutRegistry::keyCodeToEventFlag()
{
    static const QHash<quint16, quint64> table{{KeyCodes::fn, ModifierFlags::function}};
    return table;
}

QString ShortcutRegistry::familyRawValue(ModifierFamily family)
{
    switch (family) {
    case ModifierFamily::function: return QStringLiteral("function");
    case ModifierFamily::control: return QStringLiteral("control");
    case ModifierFamily::option: return QStringLiteral("option");
    case ModifierFamily::command: return QStringLiteral("command");
    case ModifierFamily::shift: return QStringLiteral("shift");
    }
    return {};
}

std::optional<quint16> ShortcutRegistry::triggerKeyOf(const ShortcutString &shortcut)
{
    const QStringList mods = shortcut.modifierComponents();
    if (mods.isEmpty()) return std::nullopt;
    const auto it = ShortcutString::nameToKeyCode().constFind(mods.first());
    if (it == ShortcutString::nameToKeyCode().constEnd()) return std::nullopt;
    return *it;
}

QList<quint16> ShortcutRegistry::keyCodesOf(const ShortcutString &shortcut)
{
    QList<quint16> codes;
    for (const QString &c : shortcut.components()) {
        const auto it = ShortcutString::nameToKeyCode().constFind(c);
        if (it != ShortcutString::nameToKeyCode().constEnd()) codes << *it;
    }
    return codes;
}

QList<quint16> ShortcutRegistry::secondaryKeysOf(const ShortcutString &shortcut)
{
    const auto trigger = triggerKeyOf(shortcut);
    QList<quint16> out;
    for (quint16 code : keyCodesOf(shortcut)) {
        const bool secondary = !ShortcutString::modifierKeyCodes().contains(code) || shiftKeyCodes().contains(code);
        if (secondary && (!trigger || code != *trigger)) out << code;
    }
    return out;
}

QSet<quint16> ShortcutRegistry::spaceTriggerKeyCodes() const
{
    QSet<quint16> out;
    for (const Binding &b : bindings) {
        if (!b.shortcut.components().contains(QLatin1String("Space"))) continue;
        const QStringList mods = b.shortcut.modifierComponents();
        if (mods.isEmpty()) continue;
        const auto it = ShortcutString::nameToKeyCode().constFind(mods.first());
        if (it != ShortcutString::nameToKeyCode().constEnd()) out.insert(*it);
    }
    return out;
}

std::optional<ShortcutRegistry::Binding> ShortcutRegistry::spaceChordMatch(const QSet<quint16> &activeKeyCodes) const
{
    std::optional<Binding> best;
    for (const Binding &b : bindings) {
        const QStringList parts = b.shortcut.components();
        if (!parts.contains(QLatin1String("Space")) || !b.shortcut.matches(activeKeyCodes)) continue;
        if (!best || parts.size() > best->shortcut.components().size()) best = b;
    }
    return best;
}

bool ShortcutRegistry::matchesFreshness(const ShortcutString &shortcut, const QSet<quint16> &activeKeyCodes,
                                        const KeyTimestamps &timestamps, double eventTimestamp) const
{
    if (!shortcut.matches(activeKeyCodes)) return false;
    for (quint16 key : secondaryKeysOf(shortcut)) {
        const auto it = timestamps.constFind(key);
        if (it == timestamps.constEnd()) return false;
        if (*it < eventTimestamp - config.secondaryKeyFreshnessWindow) return false;
    }
    return true;
}

std::optional<ShortcutRegistry::Binding> ShortcutRegistry::freshnessMatch(const QSet<quint16> &activeKeyCodes,
                                                                          const KeyTimestamps &timestamps,
                                                                          double eventTimestamp) const
{
    std::optional<Binding> best;
    for (const Binding &b : bindings) {
        if (!matchesFreshness(b.shortcut, activeKeyCodes, timestamps, eventTimestamp)) continue;
        if (!best || b.shortcut.components().size() > best->shortcut.components().size()) best = b;
    }
    return best;
}

bool ShortcutRegistry::isPrefixAmbiguous(const Binding &binding) const
{
    if (binding.shortcut.components().size() != 1) return false;
    const QStringList mods = binding.shortcut.modifierComponents();
    if (mods.isEmpty()) return false;
    for (const Binding &other : bindings) {
        if (other.shortcut.rawValue == binding.shortcut.rawValue) continue;
        if (other.shortcut.rawValue.split(QLatin1Char('+')).size() < 2) continue;
        const QStringList otherMods = other.shortcut.modifierComponents();
        if (!otherMods.isEmpty() && otherMods.first() == mods.first()) return true;
    }
    return false;
}

bool ShortcutRegistry::needsEventTapFallback(const Binding &binding, bool isSpaceEventTapAvailable,
                                             bool isAccessibilityGranted) const
{
    if (isSpaceEventTapAvailable || isAccessibilityGranted) return false;
    if (binding.shortcut.components().size() != 1) return false;
    const QStringList mods = binding.shortcut.modifierComponents();
    if (mods.isEmpty()) return false;
    for (const Binding &other : bindings) {
        const QStringList parts = other.shortcut.components();
        if (!parts.contains(QLatin1String("Space")) || parts.size() <= 1) continue;
        const QStringList otherMods = other.shortcut.modifierComponents();
        if (!otherMods.isEmpty() && otherMods.first() == mods.first()) return true;
    }
    return false;
}

bool ShortcutRegistry::usesOnlyConfiguredKeys(const QSet<quint16> &activeKeyCodes) const
{
    QSet<quint16> configured;
    for (const Binding &b : bindings)
        for (quint16 c : keyCodesOf(b.shortcut)) configured.insert(c);
    for (quint16 held : activeKeyCodes) {
        if (shiftKeyCodes().contains(held)) continue;
        if (!configured.contains(held)) return false;
    }
    return true;
}

std::optional<quint16> ShortcutRegistry::triggerKeyCode(quint64 flags, const QSet<quint16> &configuredKeyCodes)
{
    QList<quint16> sorted(configuredKeyCodes.begin(), configuredKeyCodes.end());
    std::sort(sorted.begin(), sorted.end());
    for (quint16 code : sorted) {
        const auto it = keyCodeToEventFlag().constFind(code);
        if (it != keyCodeToEventFlag().constEnd() && (flags & *it) == *it) return code;
    }
    return std::nullopt;
}

} // namespace brintovale
