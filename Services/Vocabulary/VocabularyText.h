#pragma once
#include <QString>
#include <QStringList>

namespace brintovale {

// The text rules of the vocabulary, on ICU: case-insensitive equality (case
// folded, canonically composed), folded keys (case and diacritics folded, only
// letters and numbers kept), character classes by a character's first scalar,
// and the word tokenizer.
class VocabularyText {
public:
    // Letter case folded and canonically equivalent forms equal; diacritics,
    // widths and surrounding blanks are not folded.
    static bool equalsIgnoringCase(const QString &a, const QString &b);
    // Canonical equivalence only.
    static bool canonicallyEqual(const QString &a, const QString &b);
    static QString nfc(const QString &text);
    // Case and diacritics folded (the case folding is locale-independent, which
    // matches every locale except the Turkic dotted i).
    static QString foldCaseAndDiacritics(const QString &text);
    // The folded text reduced to its letters and numbers (general categories L and N).
    static QString foldedKey(const QString &text);

    // Classes of one scalar.
    static bool isAlphabetic(char32_t c);
    static bool isNumeric(char32_t c); // any Unicode numeric type, 三 and 百 included
    static bool isLetterOrMark(char32_t c); // general categories L and M
    static bool isLetterOrNumberCategory(char32_t c); // general categories L and N
    static bool isUppercase(char32_t c);
    static bool isLowercase(char32_t c);
    static bool isControlOrFormat(char32_t c); // Cc and Cf

    // Words as the dictionary-based word breaker finds them; every character
    // outside a word (spaces, punctuation) is a token of its own. Joining the
    // tokens gives the text back.
    static QStringList tokenize(const QString &text);
    // Whether a token holds a letter or a number.
    static bool isWordToken(const QString &token);

    // Whether a UTF-16 offset falls between two characters (0 and the end do).
    static bool isCharacterBoundary(const QString &text, qsizetype offset);
};

} // namespace brintovale
