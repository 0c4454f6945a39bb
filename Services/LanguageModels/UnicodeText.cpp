/*
 * Counts, trims and cuts text without splitting what a reader sees as one character. Counting and
 * cutting step through grapheme boundaries, while both trims share one template that works on
 * whole code points and differ in the predicate they pass.
 */
#include "Services/LanguageModels/UnicodeText.h"

#include <QChar>
#include <QTextBoundaryFinder>

namespace brintovale {

int UnicodeText::characterCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // The finder starts at 0 and returns the end of each cluster, so the successful steps are the
    // count.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

bool UnicodeText::isNewline(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool UnicodeText::isWhitespaceOrNewline(char32_t c)
{
    if (c == 0x09 || isNewline(c))
        return true;
    const auto category = QChar::category(c);
    return category == QChar::Separator_Space || category == QChar::Separator_Line
        || category == QChar::Separator_Paragraph;
}

namespace {
template<typename Pred>
QString trimBy(const QString &text, Pred pred)
{
    // Code points keep a surrogate pair together, so the predicate judges whole characters.
    const QList<uint> scalars = text.toUcs4();
    qsizetype begin = 0, end = scalars.size();
    while (begin < end && pred(scalars[begin]))
        ++begin;
    while (end > begin && pred(scalars[end - 1]))
        --end;
    if (begin == 0 && end == scalars.size())
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(scalars.constData()) + begin, end - begin);
}
} // namespace

QString UnicodeText::trimmedWhitespaceAndNewlines(const QString &text)
{
    return trimBy(text, [](uint c) { return isWhitespaceOrNewline(c); });
}

QString UnicodeText::trimmedSpacesAndTabs(const QString &text)
{
    return trimBy(text, [](uint c) { return isSpaceOrTab(c); });
}

QString UnicodeText::lowercased(const QString &text)
{
    return text.toLower();
}

QString UnicodeText::prefixCharacters(const QString &text, int n)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype pos = 0;
    while (count < n && (pos = finder.toNextBoundary()) != -1)
        ++count;
    // The position is -1 when the text ran out before n characters; an n of 0 leaves it at 0 and
    // gives an empty string.
    return pos == -1 ? text : text.left(pos);
}

QString UnicodeText::suffixCharacters(const QString &text, int n)
{
    const int total = characterCount(text);
    if (total <= n)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype pos = 0;
    // Steps over the leading characters: with 5 in all and n = 2, three steps end where the fourth
    // begins.
    for (int i = 0; i < total - n; ++i)
        pos = finder.toNextBoundary();
    return text.mid(pos);
}

} // namespace brintovale
