#pragma once
#include "Platform/Keys/KeyTable.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace brintovale {

struct FeatureTrigger;

// One keyboard shortcut written as key names joined by "+". Any text is accepted.
class ShortcutString {
public:
    ShortcutString() = default;
    explicit ShortcutString(QString raw) : rawValue(std::move(raw)) {}

    QString rawValue;

    bool operator==(const ShortcutString &other) const { return rawValue == other.rawValue; }

    // Split at "+", empty pieces dropped, no trimming.
    QStringList components() const;
    // components() without "Space" and "Tab"; the first is the trigger key.
    QStringList modifierComponents() const;
    // Every component has a key code and is in the set. No components: always true.
    bool matches(const QSet<quint16> &activeKeyCodes) const;
    QString displayName() const;
    QStringList keyCaps() const;

    static ShortcutString from(const FeatureTrigger &trigger);
    // Names in press order; unknown codes skipped; none when nothing is left.
    static std::optional<ShortcutString> fromOrderedKeyCodes(const QList<quint16> &keyCodes);

    static const QHash<quint16, QString> &keyCodeToName();
    static const QHash<QString, quint16> &nameToKeyCode();
    static const QHash<quint16, quint64> &keyCodeToModifierFlag();
    static const QSet<quint16> &modifierKeyCodes();
    // Display text and key-cap label of one name (unknown names unchanged).
    static QString displayText(const QString &name);
    static QString keyCapLabel(const QString &name);
};

inline size_t qHash(const ShortcutString &s, size_t seed = 0) noexcept { return ::qHash(s.rawValue, seed); }

} // namespace brintovale
