#include "Views/AskAnything/MarkdownBlocks.h"
#include "Views/AskAnything/MarkdownRenderer.h"

#include <gtest/gtest.h>

using namespace brintovale;
using B = MarkdownBlock;
using K = MarkdownBlock::Kind;

namespace {
QList<B> parse(const char *text) { return MarkdownBlocks::parseBlocks(QString::fromUtf8(text)); }
} // namespace

TEST(MarkdownBlocks, eachLineKindByTable)
{
    struct Case {
        const char *text;
        QList<B> expected;
    };
    const QList<Case> cases = {
        {"", {}},
        {"  \n\t\n \t \n", {}},
        {"```", {B::codeBlock("", "")}},
        {"``` python \nx = 1\n\n    y = 2\n```\nafter",
         {B::codeBlock("python", "x = 1\n\n    y = 2"), B::paragraph("after")}},
        {"````\ncode", {B::codeBlock("`", "code")}},
        {"```js\na\n``` trailing\nb", {B::codeBlock("js", "a"), B::paragraph("b")}},
        {"```\nnever closed\n# still code", {B::codeBlock("", "never closed\n# still code")}},
        {"## Title ##", {B::heading(2, "Title ##")}},
        {"   # Title", {B::heading(1, "Title")}},
        {"####### seven", {B::paragraph("####### seven")}},
        {"#hashtag", {B::paragraph("#hashtag")}},
        {"#", {B::paragraph("#")}},
        {"- a\n* b\n• c", {B::unorderedListItem(0, "a"), B::unorderedListItem(0, "b"), B::unorderedListItem(0, "c")}},
        {"+ plus", {B::paragraph("+ plus")}},
        {"-dash", {B::paragraph("-dash")}},
        {"  - two\n   - three\n    - four\n\t- tab",
         {B::unorderedListItem(1, "two"), B::unorderedListItem(1, "three"), B::unorderedListItem(2, "four"),
          B::unorderedListItem(0, "tab")}},
        {"1) one\n2024. year", {B::orderedListItem(0, "1", "one"), B::orderedListItem(0, "2024", "year")}},
        {"a\n\nb", {B::paragraph("a"), B::paragraph("b")}},
        {"  one \ntwo\n three  ", {B::paragraph("one two three")}},
        {"para\n- item", {B::paragraph("para"), B::unorderedListItem(0, "item")}},
        {"- item\nplain", {B::unorderedListItem(0, "item"), B::paragraph("plain")}},
        {"text\n# head", {B::paragraph("text"), B::heading(1, "head")}},
        {"text\n#tag", {B::paragraph("text"), B::paragraph("#tag")}},
        {"![chart](https://example.com/c.png)", {B::image("chart", QUrl("https://example.com/c.png"))}},
        {"![](c.png)", {B::image("", QUrl("c.png"))}},
        {"![bad](not a url)", {B::paragraph("![bad](not a url)")}},
        {"before\n![bad](not a url)", {B::paragraph("before"), B::paragraph("![bad](not a url)")}},
        {"see ![chart](c.png) and ![two](d.png) below",
         {B::paragraph("see"), B::image("chart", QUrl("c.png")), B::paragraph("and"), B::image("two", QUrl("d.png")),
          B::paragraph("below")}},
        // Tables are not a block kind: their lines run together as one paragraph.
        {"| a | b |\n|---|---|\n| 1 | 2 |", {B::paragraph("| a | b | |---|---| | 1 | 2 |")}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MarkdownBlocks::parseBlocks(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(MarkdownBlocks, groupsTextRunsBetweenCodeBlocks)
{
    const auto groups = MarkdownBlocks::groupedRuns(parse("# H\npara\n```\nc1\n```\n- a\n- b\n```\nc2\n```\n```\nc3\n```"));
    ASSERT_EQ(groups.size(), 5);
    EXPECT_EQ(groups[0].kind, MarkdownBlockGroup::Kind::textRun);
    EXPECT_EQ(groups[0].blocks, (QList<B>{B::heading(1, "H"), B::paragraph("para")}));
    EXPECT_EQ(groups[1].blocks, QList<B>{B::codeBlock("", "c1")});
    EXPECT_EQ(groups[2].blocks, (QList<B>{B::unorderedListItem(0, "a"), B::unorderedListItem(0, "b")}));
    EXPECT_EQ(groups[3].kind, MarkdownBlockGroup::Kind::standalone);
    EXPECT_EQ(groups[4].kind, MarkdownBlockGroup::Kind::standalone) << "no empty run between adjacent code blocks";
    EXPECT_TRUE(MarkdownBlocks::groupedRuns({}).isEmpty());
}

TEST(MarkdownRenderer, inlineMarkdownIsStyledAndAnswerMarkupIsEscaped)
{
    EXPECT_EQ(MarkdownRenderer::inlineHTML("**bold** and *em* and `x<y`"),
              "<b>bold</b> and <i>em</i> and <code>x&lt;y</code>");
    EXPECT_EQ(MarkdownRenderer::inlineHTML("[site](https://example.com)"), "<a href=\"https://example.com\">site</a>");
    // Raw HTML, unsafe links and image syntax never become markup.
    EXPECT_EQ(MarkdownRenderer::inlineHTML("<img src=\"file:///etc/passwd\">"),
              "&lt;img src=&quot;file:///etc/passwd&quot;&gt;");
    EXPECT_EQ(MarkdownRenderer::inlineHTML("[x](javascript:alert(1))"), "x");
    EXPECT_EQ(MarkdownRenderer::inlineHTML("see ![a](c.png)"), "see");
    // Inline text is never read as a block: quotes, markers and numbers stay.
    EXPECT_EQ(MarkdownRenderer::inlineHTML("> quoted"), "&gt; quoted");
    EXPECT_EQ(MarkdownRenderer::inlineHTML("1. Intro"), "1. Intro");
    EXPECT_EQ(MarkdownRenderer::inlineHTML("---"), "---");
}

TEST(MarkdownRenderer, runSeparatorsPrefixesAndImages)
{
    const MarkdownRenderer::Style style;
    const QString run = MarkdownRenderer::runHTML(
        {B::heading(1, "H"), B::paragraph("p"), B::unorderedListItem(2, "a"), B::orderedListItem(0, "3", "b")}, style, {});
    EXPECT_TRUE(run.contains("H</span><br><br>p<br><br>")) << run.toStdString();
    EXPECT_TRUE(run.contains(QString(8, ' ') + "• </span>a<br><span")) << "one line feed between list items";
    EXPECT_TRUE(run.contains(">3. </span>b"));

    const B image = B::image("", QUrl("https://example.com/i.png"));
    EXPECT_TRUE(MarkdownRenderer::blockHTML(image, style, {}).contains(">image</span>")) << "placeholder";
    const auto arrived = [](const QUrl &) { return MarkdownRenderer::ShownImage{"image://answerimages/k", QSize(600, 400)}; };
    EXPECT_EQ(MarkdownRenderer::blockHTML(image, style, arrived),
              "<br><img src=\"image://answerimages/k\" width=\"300\" height=\"200\"><br>");
    EXPECT_EQ(MarkdownRenderer::shownSize(QSize(120, 900)), QSize(120, 900));
}

TEST(MarkdownRenderer, malformedAndDeeplyNestedInputStaysText)
{
    // Unbalanced brackets, emphasis runs and links nested far deeper than any answer.
    const QString brackets = QString(5000, '[') + "x" + QString(5000, ']');
    const QString emphasis = QString(3000, '*') + "y" + QString(2999, '*');
    QString nestedLinks;
    for (int i = 0; i < 500; ++i)
        nestedLinks += "[a";
    nestedLinks += QString(500, ']') + "(https://example.com)";
    const QStringList inputs{brackets, emphasis, nestedLinks, QString(QString("![x](") + QString(4000, '('))};
    for (const QString &text : inputs) {
        const auto blocks = MarkdownBlocks::parseBlocks(text);
        ASSERT_EQ(blocks.size(), 1);
        const QString html = MarkdownRenderer::runHTML(blocks, {}, {});
        EXPECT_FALSE(html.contains("<img")) << "no markup from the text itself";
        EXPECT_FALSE(html.isEmpty());
    }
}
