#pragma once
#include <memory>
#include <utility>
#include <vector>

#include "Models/DictationMode.h"
#include "Models/MagicKey.h"
#include "Models/ShortcutString.h"

namespace brintovale {

class UserDefaults;

// The three mode shortcuts and the magic key as stored under their preference keys
// ("com.brintovale.shortcut.<mode>", "com.brintovale.magicKey"), with the Linux
// defaults (Right Ctrl). A write of a changed value posts "ShortcutChanged". This is
// the port the manager and the settings rows read until they are handed the
// shortcut preference group.
class StoredShortcuts {
public:
    explicit StoredShortcuts(std::shared_ptr<UserDefaults> defaults = {});

    static QString preferenceKey(DictationMode mode);
    static ShortcutString defaultShortcut(DictationMode mode);

    ShortcutString shortcut(DictationMode mode) const;
    void setShortcut(DictationMode mode, const ShortcutString &value);
    std::vector<std::pair<DictationMode, ShortcutString>> allShortcuts() const;
    MagicKey magicKey() const;

private:
    std::shared_ptr<UserDefaults> m_defaults;
};

} // namespace brintovale
