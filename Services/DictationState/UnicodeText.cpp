/*
 * Classifies Unicode code points and splits, counts and trims text without cutting through a
 * character. The class tests take whole code points, while QString stores UTF-16 units, so trimmed
 * joins surrogate pairs before it asks its predicate. A test such as isPunctuation can serve as
 * that predicate.
 */
#include "Services/DictationState/UnicodeText.h"

#include <QChar>
#include <QTextBoundaryFinder>

namespace brintovale::DictationText {

bool isWhitespaceOrNewline(char32_t c)
{
    // These line-break controls belong to a control category, so the switch below would miss them.
    // A tab, U+0009, lies outside the range and is matched by isWhiteSpace only.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85)
        return true;
    switch (QChar::category(c)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

bool isPunctuation(char32_t c)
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

bool isWhiteSpace(char32_t c)
{
    // White_Space is U+0009..U+000D, U+0085 and the Z categories, which is
    // exactly what QChar::isSpace tests.
    return QChar::isSpace(c);
}

// Splits at grapheme boundaries, so a letter followed by a combining accent gives one entry of two
// UTF-16 units.
QStringList graphemes(const QString &text)
{
    QStringList out;
    if (text.isEmpty())
        return out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            out.append(text.mid(start, end - start));
        start = end;
    }
    return out;
}

// Walks the same boundaries as graphemes but builds no substrings.
qsizetype graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype n = 0;
    qsizetype last = 0;
    while (finder.toNextBoundary() != -1) {
        if (finder.position() > last)
            ++n;
        last = finder.position();
    }
    return n;
}

// Gives 0 for empty text, and an unpaired surrogate comes back as its own value.
char32_t firstCodePoint(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const char16_t hi = text.at(0).unicode();
    if (QChar::isHighSurrogate(hi) && text.size() > 1 && text.at(1).isLowSurrogate())
        return QChar::surrogateToUcs4(hi, text.at(1).unicode());
    return hi;
}

namespace {
// Code point ending just before index `end` and its length in UTF-16 units.
char32_t codePointBefore(const QString &s, qsizetype end, int *len)
{
    // Needs end to be at least 1. An unpaired surrogate counts as one unit, so the caller still
    // moves on.
    const char16_t lo = s.at(end - 1).unicode();
    if (QChar::isLowSurrogate(lo) && end >= 2 && s.at(end - 2).isHighSurrogate()) {
        *len = 2;
        return QChar::surrogateToUcs4(s.at(end - 2).unicode(), lo);
    }
    *len = 1;
    return lo;
}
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
} // namespace

// Trims both ends by code point. With a predicate for spaces, two spaces, "a" and one space give
// begin 2 and end 3, so "a" remains.
QString trimmed(const QString &text, const std::function<bool(char32_t)> &pred)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end) {
        int len = 1;
        const char32_t c = codePointAt(text, begin, &len);
        if (!pred(c))
            break;
        begin += len;
    }
    // Stops at begin, so text that matches throughout gives an empty result.
    while (end > begin) {
        int len = 1;
        const char32_t c = codePointBefore(text, end, &len);
        if (!pred(c))
            break;
        end -= len;
    }
    return text.mid(begin, end - begin);
}

} // namespace brintovale::DictationText
