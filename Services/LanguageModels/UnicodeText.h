#pragma once
#include <QString>

namespace brintovale {

// The text rules of the language-model road: user-perceived characters, the
// white-space sets, trimming and lower-casing, all on UTF-16 QString.
class UnicodeText {
public:
    // Grapheme clusters ("\r\n" and a flag emoji count one each).
    static int characterCount(const QString &text);

    // White space and line breaks: space separators, line and paragraph separators,
    // tab, line feed, vertical tab, form feed, carriage return, next line.
    static bool isWhitespaceOrNewline(char32_t c);
    // Line breaks only: line feed, vertical tab, form feed, carriage return, next line,
    // line and paragraph separators.
    static bool isNewline(char32_t c);
    // Spaces and tabs: the white-space set without line breaks.
    static bool isSpaceOrTab(char32_t c) { return isWhitespaceOrNewline(c) && !isNewline(c); }

    static QString trimmedWhitespaceAndNewlines(const QString &text);
    static QString trimmedSpacesAndTabs(const QString &text);
    static bool isBlank(const QString &text) { return trimmedWhitespaceAndNewlines(text).isEmpty(); }

    // Full Unicode lower-casing.
    static QString lowercased(const QString &text);
    // The first and last n user-perceived characters.
    static QString prefixCharacters(const QString &text, int n);
    static QString suffixCharacters(const QString &text, int n);
};

} // namespace brintovale
