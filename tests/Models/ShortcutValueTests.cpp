/*
 * Pins down the value types behind keyboard shortcuts. ShortcutString keeps names joined by plus
 * signs, splits them for matching and display, and can be built from a FeatureTrigger or from
 * pressed key codes. FeatureTrigger pairs a MagicKey with an optional secondary key and
 * round-trips through JSON, so the raw names tested here are also a stored format.
 */
#include <gtest/gtest.h>

#include "Models/FeatureTrigger.h"
#include "Models/ShortcutString.h"

using namespace brintovale;

namespace {
QSet<quint16> keys(std::initializer_list<quint16> l) { return QSet<quint16>(l); }
}

// Empty pieces vanish, so stray, doubled or trailing plus signs do no harm, and order is kept.
// Pieces are not trimmed: " Fn" keeps its space and still lands among the modifiers, while Space
// and Tab do not.
TEST(ShortcutString, ComponentsAndModifierComponents)
{
    struct Case { const char *raw; QStringList components; QStringList modifiers; };
    const Case cases[] = {
        {"", {}, {}},
        {"Fn+", {"Fn"}, {"Fn"}},
        {"Fn++Space", {"Fn", "Space"}, {"Fn"}},
        {"+Fn+Space+", {"Fn", "Space"}, {"Fn"}},
        {"Tab+Fn+Space", {"Tab", "Fn", "Space"}, {"Fn"}},
        {"Space", {"Space"}, {}},
        {" Fn", {" Fn"}, {" Fn"}},
    };
    for (const Case &c : cases) {
        const ShortcutString s(QString::fromUtf8(c.raw));
        EXPECT_EQ(s.components(), c.components) << c.raw;
        EXPECT_EQ(s.modifierComponents(), c.modifiers) << c.raw;
    }
}

// Matching asks whether the required keys are all down, so extra ones are allowed: 63 and 49
// satisfy Fn+Space even with 56 held. A name without a key code, such as Hyper, can't be
// satisfied, and left and right keys are distinct.
TEST(ShortcutString, Matching)
{
    EXPECT_TRUE(ShortcutString("Fn+Space").matches(keys({63, 49})));
    EXPECT_TRUE(ShortcutString("Fn+Space").matches(keys({63, 49, 56})));
    EXPECT_FALSE(ShortcutString("Fn+Space").matches(keys({63})));
    EXPECT_FALSE(ShortcutString("Fn+Hyper").matches(keys({63, 49, 56, 59, 62})));
    EXPECT_TRUE(ShortcutString("").matches({}));
    EXPECT_TRUE(ShortcutString("RightCtrl").matches(keys({62})));
    EXPECT_FALSE(ShortcutString("RightCtrl").matches(keys({59})));
}

// The two forms word some keys differently: Control in the display name, Ctrl on a key cap.
// Unknown names pass through unchanged.
TEST(ShortcutString, DisplayAndKeyCaps)
{
    EXPECT_EQ(ShortcutString("Fn+LeftShift").displayName(), QStringLiteral("Fn + Left Shift"));
    EXPECT_EQ(ShortcutString("Fn+Space").displayName(), QStringLiteral("Fn + Space"));
    EXPECT_EQ(ShortcutString("Fn+Hyper").displayName(), QStringLiteral("Fn + Hyper"));
    EXPECT_EQ(ShortcutString("").displayName(), QString());
    EXPECT_EQ(ShortcutString("RightCtrl+LeftCmd").displayName(), QStringLiteral("Right Control + Left Super"));
    EXPECT_EQ(ShortcutString("RightCmd+Space").keyCaps(), (QStringList{"Right Super", "Space"}));
    EXPECT_EQ(ShortcutString("LeftCtrl+Odd").keyCaps(), (QStringList{"Left Ctrl", "Odd"}));
}

TEST(ShortcutString, FromTriggerAndFromKeyCodes)
{
    using S = FeatureTrigger::SecondaryKey;
    // A trigger's shift has no side, so it is written as LeftShift; plain control likewise becomes
    // LeftCtrl.
    EXPECT_EQ(ShortcutString::from(FeatureTrigger{MagicKey::commandRight, S::space}).rawValue, "RightCmd+Space");
    EXPECT_EQ(ShortcutString::from(FeatureTrigger{MagicKey::optionRight, S::shift}).rawValue,
              "RightOption+LeftShift");
    EXPECT_EQ(ShortcutString::from(FeatureTrigger{MagicKey::control, std::nullopt}).rawValue, "LeftCtrl");
    EXPECT_EQ(ShortcutString::from(FeatureTrigger{MagicKey::controlRight, S::space}).rawValue, "RightCtrl+Space");

    // Codes keep their pressed order and duplicates stay. Unknown codes are dropped, so 63 and 12
    // give just Fn, and the result is nullopt when no known code remains.
    struct Case { QList<quint16> codes; std::optional<QString> raw; };
    const Case cases[] = {
        {{63, 49}, QStringLiteral("Fn+Space")},
        {{49, 63}, QStringLiteral("Space+Fn")},
        {{63, 12}, QStringLiteral("Fn")},
        {{12}, std::nullopt},
        {{}, std::nullopt},
        {{56, 56}, QStringLiteral("LeftShift+LeftShift")},
    };
    for (const Case &c : cases) {
        const auto s = ShortcutString::fromOrderedKeyCodes(c.codes);
        ASSERT_EQ(s.has_value(), c.raw.has_value());
        if (s) {
            EXPECT_EQ(s->rawValue, *c.raw);
        }
    }
}

TEST(ShortcutString, Tables)
{
    EXPECT_EQ(ShortcutString::keyCodeToName().size(), 11);
    // The reverse lookup must return the same code, which also proves that no two codes share a
    // name.
    for (auto it = ShortcutString::keyCodeToName().begin(); it != ShortcutString::keyCodeToName().end(); ++it)
        EXPECT_EQ(ShortcutString::nameToKeyCode().value(it.value()), it.key());
    EXPECT_EQ(ShortcutString::modifierKeyCodes(), keys({63, 59, 62, 58, 61, 55, 54, 56, 60}));
    EXPECT_FALSE(ShortcutString::keyCodeToModifierFlag().contains(49));
    EXPECT_EQ(ShortcutString::keyCodeToModifierFlag().value(62), ModifierFlags::control);
}

TEST(MagicKey, RawValuesAndKeys)
{
    EXPECT_EQ(MagicKeys::allCases().size(), 7);
    for (MagicKey k : MagicKeys::allCases()) EXPECT_EQ(MagicKeys::fromRawValue(MagicKeys::rawValue(k)), k);
    // Raw values are case-sensitive, so the shortcut name "Fn" is not a valid MagicKey value.
    EXPECT_FALSE(MagicKeys::fromRawValue("Fn").has_value());
    EXPECT_EQ(MagicKeys::fromRawValue("fn"), MagicKey::fn);
    EXPECT_EQ(MagicKeys::keyCodes(MagicKey::controlRight), keys({62}));
    EXPECT_EQ(MagicKeys::locationHint(MagicKey::controlRight), QString::fromUtf8("键盘右下角"));
    EXPECT_NE(MagicKeys::locationHint(MagicKey::controlRight, "en-US"), QString::fromUtf8("键盘右下角"));
}

// A missing secondary and a null one mean the same, and unknown fields are ignored. A missing
// modifier or an unknown value rejects the whole object instead of falling back to a default.
// Writing leaves out an absent secondary.
TEST(FeatureTrigger, JsonForm)
{
    auto fn = FeatureTrigger::fromJson(R"({"modifier":"fn"})");
    ASSERT_TRUE(fn);
    EXPECT_EQ(*fn, (FeatureTrigger{MagicKey::fn, std::nullopt}));
    EXPECT_EQ(FeatureTrigger::fromJson(R"({"modifier":"fn","secondary":null})"), fn);
    EXPECT_EQ(FeatureTrigger::fromJson(R"({"modifier":"fn","secondary":"shift","x":1})"),
              (FeatureTrigger{MagicKey::fn, FeatureTrigger::SecondaryKey::shift}));
    EXPECT_FALSE(FeatureTrigger::fromJson(R"({"modifier":"fnKey"})"));
    EXPECT_FALSE(FeatureTrigger::fromJson(R"({"secondary":"space"})"));
    EXPECT_FALSE(FeatureTrigger::fromJson(R"({"modifier":"fn","secondary":"tab"})"));
    EXPECT_EQ(FeatureTrigger{}.toJson(), QByteArray(R"({"modifier":"fn"})"));
    const FeatureTrigger t{MagicKey::controlRight, FeatureTrigger::SecondaryKey::space};
    EXPECT_EQ(FeatureTrigger::fromJson(t.toJson()), t);
    EXPECT_NE(qHash(t), qHash(FeatureTrigger{MagicKey::controlRight, std::nullopt}));
}
