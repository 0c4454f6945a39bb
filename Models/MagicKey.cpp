/*
 * Describes the magic keys in one table, from which the lookups take their raw value, key code,
 * shortcut name and location hint. Calls by key go through row(), while fromRawValue() searches
 * the raw column in the other direction. A new key needs an enumerator, a table row and an entry
 * in allCases(), since nothing ties the three together.
 */
#include "Models/MagicKey.h"

#include "Models/L10n.h"

namespace brintovale::MagicKeys {

namespace {
struct Row {
    MagicKey key;
    const char *raw;
    quint16 keyCode;
    const char *name;
    const char *hint;
};

// Where each key sits on a PC keyboard, by its Linux name.
const Row kRows[] = {
    {MagicKey::fn, "fn", 63, "Fn", "键盘左下角的 Fn 键"},
    {MagicKey::control, "control", 59, "LeftCtrl", "键盘左下角"},
    {MagicKey::controlRight, "controlRight", 62, "RightCtrl", "键盘右下角"},
    {MagicKey::option, "option", 58, "LeftOption", "空格左侧的 Alt 键"},
    {MagicKey::optionRight, "optionRight", 61, "RightOption", "空格右侧的 Alt 键"},
    {MagicKey::command, "command", 55, "LeftCmd", "左侧的 Super 键（Windows 徽标键）"},
    {MagicKey::commandRight, "commandRight", 54, "RightCmd", "右侧的 Super 键"},
};

// A key without a row silently gets the first one, so it would report the raw value "fn" and read
// back as MagicKey::fn.
const Row &row(MagicKey key)
{
    for (const Row &r : kRows)
        if (r.key == key) return r;
    return kRows[0];
}
} // namespace

const QList<MagicKey> &allCases()
{
    static const QList<MagicKey> all{MagicKey::fn,     MagicKey::control,     MagicKey::controlRight,
                                     MagicKey::option, MagicKey::optionRight, MagicKey::command,
                                     MagicKey::commandRight};
    return all;
}

QString rawValue(MagicKey key) { return QString::fromLatin1(row(key).raw); }

std::optional<MagicKey> fromRawValue(const QString &raw)
{
    for (const Row &r : kRows)
        if (raw == QLatin1String(r.raw)) return r.key;
    return std::nullopt;
}

QSet<quint16> keyCodes(MagicKey key) { return {row(key).keyCode}; }

QString shortcutName(MagicKey key) { return QString::fromLatin1(row(key).name); }

// The hints are Chinese and need UTF-8 decoding, unlike the ASCII columns. The text doubles as the
// L10n key, so rewording a hint also means changing its English entry.
QString locationHintKey(MagicKey key) { return QString::fromUtf8(row(key).hint); }

QString locationHint(MagicKey key, const QString &language) { return L10n::translated(locationHintKey(key), language); }

} // namespace brintovale::MagicKeys
