#include <gtest/gtest.h>

#include "Platform/Core/UnicodeText.h"

using namespace brintovale;

TEST(UnicodeText, CharactersAreGraphemeClusters)
{
    struct Case { QString text; QStringList chars; };
    const Case cases[] = {
        {QString(), {}},
        {QStringLiteral("a\r\nb"), {QStringLiteral("a"), QStringLiteral("\r\n"), QStringLiteral("b")}},
        {QStringLiteral("🇨🇳字"), {QStringLiteral("🇨🇳"), QStringLiteral("字")}},
        {QStringLiteral("👍🏽a"), {QStringLiteral("👍🏽"), QStringLiteral("a")}},
        {QStringLiteral("e\u0301x"), {QStringLiteral("e\u0301"), QStringLiteral("x")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(UnicodeText::characters(c.text), c.chars);
        EXPECT_EQ(UnicodeText::characterCount(c.text), c.chars.size());
        const auto b = UnicodeText::characterBoundaries(c.text);
        ASSERT_EQ(qsizetype(b.size()), c.chars.size() + 1);
        EXPECT_EQ(b.front(), 0);
        EXPECT_EQ(b.back(), c.text.size());
    }
    EXPECT_EQ(UnicodeText::prefixCharacters(QStringLiteral("👍🏽ab"), 2), QStringLiteral("👍🏽a"));
    EXPECT_EQ(UnicodeText::suffixCharacters(QStringLiteral("a👍🏽b"), 2), QStringLiteral("👍🏽b"));
    EXPECT_EQ(UnicodeText::prefixCharacters(QStringLiteral("ab"), 5), QStringLiteral("ab"));
    EXPECT_EQ(UnicodeText::firstCodePoint(QStringLiteral("😀a")), char32_t(0x1F600));
    EXPECT_EQ(UnicodeText::firstCodePoint(QString()), char32_t(0));
}

TEST(UnicodeText, TrimmingSets)
{
    // The dictation road's set keeps tabs; the others differ on line breaks.
    struct Case { QString text; QString allWhite, exceptTab, spacesAndTabs; };
    const Case cases[] = {
        {QStringLiteral("\u3000\t x \n\u2028"), QStringLiteral("x"), QStringLiteral("\t x"), QStringLiteral("x \n\u2028")},
        {QStringLiteral(" \tx\n"), QStringLiteral("x"), QStringLiteral("\tx"), QStringLiteral("x\n")},
        {QStringLiteral("\u0085x\u000b"), QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("\u0085x\u000b")},
        {QStringLiteral(" \t\n "), QString(), QStringLiteral("\t"), QStringLiteral("\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(UnicodeText::trimmedWhitespaceAndNewlines(c.text), c.allWhite);
        EXPECT_EQ(UnicodeText::trimmedWhitespaceExceptTab(c.text), c.exceptTab);
        EXPECT_EQ(UnicodeText::trimmedSpacesAndTabs(c.text), c.spacesAndTabs);
    }
    EXPECT_TRUE(UnicodeText::isBlank(QStringLiteral(" \t\u2029")));
    EXPECT_EQ(UnicodeText::trimmed(QStringLiteral("«¡hola!»"), UnicodeText::isPunctuation), QStringLiteral("hola"));
    // A lone surrogate inside the text survives trimming untouched.
    const QString lone = QStringLiteral(" a") + QChar(0xD800) + QStringLiteral("b ");
    EXPECT_EQ(UnicodeText::trimmedWhitespaceAndNewlines(lone), lone.mid(1, 3));
}
