/*
 * Counts, splits, cuts and trims text, and classifies single code points. Counting and cutting
 * follow the grapheme boundaries of QTextBoundaryFinder, whose positions are UTF-16 offsets, so a
 * character may span several units. Trimming instead tests whole code points from both ends
 * through one shared template, with the caller's predicate deciding what goes.
 */
#include "Platform/Core/UnicodeText.h"

#include <QChar>
#include <QTextBoundaryFinder>

namespace brintovale {

int UnicodeText::characterCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int n = 0;
    qsizetype last = 0;
    while (finder.toNextBoundary() != -1) {
        // Only a boundary beyond the last one counts as a character. "e" followed by U+0301 is two
        // UTF-16 units, but its first boundary is at 2, so it counts as 1.
        if (finder.position() > last)
            ++n;
        last = finder.position();
    }
    return n;
}

// The offsets rise strictly from 0 to the text's length, so k characters give k + 1 entries and an
// empty text gives a single 0. "a" followed by U+1F600 gives 0, 1, 3, as the second character
// takes two units.
std::vector<qsizetype> UnicodeText::characterBoundaries(const QString &text)
{
    std::vector<qsizetype> out;
    out.reserve(size_t(text.size()) + 1);
    out.push_back(0);
    if (text.isEmpty())
        return out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1) {
        const qsizetype at = finder.position();
        if (at > out.back())
            out.push_back(at);
    }
    return out;
}

QStringList UnicodeText::characters(const QString &text)
{
    const auto b = characterBoundaries(text);
    QStringList out;
    // The list holds at least the leading 0, so this does not go below zero; each neighbouring
    // pair of offsets frames one character.
    out.reserve(qsizetype(b.size()) - 1);
    for (size_t k = 0; k + 1 < b.size(); ++k)
        out.append(text.mid(b[k], b[k + 1] - b[k]));
    return out;
}

QString UnicodeText::prefixCharacters(const QString &text, int n)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype pos = 0;
    // The count is tested first, so with n at 0 or less pos stays 0 and the result is empty. When
    // the text runs out before n characters pos becomes -1, and the whole text is returned.
    while (count < n && (pos = finder.toNextBoundary()) != -1)
        ++count;
    return pos == -1 ? text : text.left(pos);
}

QString UnicodeText::suffixCharacters(const QString &text, int n)
{
    const int total = characterCount(text);
    if (total <= n)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype pos = 0;
    // Walks past the characters to drop: with 5 characters and n = 2, pos stops at the third
    // boundary and the last two remain.
    for (int i = 0; i < total - n; ++i)
        pos = finder.toNextBoundary();
    return text.mid(pos);
}

// The units D83D DE00 give U+1F600, while a high surrogate without its low half is returned as it
// stands. The 0 for an empty text is also what a text starting with U+0000 gives.
char32_t UnicodeText::firstCodePoint(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const char16_t hi = text.at(0).unicode();
    if (QChar::isHighSurrogate(hi) && text.size() > 1 && text.at(1).isLowSurrogate())
        return QChar::surrogateToUcs4(hi, text.at(1).unicode());
    return hi;
}

bool UnicodeText::isNewline(char32_t c)
{
    // The range covers line feed, vertical tab, form feed and carriage return; the rest are next
    // line, line separator and paragraph separator.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool UnicodeText::isWhitespaceOrNewline(char32_t c)
{
    // Tab, U+000A to U+000D and U+0085 are control characters by category, so the separator test
    // below would miss them.
    if (c == 0x09 || isNewline(c))
        return true;
    const auto category = QChar::category(c);
    return category == QChar::Separator_Space || category == QChar::Separator_Line
        || category == QChar::Separator_Paragraph;
}

bool UnicodeText::isWhiteSpace(char32_t c)
{
    // White_Space is U+0009..U+000D, U+0085 and the Z categories, which is
    // exactly what QChar::isSpace tests.
    return QChar::isSpace(c);
}

// "_" counts, as a connector, but "+" and "$" belong to the symbol categories and do not.
bool UnicodeText::isPunctuation(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
        return true;
    default:
        return false;
    }
}

namespace {
// Code point starting at index i / ending just before index end, and its
// length in UTF-16 units. A lone surrogate is one unit and stays as it is.
char32_t codePointAt(const QString &s, qsizetype i, int *len)
{
    const char16_t hi = s.at(i).unicode();
    if (QChar::isHighSurrogate(hi) && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
        *len = 2;
        return QChar::surrogateToUcs4(hi, s.at(i + 1).unicode());
    }
    *len = 1;
    return hi;
}
char32_t codePointBefore(const QString &s, qsizetype end, int *len)
{
    // end must be at least 1; trimBy() ensures it by testing end > begin first.
    const char16_t lo = s.at(end - 1).unicode();
    if (QChar::isLowSurrogate(lo) && end >= 2 && s.at(end - 2).isHighSurrogate()) {
        *len = 2;
        return QChar::surrogateToUcs4(s.at(end - 2).unicode(), lo);
    }
    *len = 1;
    return lo;
}

template<typename Pred>
QString trimBy(const QString &text, Pred pred)
{
    // Both ends move by the length the decoder reports, so a cut never splits a surrogate pair.
    // For "  a " begin goes to 2 and end from 4 to 3, which leaves "a". If everything matches,
    // begin reaches end and the result is empty.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end) {
        int len = 1;
        if (!pred(codePointAt(text, begin, &len)))
            break;
        begin += len;
    }
    while (end > begin) {
        int len = 1;
        if (!pred(codePointBefore(text, end, &len)))
            break;
        end -= len;
    }
    // Nothing was cut, so the returned string can share the data of text instead of copying it.
    if (begin == 0 && end == text.size())
        return text;
    return text.mid(begin, end - begin);
}
} // namespace

QString UnicodeText::trimmed(const QString &text, const std::function<bool(char32_t)> &pred)
{
    return trimBy(text, pred);
}

QString UnicodeText::trimmedWhitespaceAndNewlines(const QString &text)
{
    return trimBy(text, isWhitespaceOrNewline);
}

QString UnicodeText::trimmedWhitespaceExceptTab(const QString &text)
{
    return trimBy(text, isWhitespaceOrNewlineExceptTab);
}

QString UnicodeText::trimmedSpacesAndTabs(const QString &text)
{
    return trimBy(text, isSpaceOrTab);
}

QString UnicodeText::lowercased(const QString &text)
{
    // QString::toLower ignores the locale, so "I" becomes "i" under a Turkish one too.
    return text.toLower();
}

} // namespace brintovale
