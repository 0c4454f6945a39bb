// The pure learning rules: scoping an edit to the delivered text, the token
// diff into replacement pairs, eligibility, evidence strength and the checks of
// model-proposed items.
#include "Services/Vocabulary/VocabularyCorrectionStrategy.h"

#include <gtest/gtest.h>

using namespace brintovale;
using S = VocabularyCorrectionStrategy;

namespace {

// Flattens the pairs into the notation of the expected column, so a mismatch prints as readable
// text. A list without pairs joins to an empty string and needs no special case.
QString str(const QList<ReplacementPair> &pairs)
{
    QStringList out;
    for (const auto &[o, n] : pairs)
        out << o + QStringLiteral("→") + n;
    return out.join(QStringLiteral(" | "));
}

// Each call makes a new elementID, so a test that compares identities has to keep the snapshot it
// started from.
AXDeliverySnapshot snap(const QString &value, std::optional<AXTextSelection> sel, bool secure = false)
{
    AXDeliverySnapshot s;
    s.stableID = QStringLiteral("42:AXTextField");
    s.elementID = QUuid::createUuid();
    s.value = value;
    s.isSecure = secure;
    s.selectedRange = sel;
    return s;
}

} // namespace

TEST(CorrectionExtraction, EditsYieldTheExpectedPairs)
{
    struct Case {
        const char *delivered;
        const char *before;
        const char *after;
        // Where the delivery sits in before, as start and length in UTF-16 units; left unset, the
        // code has to locate it itself.
        std::optional<Utf16Range> range;
        const char *expected; // pairs joined as old→new, " | " between pairs
    };
    // The ranges can be checked by counting: "Ice Cream | " is 12 units, so the second copy is
    // {12, 9}, and "Notes: " is 7, so the 28-unit sentence after it is {7, 28}. A term changed
    // twice is expected as a single pair, as in the KIF rows.
    const Case cases[] = {
        {"Ice Cream", "Ice Cream", "iScreen", {}, "Ice Cream→iScreen"},
        {"I scream.", "I scream.", "iScreen", {}, "I scream.→iScreen"},
        {"KIF and KIF", "KIF and KIF", "Cave and Cave", {}, "KIF→Cave"},
        {"KIF KIF", "KIF KIF", "Cave Cave", {}, "KIF→Cave"},
        {"iScreen", "iScreen", "IScreen", {}, ""},
        {"Ice Cream", "Ice Cream", "IceCream", {}, "Ice Cream→IceCream"},
        {"Ice Cream", "Ice Cream", " Ice Cream ", {}, ""},
        {"保留2天", "保留2天", "保留7天", {}, ""},
        {"三百", "三百", "300", {}, ""},
        {"三月五号", "三月五号", "3/5", {}, ""},
        {"Ice Cream", "Ice Cream | Ice Cream", "Ice Cream | iScreen", Utf16Range{12, 9}, "Ice Cream→iScreen"},
        {"Ice Cream", "Ice Cream | Ice Cream", "Ice Cream | iScreen", {}, ""},
        {"Ice Cream", "prefix unrelated", "prefix iScreen", {}, ""},
        // The worked example: the dictation behind a prefix, a changed term twice and a trailing insertion.
        {"we shipped KIF and KIF today", "Notes: we shipped KIF and KIF today", "Notes: we shipped Cave and Cave today!",
         Utf16Range{7, 28}, "KIF→Cave"},
        // Chinese: a misrecognised name inside a sentence.
        {"我们明天去常州开会", "我们明天去常州开会", "我们明天去沧州开会", {}, "常州→沧州"},
        // Mixed scripts: an English product name in a Chinese sentence.
        {"请打开 wei xin 小程序", "请打开 wei xin 小程序", "请打开 WeChat 小程序", {}, "wei xin→WeChat"},
        // A rewrite of a long sentence is no correction.
        {"the meeting is moved to the large room upstairs", "the meeting is moved to the large room upstairs",
         "please cancel everything planned for Friday evening", {}, ""},
    };
    for (const Case &c : cases) {
        const auto pairs = S::extractCorrections(QString::fromUtf8(c.delivered), QString::fromUtf8(c.before),
                                                 QString::fromUtf8(c.after), c.range);
        EXPECT_EQ(str(pairs), QString::fromUtf8(c.expected)) << c.before << " -> " << c.after;
    }
}

// The structural diff sits below the eligibility filter: the same number edits that yield no pair
// in the table above do appear here as replacements.
TEST(CorrectionExtraction, NumberAndDateChangesAreStructuralButNotEligible)
{
    const auto number = S::extractStructuralReplacements("三百", "三百", "300", std::nullopt);
    ASSERT_TRUE(number);
    ASSERT_EQ(number->replacements.size(), 1);
    EXPECT_EQ(number->replacements[0].old, QStringLiteral("三百"));
    const auto keep = S::extractStructuralReplacements("保留2天", "保留2天", "保留7天", std::nullopt);
    ASSERT_TRUE(keep);
    // Checks just that something was replaced, without pinning whether the unit is the digit or
    // the digit with its neighbours.
    EXPECT_FALSE(keep->replacements.isEmpty());
    // Out of scope: nothing at all, not an empty result.
    EXPECT_FALSE(S::extractStructuralReplacements("Ice Cream", "prefix unrelated", "prefix iScreen", std::nullopt));
}

TEST(CorrectionExtraction, MoreThanFiveHundredTokensAreNotAligned)
{
    QString longText;
    // Each pass adds a word and a space, and spaces are tokens too, so 300 passes give at least
    // 600 tokens and cross the limit.
    for (int i = 0; i < 300; ++i)
        longText += QStringLiteral("w%1 ").arg(i);
    const auto diff = S::extractStructuralReplacements(longText, longText, longText + QStringLiteral("KIF"), std::nullopt);
    // Too long differs from out of scope: the result is present but holds no replacements.
    ASSERT_TRUE(diff);
    EXPECT_TRUE(diff->replacements.isEmpty());
}

// Tokenizing must lose nothing, including punctuation, runs of spaces, a surrogate pair and empty
// input.
TEST(CorrectionExtraction, TokensJoinBackToTheText)
{
    for (const QString &text : {QStringLiteral("Hello, 世界! 我们明天去常州 e-mail 😀 x"), QStringLiteral("  "), QString()}) {
        EXPECT_EQ(S::tokenize(text).join(QString()), text);
    }
    // Whitespace is a token of its own, which is what makes joining with no separator restore the
    // text.
    EXPECT_EQ(S::tokenize(QStringLiteral("we shipped")), (QStringList{"we", " ", "shipped"}));
}

TEST(Scoping, ExpectedSnapshotRangeAndScope)
{
    // "prefix " is 7 units long, so this caret stands at its end; inserting the 9 units of "Ice
    // Cream" moves it to 16.
    const auto caret = snap(QStringLiteral("prefix "), AXTextSelection{7, 0});
    const auto expected = S::expectedSnapshot(QStringLiteral("Ice Cream"), caret);
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->value, QStringLiteral("prefix Ice Cream"));
    EXPECT_EQ(expected->selectedRange, (AXTextSelection{16, 0}));
    EXPECT_EQ(expected->elementID, caret.elementID);
    // Here the selection covers the whole value, so the delivery replaces it and the caret ends at
    // 7, the length of the new text.
    const auto replaced = S::expectedSnapshot(QStringLiteral("iScreen"), snap(QStringLiteral("Ice Cream"), AXTextSelection{0, 9}));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->value, QStringLiteral("iScreen"));
    EXPECT_EQ(replaced->selectedRange, (AXTextSelection{7, 0}));
    // Three refusals: a secure field, an unknown selection, and a selection that runs past the end
    // (2 + 2 is 4, but "abc" has 3 units).
    EXPECT_FALSE(S::expectedSnapshot("x", snap("abc", AXTextSelection{0, 0}, true)));
    EXPECT_FALSE(S::expectedSnapshot("x", snap("abc", std::nullopt)));
    EXPECT_FALSE(S::expectedSnapshot("x", snap("abc", AXTextSelection{2, 2})));

    // The range is counted back from the caret: 16 minus 9 gives 7. This needs a bare caret
    // directly behind the delivered text, so a selection of length 2 or a caret at 5 gives no
    // range.
    EXPECT_EQ(S::deliveryRange("Ice Cream", snap("prefix Ice Cream", AXTextSelection{16, 0})), (Utf16Range{7, 9}));
    EXPECT_FALSE(S::deliveryRange("Ice Cream", snap("prefix Ice Cream", AXTextSelection{16, 2})));
    EXPECT_FALSE(S::deliveryRange("Ice Cream", snap("prefix Ice Cream", AXTextSelection{5, 0})));

    struct Case {
        const char *before;
        const char *after;
        std::optional<Utf16Range> range;
        // No value means the edit could not be tied to the delivery, which is different from a
        // present but empty text.
        std::optional<const char *> scopedAfter;
    };
    // Without a range, two copies of the delivery are ambiguous and give nothing. The emoji takes
    // two UTF-16 units, so with its space the delivery starts at 3. A range of {7, 8} covers "Ice
    // Crea", which is not the delivery, and is refused. In the last row nothing followed the
    // delivery before the edit, so the added " x" counts as part of it.
    const Case cases[] = {
        {"Ice Cream | Ice Cream", "Ice Cream | iScreen", Utf16Range{12, 9}, "iScreen"},
        {"Ice Cream | Ice Cream", "Ice Cream | iScreen", std::nullopt, std::nullopt},
        {"😀 Ice Cream x", "😀 iScreen x", Utf16Range{3, 9}, "iScreen"},
        {"prefix unrelated", "prefix iScreen", std::nullopt, std::nullopt},
        {"prefix Ice Cream", "prefix iScreen", Utf16Range{7, 8}, std::nullopt},
        {"prefix Ice Cream", "prefix ", Utf16Range{7, 9}, ""},
        {"prefix Ice Cream", "iScreen", std::nullopt, std::nullopt},
        {"Ice Cream", "anything at all", std::nullopt, "anything at all"},
        {"prefix Ice Cream", "prefix iScreen x", Utf16Range{7, 9}, "iScreen x"},
    };
    for (const Case &c : cases) {
        const auto scoped = S::scopeToDeliveredRegion("Ice Cream", QString::fromUtf8(c.before), QString::fromUtf8(c.after), c.range);
        // Stops the test when one side has a value and the other does not, so the expected text is
        // dereferenced below only when it is there.
        ASSERT_EQ(scoped.has_value(), c.scopedAfter.has_value()) << c.before << " -> " << c.after;
        if (scoped) {
            EXPECT_EQ(scoped->after, QString::fromUtf8(*c.scopedAfter)) << c.after;
        }
    }
}

TEST(Eligibility, ReasonsInTheirOrder)
{
    // The switch is off here while the mode, the term count and the application would each be
    // refused too; the switch is the reason reported.
    EXPECT_EQ(S::ineligibilityReason(false, DictationMode::translate, 500, "com.microsoft.VSCode"), QStringLiteral("disabled"));
    EXPECT_EQ(S::ineligibilityReason(true, DictationMode::translate, 0, std::nullopt), QStringLiteral("mode"));
    EXPECT_EQ(S::ineligibilityReason(true, DictationMode::askAnything, 0, std::nullopt), QStringLiteral("mode"));
    // The limit is reached at 100 terms; 99, on the next line, still leaves room for one more.
    EXPECT_EQ(S::ineligibilityReason(true, DictationMode::dictate, 100, std::nullopt), QStringLiteral("termLimit"));
    EXPECT_EQ(S::ineligibilityReason(true, DictationMode::dictate, 99, std::nullopt), std::nullopt);
    EXPECT_EQ(S::ineligibilityReason(true, DictationMode::dictate, 0, "com.microsoft.VSCode"), QStringLiteral("blacklist"));
    // The list also matches a plain name, not just dotted identifiers, while the dotted one on the
    // next line passes.
    EXPECT_EQ(S::ineligibilityReason(true, DictationMode::dictate, 0, "XTerm"), QStringLiteral("blacklist"));
    EXPECT_EQ(S::ineligibilityReason(true, DictationMode::dictate, 0, "com.openai.codex"), std::nullopt);
}

TEST(Eligibility, EvidenceStrengthAndMorphology)
{
    struct Case {
        const char *old;
        const char *replacement;
        bool strong;
    };
    // Plain words that differ by a letter or by case alone stay weak. Closing up the space in "Eye
    // Screen" is strong, but adding a hyphen to "email" is not. The side of a dropped letter
    // matters: KIFF to KIF is strong, XKIF to KIF is weak.
    const Case cases[] = {
        {"Ice Cream", "iScreen", false}, {"I scream", "iScreen", false}, {"cat", "car", false},
        {"work", "word", false},         {"word", "WORK", false},        {"note", "NotE", false},
        {"email", "e-mail", false},      {"Eye Screen", "EyeScreen", true}, {"GitHub", "GitLab", true},
        {"KIFF", "KIF", true},           {"iOS16", "iOS17", true},       {"ab", "AB", false},
        {"XKIF", "KIF", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(S::isStrongLocalEvidence(QString::fromUtf8(c.old), QString::fromUtf8(c.replacement)), c.strong) << c.old << " -> " << c.replacement;
    // Bare numbers and dates have no traits at all.
    EXPECT_TRUE(S::termMorphology("300").isEmpty());
    EXPECT_TRUE(S::termMorphology("3/5").isEmpty());
    EXPECT_EQ(S::termMorphology("KIF"), QSet<QString>{QStringLiteral("acronym")});
    // Traits add up: the capitals make an acronym and the digit makes it alphanumeric as well.
    EXPECT_EQ(S::termMorphology("KIF2"), (QSet<QString>{QStringLiteral("acronym"), QStringLiteral("alphanumeric")}));
    // Tests for membership, so other traits may be present alongside this one.
    EXPECT_TRUE(S::termMorphology(QStringLiteral("微信WeChat")).contains(QStringLiteral("mixedScript")));
}

TEST(ModelProposals, OnlyItemsTheEditSupports)
{
    const QString fenced = QStringLiteral("\n\n```json\n[{\"type\":\"format\",\"category\":\"number\",\"from\":\"2天\",\"to\":\"7天\"}]\n```\n");
    // Argument order is the model's response, then the text before the edit, then the text after
    // it.
    const auto v = [](const QString &r, const char *b, const char *a) {
        return S::validateLLMResponse(r, QString::fromUtf8(b), QString::fromUtf8(a));
    };
    // An empty array is a valid answer with no items; text that is not JSON, on the next line,
    // gives no value at all.
    EXPECT_EQ(v("[]", "Ice Cream", "iScreen"), QList<LearnerCorrection>{});
    EXPECT_FALSE(v("not-json", "Ice Cream", "iScreen"));
    // The result is present, so the code fence and blank lines were accepted and only the item
    // inside was dropped.
    EXPECT_EQ(v(fenced, "保留2天", "保留7天"), QList<LearnerCorrection>{});
    EXPECT_FALSE(v(R"([{"term": 3}])", "a", "b")) << "a known key holding a number spoils the answer";

    using T = VocabularyEntry::EntryType;
    // The category is trimmed and lower-cased, " NUMBER " becoming "number", and the stored
    // pattern is the item's "to" text.
    const auto format = v(R"([{"type":"format","category":" NUMBER ","from":"三百","to":"300"}])", "", "");
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, (QList<LearnerCorrection>{{T::formatPreference, "三百", "300",
                                                  VocabularyEntry::Metadata{{"category", "number"}, {"pattern", "300"}}}}));
    // An unknown category drops its item but keeps the answer valid, unlike the wrongly typed key
    // above, which rejects it whole.
    EXPECT_EQ(v(R"([{"type":"format","category":"weight","from":"三百","to":"300"}])", "", "")->size(), 0);

    // An item without a type is read as vocabulary, with misheard as the old side and term as the
    // new one.
    const auto vocab = v(R"([{"term":"iScreen","misheard":"Ice Cream"}])", "Ice Cream", "iScreen");
    EXPECT_EQ(*vocab, (QList<LearnerCorrection>{{T::vocabSubstitution, "Ice Cream", "iScreen", std::nullopt}}));
    // The same item with an explicit type of "VOCAB" is dropped.
    EXPECT_EQ(v(R"([{"type":"VOCAB","term":"iScreen","misheard":"Ice Cream"}])", "Ice Cream", "iScreen")->size(), 0);
    // Both strings do occur in the edit, yet the item is refused: the term has 16 characters
    // against 9 in the misheard text.
    EXPECT_EQ(v(R"([{"term":"iScreenXXXXXXXXX","misheard":"Ice Cream"}])", "Ice Cream", "iScreenXXXXXXXXX")->size(), 0);
    // The text before the edit lacks the final "m", so it does not contain the claimed misheard
    // term.
    EXPECT_EQ(v(R"([{"term":"iScreen","misheard":"Ice Cream"}])", "Ice Crea", "iScreen")->size(), 0);
    // The JSON escape decodes to a real tab, which the edited text also holds, so the term is
    // present and still refused.
    EXPECT_EQ(v(R"([{"term":"i\tScreen","misheard":"Ice Cream"}])", "Ice Cream", "i\tScreen")->size(), 0);

    // The item names just the new pronoun; the old one, 他, is recovered by comparing the two
    // texts.
    const auto pronoun = v(R"([{"type":"pronoun","entity":"林小雨","pronoun":"她"}])", "林小雨说他会来", "林小雨说她会来");
    EXPECT_EQ(*pronoun, (QList<LearnerCorrection>{{T::pronounMapping, "他", "她",
                                                   VocabularyEntry::Metadata{{"entity", "林小雨"}, {"pronoun", "她"}}}}));
    EXPECT_EQ(v(R"([{"type":"pronoun","entity":"林小雨","pronoun":"ta"}])", "林小雨说他会来", "林小雨说她会来")->size(), 0);
    // The pronoun stands in both texts and the edit adds only a full stop, so no pronoun change
    // backs the item.
    EXPECT_EQ(v(R"([{"type":"pronoun","entity":"林小雨","pronoun":"她"}])", "林小雨说她会来", "林小雨说她会来。")->size(), 0);
    // This type yields no item even though the edit replaces exactly the misheard text with the
    // phrase.
    EXPECT_EQ(v(R"([{"type":"boilerplate","phrase":"好","misheard":"号"}])", "号", "好")->size(), 0);
}
