#pragma once
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace brintovale {

// Text rules shared by every road: user-perceived characters (extended
// grapheme clusters), code-point classes, trimming and lower-casing, all on
// UTF-16 QString.
class UnicodeText {
public:
    // Grapheme clusters ("\r\n" and a flag emoji count one each).
    static int characterCount(const QString &text);
    // The characters themselves, in order.
    static QStringList characters(const QString &text);
    // Offsets of the character boundaries, 0 and the end included; no string
    // per character is made, so this suits whole documents.
    static std::vector<qsizetype> characterBoundaries(const QString &text);
    // The first and last n characters.
    static QString prefixCharacters(const QString &text, int n);
    static QString suffixCharacters(const QString &text, int n);

    // The first code point (0 for an empty text).
    static char32_t firstCodePoint(const QString &text);

    // White space and line breaks: space separators, line and paragraph separators,
    // tab, line feed, vertical tab, form feed, carriage return, next line.
    static bool isWhitespaceOrNewline(char32_t c);
    // The same set without the tab (general category Z, U+000A..U+000D, U+0085):
    // the dictation road's rules keep tabs when trimming.
    static bool isWhitespaceOrNewlineExceptTab(char32_t c) { return c != 0x09 && isWhitespaceOrNewline(c); }
    // Line breaks only: line feed, vertical tab, form feed, carriage return, next line,
    // line and paragraph separators.
    static bool isNewline(char32_t c);
    // Spaces and tabs: the white-space set without line breaks.
    static bool isSpaceOrTab(char32_t c) { return isWhitespaceOrNewline(c) && !isNewline(c); }
    // The Unicode White_Space property.
    static bool isWhiteSpace(char32_t c);
    // General category P.
    static bool isPunctuation(char32_t c);

    // Removes code points matching pred from both ends only.
    static QString trimmed(const QString &text, const std::function<bool(char32_t)> &pred);
    static QString trimmedWhitespaceAndNewlines(const QString &text);
    static QString trimmedWhitespaceExceptTab(const QString &text);
    static QString trimmedSpacesAndTabs(const QString &text);
    static bool isBlank(const QString &text) { return trimmedWhitespaceAndNewlines(text).isEmpty(); }

    // Full Unicode lower-casing.
    static QString lowercased(const QString &text);
};

} // namespace brintovale
