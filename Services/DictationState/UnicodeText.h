#pragma once
#include <QString>
#include <QStringList>
#include <functional>

// Named apart from the language-model road's UnicodeText class, whose
// members would otherwise share these symbols at link time.
namespace brintovale::DictationText {

// Character classes of the dictation text rules, on code points.
bool isWhitespaceOrNewline(char32_t c); // general category Z, U+000A..U+000D, U+0085
bool isPunctuation(char32_t c);         // general category P
bool isWhiteSpace(char32_t c);          // the Unicode White_Space property

// User-perceived characters (extended grapheme clusters), in order.
QStringList graphemes(const QString &text);
qsizetype graphemeCount(const QString &text);
char32_t firstCodePoint(const QString &text);

// Removes code points matching pred from both ends only.
QString trimmed(const QString &text, const std::function<bool(char32_t)> &pred);
inline QString trimmedWhitespace(const QString &text) { return trimmed(text, isWhitespaceOrNewline); }

} // namespace brintovale::DictationText

namespace brintovale {
namespace UnicodeText = DictationText;
}
