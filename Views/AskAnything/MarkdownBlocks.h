#pragma once
#include <QList>
#include <QString>
#include <QUrl>

namespace brintovale {

// The small line-oriented Markdown subset the answer window shows: ATX headings,
// one-line bullet and numbered items, fenced code, image lines and paragraphs.
// Everything else is paragraph text. Pure; never fails.
struct MarkdownBlock {
    enum class Kind { heading, codeBlock, unorderedListItem, orderedListItem, image, paragraph };
    Kind kind = Kind::paragraph;
    int level = 0;    // heading
    int indent = 0;   // list items
    QString number;   // ordered items, the digits as written
    QString language; // code blocks
    QString text;     // heading, list item and paragraph text; the code of a code block
    QString alt;      // images
    QUrl url;         // images

    static MarkdownBlock heading(int level, const QString &text);
    static MarkdownBlock codeBlock(const QString &language, const QString &code);
    static MarkdownBlock unorderedListItem(int indent, const QString &text);
    static MarkdownBlock orderedListItem(int indent, const QString &number, const QString &text);
    static MarkdownBlock image(const QString &alt, const QUrl &url);
    static MarkdownBlock paragraph(const QString &text);
    bool isListItem() const { return kind == Kind::unorderedListItem || kind == Kind::orderedListItem; }
    bool operator==(const MarkdownBlock &) const = default;
};

// Text blocks between code blocks render as one selectable run; each code block
// stands alone.
struct MarkdownBlockGroup {
    enum class Kind { textRun, standalone };
    Kind kind = Kind::textRun;
    QList<MarkdownBlock> blocks; // standalone: exactly one code block
    bool operator==(const MarkdownBlockGroup &) const = default;
};

class MarkdownBlocks {
public:
    static QList<MarkdownBlock> parseBlocks(const QString &text);
    static QList<MarkdownBlock> splitInlineImages(const QString &text);
    static QList<MarkdownBlockGroup> groupedRuns(const QList<MarkdownBlock> &blocks);

    // The image reference pattern, compiled once for the process.
    static const class QRegularExpression &inlineImageRegex();
    // The same URL rule everywhere: absolute and relative references count.
    static bool parsesAsURL(const QString &target);
};

} // namespace brintovale
