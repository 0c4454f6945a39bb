/*
 * Turns Markdown text into a flat list of blocks, and that list into groups for display.
 * parseBlocks walks the lines with one index and tries the block forms in a fixed order; what fits
 * none of them is gathered into a paragraph, which splitInlineImages then cuts at its pictures.
 * groupedRuns takes the finished list and sets code blocks apart from the runs of other blocks
 * between them.
 */
#include "Views/AskAnything/MarkdownBlocks.h"

#include <QRegularExpression>

namespace brintovale {

namespace {

bool isSpaceOrTab(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

// Spaces and tabs off both ends; line feeds are never among them.
QString trimSpacesAndTabs(const QString &s)
{
    qsizetype begin = 0, end = s.size();
    while (begin < end && isSpaceOrTab(s.at(begin)))
        ++begin;
    while (end > begin && isSpaceOrTab(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

// The patterns are built once, at the first call. The Unicode option widens \s and \d beyond
// ASCII, so other scripts' digits can number a list too.
const QRegularExpression &linePattern(int which)
{
    static const QRegularExpression::PatternOptions unicode = QRegularExpression::UseUnicodePropertiesOption;
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral("^(#{1,6})\\s+(.+)"), unicode),
        QRegularExpression(QStringLiteral("^(\\s*)[*\\-•]\\s+(.+)"), unicode),
        QRegularExpression(QStringLiteral("^(\\s*)(\\d+)[.)]\\s+(.+)"), unicode),
        QRegularExpression(QStringLiteral("^\\s*[*\\-•]\\s+"), unicode),
        QRegularExpression(QStringLiteral("^\\s*\\d+[.)]\\s+"), unicode),
    };
    return patterns[which];
}
// These values index the array in linePattern, so both must keep the same order.
enum { headingPattern, bulletPattern, numberedPattern, bulletStart, numberedStart };

const QString fenceMark = QStringLiteral("```");

// Counts user-perceived characters of the leading white space (always single code points).
int indentOf(const QString &leading) { return int(leading.toUcs4().size()) / 2; }

// T taken whole is one image reference (by the pattern alone).
std::optional<QRegularExpressionMatch> wholeImageMatch(const QString &t)
{
    const QRegularExpressionMatch m = MarkdownBlocks::inlineImageRegex().match(t);
    // The first match must span the whole string: "![a](b.png)" passes, "![a](b.png) text" does
    // not and is left to the paragraph code.
    if (!m.hasMatch() || m.capturedStart(0) != 0 || m.capturedEnd(0) != t.size())
        return std::nullopt;
    return m;
}

} // namespace

MarkdownBlock MarkdownBlock::heading(int level, const QString &text)
{
    MarkdownBlock b;
    b.kind = Kind::heading;
    b.level = level;
    b.text = text;
    return b;
}
MarkdownBlock MarkdownBlock::codeBlock(const QString &language, const QString &code)
{
    MarkdownBlock b;
    b.kind = Kind::codeBlock;
    b.language = language;
    b.text = code;
    return b;
}
MarkdownBlock MarkdownBlock::unorderedListItem(int indent, const QString &text)
{
    MarkdownBlock b;
    b.kind = Kind::unorderedListItem;
    b.indent = indent;
    b.text = text;
    return b;
}
MarkdownBlock MarkdownBlock::orderedListItem(int indent, const QString &number, const QString &text)
{
    MarkdownBlock b;
    b.kind = Kind::orderedListItem;
    b.indent = indent;
    b.number = number;
    b.text = text;
    return b;
}
MarkdownBlock MarkdownBlock::image(const QString &alt, const QUrl &url)
{
    MarkdownBlock b;
    b.kind = Kind::image;
    b.alt = alt;
    b.url = url;
    return b;
}
MarkdownBlock MarkdownBlock::paragraph(const QString &text)
{
    // The kind is not set, so a paragraph carries the default kind of MarkdownBlock; changing that
    // default would change what this returns.
    MarkdownBlock b;
    b.text = text;
    return b;
}

const QRegularExpression &MarkdownBlocks::inlineImageRegex()
{
    // The alt text may be empty, the target may not. The target ends at the first closing
    // parenthesis.
    static const QRegularExpression re(QStringLiteral("!\\[([^\\]]*)\\]\\(([^)]+)\\)"));
    return re;
}

bool MarkdownBlocks::parsesAsURL(const QString &target)
{
    // Checks the syntax only: a relative target such as "b.png" passes, as no scheme is asked for.
    return !target.isEmpty() && QUrl(target, QUrl::StrictMode).isValid();
}

QList<MarkdownBlock> MarkdownBlocks::parseBlocks(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    QList<MarkdownBlock> out;
    qsizetype i = 0;
    while (i < lines.size()) {
        const QString &line = lines.at(i);
        const QString t = trimSpacesAndTabs(line);

        if (t.startsWith(fenceMark)) {
            const QString language = trimSpacesAndTabs(t.mid(3));
            QStringList code;
            qsizetype j = i + 1;
            // Code lines are kept as they are, with their indentation. Whatever follows the three
            // backticks, such a line closes the block, and an unclosed block runs to the end of
            // the text. For a fence at 0, code at 1 and a fence at 2, j stops at 2 and i goes on
            // at 3.
            while (j < lines.size() && !trimSpacesAndTabs(lines.at(j)).startsWith(fenceMark))
                code.append(lines.at(j++));
            out.append(MarkdownBlock::codeBlock(language, code.join(QLatin1Char('\n'))));
            i = j + 1; // past the closing fence, or past the end
            continue;
        }
        if (const auto m = wholeImageMatch(t); m && parsesAsURL(m->captured(2))) {
            out.append(MarkdownBlock::image(m->captured(1), QUrl(m->captured(2))));
            ++i;
            continue;
        }
        // Matched on the trimmed line, so an indented heading counts. White space is needed after
        // the marks, so "#tag" falls through to a paragraph, and so do seven marks in a row.
        if (const QRegularExpressionMatch m = linePattern(headingPattern).match(t); m.hasMatch()) {
            out.append(MarkdownBlock::heading(int(m.capturedLength(1)), m.captured(2)));
            ++i;
            continue;
        }
        // Matched on the untrimmed line, because the leading white space gives the indent: its
        // character count halved, so four spaces give 2, three give 1 and a single tab gives 0.
        // The space required after the mark keeps "**bold**" out of the lists.
        if (const QRegularExpressionMatch m = linePattern(bulletPattern).match(line); m.hasMatch()) {
            out.append(MarkdownBlock::unorderedListItem(indentOf(m.captured(1)), m.captured(2)));
            ++i;
            continue;
        }
        if (const QRegularExpressionMatch m = linePattern(numberedPattern).match(line); m.hasMatch()) {
            // The number stays text as written, so a list that starts at 3 or uses "07" keeps it.
            out.append(MarkdownBlock::orderedListItem(indentOf(m.captured(1)), m.captured(2), m.captured(3)));
            ++i;
            continue;
        }
        if (t.isEmpty()) {
            ++i;
            continue;
        }
        // The first line is taken without a further test, so i moves on by at least one and the
        // outer loop always ends.
        QStringList parts{t};
        qsizetype j = i + 1;
        for (; j < lines.size(); ++j) {
            const QString &lj = lines.at(j);
            const QString tj = trimSpacesAndTabs(lj);
            // These tests are looser than the ones above. "#tag" after "Hello" ends the paragraph
            // though it is no heading, and an image line stops it even when its target is no valid
            // URL; either then opens a paragraph of its own.
            if (tj.isEmpty() || tj.startsWith(fenceMark) || tj.startsWith(QLatin1Char('#')) || wholeImageMatch(tj)
                || linePattern(bulletStart).match(lj).hasMatch() || linePattern(numberedStart).match(lj).hasMatch())
                break;
            parts.append(tj);
        }
        out.append(splitInlineImages(parts.join(QLatin1Char(' '))));
        i = j;
    }
    return out;
}

// For "a ![x](p.png) b" the match spans 2 to 13, which gives paragraph "a", the image, and
// paragraph "b" from the rest.
QList<MarkdownBlock> MarkdownBlocks::splitInlineImages(const QString &text)
{
    QRegularExpressionMatchIterator it = inlineImageRegex().globalMatch(text);
    if (!it.hasNext())
        return {MarkdownBlock::paragraph(text)};
    QList<MarkdownBlock> out;
    qsizetype cursor = 0;
    auto appendText = [&out](const QString &between) {
        const QString trimmed = between.trimmed();
        if (!trimmed.isEmpty())
            out.append(MarkdownBlock::paragraph(trimmed));
    };
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // The cursor stays where it is, so the raw reference goes out with the next piece of text.
        if (!parsesAsURL(m.captured(2)))
            continue; // stays part of the surrounding text
        appendText(text.mid(cursor, m.capturedStart(0) - cursor));
        out.append(MarkdownBlock::image(m.captured(1), QUrl(m.captured(2))));
        cursor = m.capturedEnd(0);
    }
    // Text after the last image; when there is none, appendText drops the empty piece.
    appendText(text.mid(cursor));
    return out;
}

// Two paragraphs, a code block and a paragraph become three groups: a run of two, the code block
// alone, a run of one. Block order is kept.
QList<MarkdownBlockGroup> MarkdownBlocks::groupedRuns(const QList<MarkdownBlock> &blocks)
{
    QList<MarkdownBlockGroup> out;
    MarkdownBlockGroup run;
    for (const MarkdownBlock &b : blocks) {
        if (b.kind == MarkdownBlock::Kind::codeBlock) {
            // The exchange hands over the run and leaves an empty one to fill. The check avoids an
            // empty group when code comes first or two code blocks meet.
            if (!run.blocks.isEmpty())
                out.append(std::exchange(run, MarkdownBlockGroup{}));
            out.append({MarkdownBlockGroup::Kind::standalone, {b}});
        } else {
            run.blocks.append(b);
        }
    }
    // The last run has no code block after it to close it, so it is added here.
    if (!run.blocks.isEmpty())
        out.append(run);
    return out;
}

} // namespace brintovale
