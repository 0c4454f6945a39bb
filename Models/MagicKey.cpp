#include "Models/MagicKey.h"

namespace brintovale::MagicKeys {

namespace {
struct Row {
    MagicKey key;
    const char *raw;
    quint16 keyCode;
    const char *name;
    const char *hint;
    const char *englishHint;
};

const Row kRows[] = {
    {MagicKey::fn, "fn", 63, "Fn", "键盘左下角的 Fn (🌐) 键", "The Fn (🌐) key at the bottom left of the keyboard"},
    {MagicKey::control, "control", 59, "LeftCtrl", "键盘左下角", "Bottom left of the keyboard"},
    {MagicKey::controlRight, "controlRight", 62, "RightCtrl", "键盘右下角", "Bottom right of the keyboard"},
    {MagicKey::option, "option", 58, "LeftOption", "左 Command 旁", "Next to the left Command key"},
    {MagicKey::optionRight, "optionRight", 61, "RightOption", "右 Command 旁", "Next to the right Command key"},
    {MagicKey::command, "command", 55, "LeftCmd", "空格左侧", "Left of the space bar"},
    {MagicKey::commandRight, "commandRight", 54, "RightCmd", "空格右侧", "Right of the space bar"},
};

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

QString locationHintKey(MagicKey key) { return QString::fromUtf8(row(key).hint); }

QString locationHint(MagicKey key, const QString &language)
{
    if (language.startsWith(QLatin1String("en"))) return QString::fromUtf8(row(key).englishHint);
    return locationHintKey(key);
}

} // namespace brintovale::MagicKeys
