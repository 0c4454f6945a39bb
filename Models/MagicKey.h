#pragma once
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

namespace brintovale {

// The trigger modifier the user picked. Declaration order is the order choosers list it.
enum class MagicKey { fn, control, controlRight, option, optionRight, command, commandRight };

namespace MagicKeys {

const QList<MagicKey> &allCases();
QString rawValue(MagicKey key);
// Exact match of the seven raw values; anything else (including "Fn") gives none.
std::optional<MagicKey> fromRawValue(const QString &raw);
// The key code set of the key (one element).
QSet<quint16> keyCodes(MagicKey key);
// The key name used inside shortcut strings ("Fn", "LeftCtrl", "RightCtrl", ...).
QString shortcutName(MagicKey key);
// Where the key sits, as a Chinese lookup text.
QString locationHintKey(MagicKey key);
// The location hint in the interface language: English for codes starting with "en",
// the Chinese text otherwise.
QString locationHint(MagicKey key, const QString &language = QStringLiteral("zh"));

} // namespace MagicKeys

inline size_t qHash(MagicKey key, size_t seed = 0) noexcept { return ::qHash(MagicKeys::rawValue(key), seed); }

} // namespace brintovale
