/*
 * Reads and writes shortcut preferences through UserDefaults and keeps no copy of its own, so a
 * read gives whatever the store returns at that moment. Shortcut reads and writes share
 * preferenceKey, and a read falls back to defaultShortcut when nothing is stored. The magic key is
 * only read here.
 */
#include "Services/Shortcuts/StoredShortcuts.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/UserDefaults.h"

namespace brintovale {

StoredShortcuts::StoredShortcuts(std::shared_ptr<UserDefaults> defaults)
    : m_defaults(defaults ? std::move(defaults) : UserDefaults::standard())
{
}

QString StoredShortcuts::preferenceKey(DictationMode mode)
{
    return QStringLiteral("com.brintovale.shortcut.") + rawValue(mode);
}

ShortcutString StoredShortcuts::defaultShortcut(DictationMode mode)
{
    switch (mode) {
    case DictationMode::dictate: return ShortcutString("RightCtrl");
    case DictationMode::translate: return ShortcutString("RightCtrl+LeftShift");
    case DictationMode::askAnything: return ShortcutString("RightCtrl+Space");
    }
    return {};
}

ShortcutString StoredShortcuts::shortcut(DictationMode mode) const
{
    const auto stored = m_defaults->optString(preferenceKey(mode));
    return stored ? ShortcutString(*stored) : defaultShortcut(mode);
}

void StoredShortcuts::setShortcut(DictationMode mode, const ShortcutString &value)
{
    // The comparison is with the effective value, so setting RightCtrl for dictate while nothing
    // is stored writes no entry and posts nothing.
    if (shortcut(mode) == value) return;
    m_defaults->set(preferenceKey(mode), value.rawValue);
    // Posted after the write, so that an observer that calls shortcut() gets the new value.
    NotificationCenter::shared().post(QStringLiteral("ShortcutChanged"));
}

std::vector<std::pair<DictationMode, ShortcutString>> StoredShortcuts::allShortcuts() const
{
    return {{DictationMode::dictate, shortcut(DictationMode::dictate)},
            {DictationMode::translate, shortcut(DictationMode::translate)},
            {DictationMode::askAnything, shortcut(DictationMode::askAnything)}};
}

MagicKey StoredShortcuts::magicKey() const
{
    const auto stored = m_defaults->optString(QStringLiteral("com.brintovale.magicKey"));
    // A stored value that fromRawValue does not recognise counts as absent, and the default key is
    // used.
    if (stored)
        if (const auto key = MagicKeys::fromRawValue(*stored)) return *key;
    return MagicKey::controlRight;
}

} // namespace brintovale
