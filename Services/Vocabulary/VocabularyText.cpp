/*
 * Compares, folds, classifies and splits text for the vocabulary, with ICU doing the Unicode work
 * on copies of the QString data. Folded forms are kept in per-thread caches and the break
 * iterators are created once per thread, so none of this needs a lock. When ICU cannot supply a
 * normalizer or a breaker, the functions fall back to unnormalised text or to splitting by UTF-16
 * unit. Offsets are UTF-16 units on both sides, so ICU positions index the QString directly.
 */
#include "Services/Vocabulary/VocabularyText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <QHash>
#include <memory>
#include <mutex>

namespace brintovale {

namespace {

icu::UnicodeString toIcu(const QString &s)
{
    return icu::UnicodeString(reinterpret_cast<const UChar *>(s.utf16()), int32_t(s.size()));
}

QString fromIcu(const icu::UnicodeString &s)
{
    return QString(reinterpret_cast<const QChar *>(s.getBuffer()), s.length());
}

// The instance belongs to ICU and must not be deleted. Null means it could not be obtained, in
// which case normalized() returns its input.
const icu::Normalizer2 *normalizer(bool compose)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *n = compose ? icu::Normalizer2::getNFCInstance(status)
                                        : icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

icu::UnicodeString normalized(const icu::UnicodeString &s, bool compose)
{
    const icu::Normalizer2 *n = normalizer(compose);
    if (!n)
        return s;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(s, status);
    return U_SUCCESS(status) ? out : s;
}

// Composes, folds, then composes again, because folding can leave a sequence that is not composed.
// "E" followed by U+0301 becomes U+00C9 and then U+00E9, the same result as for a plain "é".
QString computeFoldedCase(const QString &s)
{
    icu::UnicodeString u = normalized(toIcu(s), true);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return fromIcu(normalized(u, true));
}

// Terms and aliases are compared again and again (every lookup and every
// recomputation walks the whole dictionary): their folded forms are kept.
struct FoldCache {
    // Input text to computed form. Each cache must stay with one compute function, since the key
    // does not record which one made the value.
    QHash<QString, QString> map;
    QString get(const QString &s, QString (*compute)(const QString &))
    {
        auto it = map.constFind(s);
        if (it != map.constEnd())
            return *it;
        // A full reset bounds the memory. The size is tested before the insert, so the map holds
        // at most 200001 entries.
        if (map.size() > 200000)
            map.clear();
        return *map.insert(s, compute(s));
    }
};

QString foldedCase(const QString &s)
{
    thread_local FoldCache cache;
    return cache.get(s, computeFoldedCase);
}

// One word breaker per thread: creating one loads the dictionaries.
icu::BreakIterator *wordBreaker()
{
    // The thread owns the iterator and callers borrow it. After a failed creation it stays null,
    // so the next call tries again.
    thread_local std::unique_ptr<icu::BreakIterator> it;
    if (!it) {
        UErrorCode status = U_ZERO_ERROR;
        it.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            it.reset();
    }
    return it.get();
}

icu::BreakIterator *characterBreaker()
{
    thread_local std::unique_ptr<icu::BreakIterator> it;
    if (!it) {
        UErrorCode status = U_ZERO_ERROR;
        it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            it.reset();
    }
    return it.get();
}

// Appends the user-perceived characters of [from, to) one by one; an empty range appends nothing.
void appendCharacters(QStringList &out, const QString &text, qsizetype from, qsizetype to)
{
    const QString part = text.mid(from, to - from);
    icu::BreakIterator *chars = characterBreaker();
    // Without a breaker each UTF-16 unit becomes an item, and joining the items still gives the
    // text back.
    if (!chars) {
        for (QChar c : part)
            out << QString(c);
        return;
    }
    // The iterator refers to this string instead of copying it, so it must outlive the loop.
    const icu::UnicodeString u = toIcu(part);
    chars->setText(u);
    int32_t start = chars->first();
    for (int32_t end = chars->next(); end != icu::BreakIterator::DONE; start = end, end = chars->next())
        out << part.mid(start, end - start);
}

} // namespace

bool VocabularyText::equalsIgnoringCase(const QString &a, const QString &b)
{
    // Identical strings skip the cache and the folding.
    if (a == b)
        return true;
    return foldedCase(a) == foldedCase(b);
}

bool VocabularyText::canonicallyEqual(const QString &a, const QString &b)
{
    return a == b || nfc(a) == nfc(b);
}

QString VocabularyText::nfc(const QString &text) { return fromIcu(normalized(toIcu(text), true)); }

QString VocabularyText::foldCaseAndDiacritics(const QString &text)
{
    // Decomposing splits an accented letter into base and mark, so the loop can drop the mark: "É"
    // becomes "E" and U+0301, then "E", and folds to "e". Only non-spacing marks are dropped.
    icu::UnicodeString u = normalized(toIcu(text), false);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK)
            stripped.append(c);
        i += U16_LENGTH(c);
    }
    stripped.foldCase(U_FOLD_CASE_DEFAULT);
    return fromIcu(normalized(stripped, true));
}

namespace {
QString computeFoldedKey(const QString &text);
}

QString VocabularyText::foldedKey(const QString &text)
{
    // Separate from the cache in foldedCase(), because the same input has a different result
    // there.
    thread_local FoldCache cache;
    return cache.get(text, computeFoldedKey);
}

namespace {
QString computeFoldedKey(const QString &text)
{
    const QString folded = VocabularyText::foldCaseAndDiacritics(text);
    QString out;
    out.reserve(folded.size());
    for (qsizetype i = 0; i < folded.size();) {
        const char32_t c = QChar::surrogateToUcs4(folded.at(i), i + 1 < folded.size() ? folded.at(i + 1) : QChar());
        // A pair is taken as one scalar of two units. A high surrogate at the very end counts as
        // one unit and is dropped below, as surrogates are neither letters nor numbers.
        const qsizetype len = (QChar::isHighSurrogate(folded.at(i).unicode()) && i + 1 < folded.size()) ? 2 : 1;
        const char32_t cp = len == 2 ? c : folded.at(i).unicode();
        // "Café-Bar 2" gives "cafebar2". Symbols vanish as well, so "C#" and "C" share the key
        // "c", and text of punctuation alone gives an empty key.
        if (VocabularyText::isLetterOrNumberCategory(cp))
            out.append(folded.mid(i, len));
        i += len;
    }
    return out;
}
} // namespace

bool VocabularyText::isAlphabetic(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC); }

bool VocabularyText::isNumeric(char32_t c)
{
    return u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool VocabularyText::isLetterOrMark(char32_t c)
{
    const auto mask = U_GET_GC_MASK(UChar32(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool VocabularyText::isLetterOrNumberCategory(char32_t c)
{
    const auto mask = U_GET_GC_MASK(UChar32(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool VocabularyText::isUppercase(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_UPPERCASE); }
bool VocabularyText::isLowercase(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE); }

bool VocabularyText::isControlOrFormat(char32_t c)
{
    const int8_t t = u_charType(UChar32(c));
    return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR;
}

QStringList VocabularyText::tokenize(const QString &text)
{
    QStringList tokens;
    if (text.isEmpty())
        return tokens;
    icu::BreakIterator *words = wordBreaker();
    if (!words) {
        appendCharacters(tokens, text, 0, text.size());
        return tokens;
    }
    const icu::UnicodeString u = toIcu(text);
    words->setText(u);
    // End of the last word taken. The gap from here to the next word is split into characters:
    // "Hi, Bob" has words at 0-2 and 4-7, which gives "Hi", ",", " ", "Bob".
    qsizetype cursor = 0;
    int32_t start = words->first();
    for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
        // Rule status "none" marks runs of spaces and punctuation: not words.
        if (words->getRuleStatus() == UBRK_WORD_NONE)
            continue;
        // Safe to call inside the loop because it moves the character iterator, not the word
        // iterator being walked.
        appendCharacters(tokens, text, cursor, start);
        tokens << text.mid(start, end - start);
        cursor = end;
    }
    appendCharacters(tokens, text, cursor, text.size());
    return tokens;
}

bool VocabularyText::isWordToken(const QString &token)
{
    for (qsizetype i = 0; i < token.size(); ++i) {
        char32_t c = token.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < token.size()) {
            c = QChar::surrogateToUcs4(token.at(i), token.at(i + 1));
            // Steps over the low surrogate already used, so it is not classified by itself.
            ++i;
        }
        if (isAlphabetic(c) || isNumeric(c))
            return true;
    }
    return false;
}

bool VocabularyText::isCharacterBoundary(const QString &text, qsizetype offset)
{
    // Offsets below 0 or past the end are not boundaries; for empty text only 0 is.
    if (offset <= 0 || offset >= text.size())
        return offset == 0 || offset == text.size();
    icu::BreakIterator *chars = characterBreaker();
    // Without a breaker only surrogate pairs are kept whole; a combining mark then counts as a
    // character of its own.
    if (!chars)
        return !QChar::isLowSurrogate(text.at(offset).unicode());
    const icu::UnicodeString u = toIcu(text);
    chars->setText(u);
    return chars->isBoundary(int32_t(offset));
}

} // namespace brintovale
