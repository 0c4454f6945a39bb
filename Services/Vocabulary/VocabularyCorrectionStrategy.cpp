/*
 * Turns a user's edit of delivered text into old/new pairs worth learning. extractCorrections runs
 * the main path: the edit is scoped to the delivered region, both sides are tokenized and diffed,
 * and the resulting pairs are filtered. The diff trims the common ends first and then either takes
 * the middle as one pair or splits it along a longest common subsequence. Separate entry points
 * decide whether a delivery may be learned from, how strong a pair is, and which typed items of a
 * JSON answer hold up against the texts before and after. No state is kept between calls except
 * constant tables.
 */
#include "Services/Vocabulary/VocabularyCorrectionStrategy.h"

#include "Platform/Core/UnicodeText.h"
#include "Services/Delivery/VocabularyDeliveryLearner.h"
#include "Services/Vocabulary/VocabularyText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace brintovale {

namespace {

// A character here may hold several code points; the first one alone decides its class, so a
// letter followed by a combining accent still counts as a letter.
char32_t firstScalar(const QString &ch) { return UnicodeText::firstCodePoint(ch); }
bool isLetterChar(const QString &ch) { return VocabularyText::isAlphabetic(firstScalar(ch)); }
bool isNumberChar(const QString &ch) { return VocabularyText::isNumeric(firstScalar(ch)); }
bool isPunctuationChar(const QString &ch) { return UnicodeText::isPunctuation(firstScalar(ch)); }
bool isWhitespaceChar(const QString &ch) { return UnicodeText::isWhiteSpace(firstScalar(ch)); }

// An empty token counts as whitespace, since the loop finds nothing to object to.
bool allWhitespace(const QString &token)
{
    for (const QString &ch : UnicodeText::characters(token))
        if (!isWhitespaceChar(ch))
            return false;
    return true;
}

// Tokens compared ignoring case: each folded once.
struct Folded {
    // keys[i] belongs to tokens[i], so the two lists must stay the same length and order.
    // Comparisons go through keys, while output is taken from tokens to keep the spelling.
    QStringList tokens;
    QStringList keys;
    explicit Folded(const QStringList &t) : tokens(t)
    {
        keys.reserve(t.size());
        for (const QString &x : t)
            keys << caseFold(x);
    }
    static QString caseFold(const QString &s)
    {
        // Case folded and composed: equal exactly when equal ignoring case.
        return VocabularyText::nfc(s).toCaseFolded();
    }
};

// Longest common subsequence by dynamic programming: at(i, j) is the length for the first i tokens
// of a and the first j of b. The result carries b's spelling, so ["Foo"] against ["foo"] gives
// ["foo"].
QStringList lcsFolded(const Folded &a, const Folded &b)
{
    const qsizetype n = a.tokens.size(), m = b.tokens.size();
    if (n == 0 || m == 0)
        return {};
    // Row 0 and column 0 stay zero and stand for an empty prefix, which is why token i is read as
    // keys[i - 1]. Size grows with n times m, so callers should bound their input.
    std::vector<int> t(size_t((n + 1) * (m + 1)), 0);
    const auto at = [&](qsizetype i, qsizetype j) -> int & { return t[size_t(i * (m + 1) + j)]; };
    for (qsizetype i = 1; i <= n; ++i)
        for (qsizetype j = 1; j <= m; ++j)
            at(i, j) = a.keys[i - 1] == b.keys[j - 1] ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
    QStringList out;
    qsizetype i = n, j = m;
    // Walks back from the full lengths to collect the matched tokens, last one first; hence the
    // reverse at the end. On a tie between the two neighbours the step goes back in b.
    while (i > 0 && j > 0) {
        if (a.keys[i - 1] == b.keys[j - 1]) {
            out << b.tokens[j - 1];
            --i;
            --j;
        } else if (at(i, j - 1) < at(i - 1, j)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// One stretch of the alignment. A match holds the same tokens on both sides; otherwise these are
// the differing tokens, and one side may be empty for a pure insertion or deletion.
struct Span {
    QStringList oldTokens;
    QStringList newTokens;
    bool isMatch = false;
};

// Aligns both lists along their common subsequence and turns the differing stretches into pairs.
// ["a", "x", "b"] against ["a", "y", "b"] gives match, difference, match, and so the single pair x
// to y.
QList<ReplacementPair> splitByTokenLCS(const QStringList &oldT, const QStringList &newT)
{
    const Folded o(oldT), nw(newT);
    const Folded l(lcsFolded(o, nw));
    const qsizetype no = o.tokens.size(), nn = nw.tokens.size(), nl = l.tokens.size();
    qsizetype i = 0, j = 0, k = 0;
    QList<Span> spans;
    // False for every key once the common subsequence is used up, so whatever is left on both
    // sides falls into one last differing stretch.
    const auto isL = [&](const QString &key) { return k < nl && key == l.keys[k]; };
    while (i < no || j < nn) {
        // A match needs both sides to stand on the next common token; the inner loop then takes
        // the longest run, so neighbouring matches form one span.
        if (i < no && k < nl && j < nn && o.keys[i] == l.keys[k] && nw.keys[j] == l.keys[k]) {
            qsizetype c = 0;
            while (i + c < no && j + c < nn && k + c < nl && o.keys[i + c] == l.keys[k + c] && nw.keys[j + c] == l.keys[k + c])
                ++c;
            spans.append(Span{o.tokens.mid(i, c), o.tokens.mid(i, c), true});
            i += c;
            j += c;
            k += c;
        } else if (i < no) {
            // Moves each side on to its next common token. The skipped tokens, possibly none on
            // one side, form the differing span.
            qsizetype oi = i, nj = j;
            while (oi < no && !isL(o.keys[oi]))
                ++oi;
            while (nj < nn && !isL(nw.keys[nj]))
                ++nj;
            // Neither side moved, so the loop would never end; give up with no pairs.
            if (oi == i && nj == j)
                return {};
            spans.append(Span{o.tokens.mid(i, oi - i), nw.tokens.mid(j, nj - j), false});
            i = oi;
            j = nj;
        } else {
            // The old side is used up, so what remains of the new side is an insertion.
            qsizetype nj = j;
            while (nj < nn && !isL(nw.keys[nj]))
                ++nj;
            if (nj == j)
                return {};
            spans.append(Span{{}, nw.tokens.mid(j, nj - j), false});
            j = nj;
        }
    }
    QList<ReplacementPair> pairs;
    // Text of the pair being built. open says that a difference has been added since the last
    // non-blank match.
    QString accOld, accNew;
    bool open = false;
    const auto emitIfBoth = [&] {
        // A pure insertion or deletion leaves one side empty and is no replacement.
        if (!accOld.isEmpty() && !accNew.isEmpty())
            pairs.append({accOld, accNew});
    };
    for (qsizetype s = 0; s < spans.size(); ++s) {
        const Span &span = spans[s];
        const bool last = s == spans.size() - 1;
        if (span.isMatch) {
            // Holds only if every token of the run is blank. A run such as a space followed by a
            // word closes the pair like any other match.
            const bool whitespace = std::all_of(span.oldTokens.begin(), span.oldTokens.end(), allWhitespace);
            if (whitespace) {
                // Blank matches between two differences join them: "teh", space, "cta" against
                // "the", space, "cat" gives the one pair "teh cta" to "the cat" instead of two.
                // The space goes to both sides.
                if (open) {
                    accOld += span.oldTokens.join(QString());
                    accNew += span.oldTokens.join(QString());
                    if (last)
                        emitIfBoth();
                } else {
                    accOld.clear();
                    accNew.clear();
                }
            } else {
                // Unchanged words end the pair, so corrections on either side of them stay
                // separate.
                if (open)
                    emitIfBoth();
                accOld.clear();
                accNew.clear();
                open = false;
            }
        } else {
            accOld += span.oldTokens.join(QString());
            accNew += span.newTokens.join(QString());
            open = true;
            // No later match will close the pair, so the last span has to emit it.
            if (last)
                emitIfBoth();
        }
    }
    return pairs;
}

// Identity of a pair for finding duplicates, built from the folded keys so that spellings with the
// same key count as one pair.
QString pairKey(const QString &old, const QString &replacement)
{
    return VocabularyText::foldedKey(old) + QStringLiteral("→") + VocabularyText::foldedKey(replacement);
}

QString withoutNumbers(const QString &text)
{
    QString out;
    for (const QString &ch : UnicodeText::characters(text))
        if (!isNumberChar(ch))
            out += ch;
    return out;
}

bool hasNumber(const QString &text)
{
    for (const QString &ch : UnicodeText::characters(text))
        if (isNumberChar(ch))
            return true;
    return false;
}

// False for text made of punctuation, blanks and numbers alone, and for empty text.
bool hasOtherThanPunctuationWhitespaceNumber(const QString &text)
{
    for (const QString &ch : UnicodeText::characters(text))
        if (!isPunctuationChar(ch) && !isWhitespaceChar(ch) && !isNumberChar(ch))
            return true;
    return false;
}

bool isUpperChar(const QString &ch)
{
    const std::u32string s = ch.toStdU32String();
    if (s.size() == 1 && VocabularyText::isUppercase(s[0]))
        return true;
    // Judges characters of several code points, such as a letter with a combining accent. The
    // second test keeps out characters without case, which equal their own upper form.
    return ch.toUpper() == ch && ch.toLower() != ch;
}

bool isLowerChar(const QString &ch)
{
    const std::u32string s = ch.toStdU32String();
    if (s.size() == 1 && VocabularyText::isLowercase(s[0]))
        return true;
    return ch.toLower() == ch && ch.toUpper() != ch;
}

// Edit distance between two lists with insertion, deletion and substitution costing 1 each.
// Elements are compared exactly, so callers fold them first; they may be characters or whole
// tokens.
int characterLevenshtein(const QStringList &a, const QStringList &b)
{
    if (a.isEmpty())
        return int(b.size());
    if (b.isEmpty())
        return int(a.size());
    // Two rows are enough, as each cell needs just the row above and the cell to its left. prev
    // starts as the cost of building b from nothing.
    std::vector<int> prev(size_t(b.size() + 1)), cur(size_t(b.size() + 1));
    for (qsizetype j = 0; j <= b.size(); ++j)
        prev[size_t(j)] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        cur[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[size_t(j)] = std::min({prev[size_t(j)] + 1, cur[size_t(j - 1)] + 1, prev[size_t(j - 1)] + cost});
        }
        std::swap(prev, cur);
    }
    // The swap after each row leaves the finished row in prev, not in cur.
    return prev[size_t(b.size())];
}

QStringList foldedLettersAndNumbers(const QString &text)
{
    QStringList out;
    for (const QString &ch : UnicodeText::characters(VocabularyText::foldCaseAndDiacritics(text)))
        if (isLetterChar(ch) || isNumberChar(ch))
            out << ch;
    return out;
}

// ---- model-proposed items ----

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool containsControlChars(const QString &text)
{
    for (char32_t c : text.toStdU32String())
        if (isLineBreak(c) || c < 0x20)
            return true;
    return false;
}

bool containsArabicDigit(const QString &text)
{
    for (QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            return true;
    return false;
}

// Spaces (category Zs) and tabs at both ends.
QString trimItem(const QString &s)
{
    // Line breaks are not trimmed, so one at the end of an item still trips the control character
    // check, whereas a tab there does not.
    return UnicodeText::trimmed(s, [](char32_t c) { return c == 0x09 || QChar::category(c) == QChar::Separator_Space; });
}

bool textContains(const QString &haystack, const QString &needle)
{
    // Tries the raw text first and then the composed forms, so an accent typed as a separate mark
    // still matches. An empty needle is contained in any text; callers rule it out beforehand.
    return haystack.contains(needle) || VocabularyText::nfc(haystack).contains(VocabularyText::nfc(needle));
}

const QStringList &pronouns()
{
    static const QStringList p{QStringLiteral("他"), QStringLiteral("她"), QStringLiteral("它"),
                               QStringLiteral("他们"), QStringLiteral("她们"), QStringLiteral("它们")};
    return p;
}

int chars(const QString &s) { return UnicodeText::characterCount(s); }

} // namespace

// ---- scoping -----------------------------------------------------------------------

std::optional<AXDeliverySnapshot> VocabularyCorrectionStrategy::expectedSnapshot(const QString &text,
                                                                                const std::optional<AXDeliverySnapshot> &snapshot)
{
    return VocabularyDeliveryLearner::expectedSnapshot(text, snapshot);
}

std::optional<Utf16Range> VocabularyCorrectionStrategy::deliveryRange(const QString &delivered,
                                                                     const std::optional<AXDeliverySnapshot> &snapshot)
{
    // Without a known selection there is no way to tell where the text went in.
    if (!snapshot || !snapshot->selectedRange)
        return std::nullopt;
    const qsizetype n = delivered.size();
    const qsizetype loc = snapshot->selectedRange->location;
    // The snapshot must hold a bare caret with at least n units before it, since the delivery is
    // expected to end exactly there.
    if (snapshot->selectedRange->length != 0 || loc < n || snapshot->value.size() < loc)
        return std::nullopt;
    // With value "Hi there", caret 8 and delivered "there", n is 5 and the slice from 3 matches,
    // giving location 3 and length 5.
    if (!VocabularyText::canonicallyEqual(snapshot->value.mid(loc - n, n), delivered))
        return std::nullopt;
    return Utf16Range{loc - n, n};
}

// Cuts the field into prefix, delivery and suffix, then demands that prefix and suffix still stand
// after the edit. For delivered "jon", "Hi jon!" edited to "Hi John!" has prefix "Hi " and suffix
// "!", so the middle is 8 - 3 - 1 = 4 units, "John". Returns nothing if the edit reached outside
// the delivery.
std::optional<VocabularyScopedEdit> VocabularyCorrectionStrategy::scopeToDeliveredRegion(
    const QString &delivered, const QString &fieldBefore, const QString &fieldAfter, const std::optional<Utf16Range> &range)
{
    const qsizetype n = delivered.size();
    Utf16Range region;
    if (!range) {
        if (fieldBefore == delivered) {
            region = {0, n};
        } else {
            const qsizetype first = fieldBefore.indexOf(delivered);
            if (first < 0 || delivered.isEmpty())
                return std::nullopt;
            // Another copy further on makes the place ambiguous, and guessing could credit the
            // user's own text to the delivery.
            if (fieldBefore.indexOf(delivered, first + n) >= 0)
                return std::nullopt;
            region = {first, n};
        }
    } else {
        // A given range is checked against the field before use: it must lie inside, have the
        // delivery's length and hold its text.
        if (range->location < 0 || range->location + range->length > fieldBefore.size() || range->length != n
            || !VocabularyText::canonicallyEqual(fieldBefore.mid(range->location, range->length), delivered))
            return std::nullopt;
        region = *range;
    }
    const QString prefix = fieldBefore.left(region.location);
    const QString suffix = fieldBefore.mid(region.location + region.length);
    if (!fieldAfter.startsWith(prefix) || !fieldAfter.endsWith(suffix))
        return std::nullopt;
    const qsizetype middle = fieldAfter.size() - prefix.size() - suffix.size();
    // Prefix and suffix can both match while overlapping in a shortened field. With "a X a" cut to
    // "a a", the prefix "a " and suffix " a" need 4 units where 3 exist. A middle of 0 is valid
    // and means the delivery was deleted.
    if (middle < 0)
        return std::nullopt;
    return VocabularyScopedEdit{delivered, fieldAfter.mid(prefix.size(), middle)};
}

// ---- extraction ----------------------------------------------------------------------

QStringList VocabularyCorrectionStrategy::tokenize(const QString &text) { return VocabularyText::tokenize(text); }

QStringList VocabularyCorrectionStrategy::tokenLCS(const QStringList &a, const QStringList &b)
{
    return lcsFolded(Folded(a), Folded(b));
}

int VocabularyCorrectionStrategy::tokenLevenshtein(const QStringList &a, const QStringList &b)
{
    const Folded fa(a), fb(b);
    // Works on whole tokens: the distance is the number of tokens changed, not of letters, and
    // case is ignored.
    return characterLevenshtein(fa.keys, fb.keys);
}

// Reduces the edit to its changed middle and picks one of three ways to pair it. Tokens differing
// just in case have equal keys and count as unchanged.
QList<ReplacementPair> VocabularyCorrectionStrategy::findTokenReplacements(const QStringList &original,
                                                                          const QStringList &edited)
{
    const Folded a(original), b(edited);
    const qsizetype na = a.tokens.size(), nb = b.tokens.size();
    qsizetype h = 0;
    while (h < na && h < nb && a.keys[h] == b.keys[h])
        ++h;
    qsizetype t = 0;
    // Bounded by what the prefix left over, so no token is counted twice. For ["x"] against ["x",
    // "x"] the prefix takes 1 and the suffix 0.
    while (t < na - h && t < nb - h && a.keys[na - 1 - t] == b.keys[nb - 1 - t])
        ++t;
    const QStringList midA = original.mid(h, na - h - t);
    const QStringList midB = edited.mid(h, nb - h - t);
    // One side empty means a pure insertion or deletion, or no change at all.
    if (midA.isEmpty() || midB.isEmpty())
        return {};

    QStringList wordsA, wordsB;
    for (const QString &x : midA)
        if (VocabularyText::isWordToken(x))
            wordsA << x;
    for (const QString &x : midB)
        if (VocabularyText::isWordToken(x))
            wordsB << x;
    QSet<QString> lowerA, lowerB;
    for (const QString &w : wordsA)
        lowerA.insert(UnicodeText::lowercased(w));
    for (const QString &w : wordsB)
        lowerB.insert(UnicodeText::lowercased(w));
    const qsizetype overlap = (lowerA & lowerB).size();

    const auto oneKey = [](const QStringList &words) {
        QSet<QString> keys;
        for (const QString &w : words)
            keys.insert(VocabularyText::foldedKey(w));
        return keys.size() == 1;
    };
    // The same word corrected several times in a row is learned once: "jon jon" to "john john"
    // gives jon to john, not the doubled phrase.
    if (wordsA.size() >= 2 && wordsA.size() == wordsB.size() && oneKey(wordsA) && oneKey(wordsB)
        && !VocabularyText::equalsIgnoringCase(wordsA.first(), wordsB.first()))
        return {{wordsA.first(), wordsB.first()}};

    // A short middle with no shared word is taken whole, so tokens that merge or split stay
    // together: "cube", space, "control" against "kubectl" gives the pair "cube control" to
    // "kubectl".
    if (midA.size() <= 5 && midB.size() <= 5 && overlap == 0) {
        const QString joinedA = midA.join(QString()), joinedB = midB.join(QString());
        // The tokens may be cut differently and still spell the same text apart from case; that is
        // no replacement.
        if (VocabularyText::equalsIgnoringCase(joinedA, joinedB))
            return {};
        return {{joinedA, joinedB}};
    }
    // The middle is long or shares words, so one pair would drag unchanged words along; split it
    // around them.
    return splitByTokenLCS(midA, midB);
}

// Returns nothing when the edit can't be tied to the delivery, but a result without replacements
// when it can and no pair comes out. Callers can tell the two apart.
std::optional<VocabularyDiffResult> VocabularyCorrectionStrategy::extractStructuralReplacements(
    const QString &delivered, const QString &fieldBefore, const QString &fieldAfter, const std::optional<Utf16Range> &range)
{
    const auto scoped = scopeToDeliveredRegion(delivered, fieldBefore, fieldAfter, range);
    if (!scoped)
        return std::nullopt;
    VocabularyDiffResult result{scoped->before, scoped->after, {}};
    const QStringList a = tokenize(scoped->before), b = tokenize(scoped->after);
    // The cap bounds the quadratic alignment table: 500 tokens a side need at most 501 × 501,
    // about 251,000 cells.
    if (a.size() > 500 || b.size() > 500 || (a.isEmpty() && b.isEmpty()))
        return result;
    QSet<QString> seen;
    for (const auto &[oldText, newText] : findTokenReplacements(a, b)) {
        const QString o = UnicodeText::trimmedWhitespaceAndNewlines(oldText);
        const QString n = UnicodeText::trimmedWhitespaceAndNewlines(newText);
        // An insertion next to a matched space can come out as " " to "x ", whose old side is
        // empty once trimmed.
        if (o.isEmpty() || n.isEmpty())
            continue;
        const QString key = pairKey(o, n);
        // A pair met twice is kept once, in its first spelling.
        if (seen.contains(key))
            continue;
        seen.insert(key);
        result.replacements.append({o, n});
    }
    return result;
}

// Drops all pairs when the edit looks like a rewrite, then filters the rest one by one. Both
// scoped texts are needed in full, because the ratio measures the whole edit and not a single
// pair.
QList<VocabularyStructuralReplacement> VocabularyCorrectionStrategy::vocabularyEligiblePairs(
    const QList<VocabularyStructuralReplacement> &pairs, const QString &scopedBefore, const QString &scopedAfter)
{
    const QStringList a = tokenize(scopedBefore), b = tokenize(scopedAfter);
    const qsizetype m = std::max(a.size(), b.size());
    if (m == 0)
        return {};
    const double ratio = double(tokenLevenshtein(a, b)) / double(m);
    const auto words = [](const QStringList &t) {
        return std::count_if(t.begin(), t.end(), [](const QString &x) { return VocabularyText::isWordToken(x); });
    };
    const auto w = std::max(words(a), words(b));
    // The ratio alone would reject small corrections: 3 tokens replaced by 1 unrelated token is 3
    // / 3 = 1.0. It counts only when either text also has more than 6 words or 30 characters.
    if (ratio > 0.5 && (w > 6 || chars(scopedBefore) > 30 || chars(scopedAfter) > 30))
        return {};
    QList<VocabularyStructuralReplacement> out;
    for (const VocabularyStructuralReplacement &p : pairs) {
        const int newChars = chars(p.replacement);
        if (newChars < 2 || newChars > 30 || chars(p.old) < 1)
            continue;
        if (!hasOtherThanPunctuationWhitespaceNumber(p.replacement) || !hasOtherThanPunctuationWhitespaceNumber(p.old))
            continue;
        // When just the digits differ, as in "Room 12" to "Room 14", both sides reduce to the same
        // text; a changed value is not a term.
        if (hasNumber(p.old) && hasNumber(p.replacement)
            && VocabularyText::canonicallyEqual(withoutNumbers(p.old), withoutNumbers(p.replacement)))
            continue;
        // A long old side is shortened to 30 characters, while a replacement over 30 was already
        // refused above.
        out.append({UnicodeText::prefixCharacters(p.old, 30), p.replacement});
    }
    return out;
}

QList<ReplacementPair> VocabularyCorrectionStrategy::extractCorrections(const QString &delivered, const QString &fieldBefore,
                                                                       const QString &fieldAfter,
                                                                       const std::optional<Utf16Range> &range)
{
    const auto diff = extractStructuralReplacements(delivered, fieldBefore, fieldAfter, range);
    // An edit that couldn't be scoped and one without usable pairs both end as an empty list here.
    if (!diff)
        return {};
    QList<ReplacementPair> out;
    for (const auto &p : vocabularyEligiblePairs(diff->replacements, diff->scopedBefore, diff->scopedAfter))
        out.append({p.old, p.replacement});
    return out;
}

// ---- eligibility and strength -----------------------------------------------------------

const QSet<QString> &VocabularyCorrectionStrategy::bundleBlacklist()
{
    // Code editors and terminals. The application identifier on this desktop
    // is the active window's WM_CLASS class (what the workspace reports as the
    // bundle identifier), so their WM_CLASS forms stand beside the identifiers
    // imported histories may carry.
    static const QSet<QString> set{
        QStringLiteral("com.sublimetext.4"), QStringLiteral("com.microsoft.VSCode"), QStringLiteral("com.apple.dt.Xcode"),
        QStringLiteral("com.jetbrains.intellij"), QStringLiteral("com.jetbrains.intellij.ce"),
        QStringLiteral("com.googlecode.iterm2"), QStringLiteral("com.apple.Terminal"), QStringLiteral("dev.warp.Warp-Stable"),
        QStringLiteral("com.todesktop.230313mzl4w4u92"),
        // WM_CLASS classes
        QStringLiteral("Sublime_text"), QStringLiteral("Code"), QStringLiteral("code-oss"), QStringLiteral("VSCodium"),
        QStringLiteral("Cursor"), QStringLiteral("jetbrains-idea"), QStringLiteral("jetbrains-idea-ce"),
        QStringLiteral("XTerm"), QStringLiteral("UXTerm"), QStringLiteral("Gnome-terminal"),
        QStringLiteral("org.gnome.Terminal"), QStringLiteral("org.gnome.Console"), QStringLiteral("konsole"),
        QStringLiteral("org.kde.konsole"), QStringLiteral("kitty"), QStringLiteral("Alacritty"),
        QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("dev.warp.Warp"), QStringLiteral("Xfce4-terminal"),
        QStringLiteral("Tilix"), QStringLiteral("terminator")};
    return set;
}

// Gives the first reason that applies, in this order, or nothing when learning is allowed.
std::optional<QString> VocabularyCorrectionStrategy::ineligibilityReason(bool enabled, DictationMode mode,
                                                                        qsizetype autoCount,
                                                                        const std::optional<QString> &bundleID)
{
    if (!enabled)
        return QStringLiteral("disabled");
    if (mode != DictationMode::dictate)
        return QStringLiteral("mode");
    // A count of 99 still passes and leads to at most 100 after one more entry.
    if (autoCount > 99)
        return QStringLiteral("termLimit");
    // The match is exact, including case. An unknown application is let through.
    if (bundleID && bundleBlacklist().contains(*bundleID))
        return QStringLiteral("blacklist");
    return std::nullopt;
}

// Tags the shape of a term. "GPT4" has 3 letters, upper case alone, plus a digit, so it gets
// acronym and alphanumeric. Text without letters gets no tags, not even for digits.
QSet<QString> VocabularyCorrectionStrategy::termMorphology(const QString &text)
{
    const QStringList all = UnicodeText::characters(text);
    QStringList letters;
    for (const QString &ch : all)
        if (isLetterChar(ch))
            letters << ch;
    QSet<QString> tags;
    if (letters.isEmpty())
        return tags;
    const bool anyUpper = std::any_of(letters.begin(), letters.end(), isUpperChar);
    const bool anyLower = std::any_of(letters.begin(), letters.end(), isLowerChar);
    // The first character is left out, so "GitHub" and "iPhone" qualify but "Github" does not.
    // Skipping one is possible because a letter was found, so the list isn't empty.
    if (anyUpper && anyLower && std::any_of(all.begin() + 1, all.end(), isUpperChar))
        tags.insert(QStringLiteral("camel"));
    if (letters.size() >= 2 && letters.size() <= 12 && anyUpper && !anyLower)
        tags.insert(QStringLiteral("acronym"));
    if (std::any_of(all.begin(), all.end(), isNumberChar))
        tags.insert(QStringLiteral("alphanumeric"));
    static const QString technical = QStringLiteral(".-_+#/");
    if (std::any_of(text.begin(), text.end(), [](QChar c) { return technical.contains(c); }))
        tags.insert(QStringLiteral("technicalPunctuation"));
    bool ascii = false, wide = false;
    for (char32_t c : text.toStdU32String()) {
        if (!VocabularyText::isLetterOrMark(c))
            continue;
        (c < 128 ? ascii : wide) = true;
    }
    // Any letter or mark beyond ASCII counts as wide, so "Café" with a composed é is tagged as
    // well as Latin mixed with Chinese.
    if (ascii && wide)
        tags.insert(QStringLiteral("mixedScript"));
    return tags;
}

// Asks for near-identical spelling and a shared shape. "GitHob" to "GitHub" folds to 6 characters
// a side, both are camel, and the distance 1 is within 6 / 3 = 2. Plain lower-case words have no
// tags and so never qualify.
bool VocabularyCorrectionStrategy::isStrongLocalEvidence(const QString &old, const QString &replacement)
{
    const QStringList a = foldedLettersAndNumbers(old), b = foldedLettersAndNumbers(replacement);
    // Each side needs at least 3 letters or digits, lengths may differ by 2 at most, and the first
    // character must agree.
    if (a.size() <= 2 || b.size() <= 2 || std::abs(a.size() - b.size()) > 2 || a.first() != b.first())
        return false;
    // Uses the unfolded texts, as folding would erase the case that the tags depend on.
    if (!termMorphology(old).intersects(termMorphology(replacement)))
        return false;
    // Integer division: 3 to 5 characters allow one edit, 6 to 8 allow two.
    return characterLevenshtein(a, b) <= int(std::max(a.size(), b.size()) / 3);
}

// ---- model-proposed items ----------------------------------------------------------------

std::optional<QList<LearnerCorrection>> VocabularyCorrectionStrategy::validateLLMResponse(const QString &response,
                                                                                         const QString &before,
                                                                                         const QString &after)
{
    using Type = VocabularyEntry::EntryType;
    QString text = response;
    // The longer marker has to go first; otherwise the word json would be left in front of the
    // array and parsing would fail.
    text.remove(QStringLiteral("```json"));
    text.remove(QStringLiteral("```"));
    text = UnicodeText::trimmedWhitespaceAndNewlines(text);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    static const QStringList known{QStringLiteral("type"),     QStringLiteral("term"),   QStringLiteral("misheard"),
                                   QStringLiteral("entity"),   QStringLiteral("pronoun"), QStringLiteral("category"),
                                   QStringLiteral("from"),     QStringLiteral("to"),      QStringLiteral("phrase")};
    QList<QJsonObject> items;
    for (const QJsonValue &v : doc.array()) {
        // Checks the form of the whole answer before any item is used: one element that isn't an
        // object, or a known key holding neither string nor null, rejects everything. Items that
        // are well formed but fail a later rule are merely skipped.
        if (!v.isObject())
            return std::nullopt;
        const QJsonObject o = v.toObject();
        for (const QString &key : known)
            if (o.contains(key) && !o.value(key).isString() && !o.value(key).isNull())
                return std::nullopt;
        items << o;
    }
    const auto field = [](const QJsonObject &o, const QString &key) -> std::optional<QString> {
        const QJsonValue v = o.value(key);
        // A missing key and a null both give no value, which nonEmpty then treats like an empty
        // string.
        if (!v.isString())
            return std::nullopt;
        return trimItem(v.toString());
    };
    const auto nonEmpty = [](const std::optional<QString> &s) { return s && !s->isEmpty(); };

    QList<LearnerCorrection> out;
    for (const QJsonObject &o : items) {
        // An item without a type, or with null, is treated as vocab. Names that match no branch
        // below are passed over.
        const QString type = o.value(QStringLiteral("type")).isString() ? o.value(QStringLiteral("type")).toString()
                                                                        : QStringLiteral("vocab");
        if (type == QLatin1String("vocab")) {
            const auto term = field(o, QStringLiteral("term")), misheard = field(o, QStringLiteral("misheard"));
            // The misheard form must occur in the text before and the term in the text after, so
            // an item the model made up is not accepted.
            if (!nonEmpty(term) || !nonEmpty(misheard) || *term == *misheard || chars(*term) > 15 || chars(*misheard) > 30
                || containsControlChars(*term) || containsControlChars(*misheard) || !textContains(after, *term)
                || !textContains(before, *misheard))
                continue;
            out.append({Type::vocabSubstitution, *misheard, *term, std::nullopt});
        } else if (type == QLatin1String("pronoun")) {
            const auto entity = field(o, QStringLiteral("entity")), pronoun = field(o, QStringLiteral("pronoun"));
            if (!nonEmpty(entity) || !nonEmpty(pronoun) || chars(*entity) > 15 || !pronouns().contains(*pronoun)
                || containsControlChars(*entity) || (!textContains(after, *entity) && !textContains(before, *entity)))
                continue;
            // Lists which pronouns occur before and after, in the same fixed order, so equal lists
            // mean that none came or went.
            QStringList pb, pa;
            for (const QString &p : pronouns()) {
                if (textContains(before, p))
                    pb << p;
                if (textContains(after, p))
                    pa << p;
            }
            if (pb == pa)
                continue;
            QString replaced;
            // Looks for a pronoun that vanished. From 他们 to 她们, before holds 他 and 他们, after holds
            // 她 and 她们; both old ones are gone and the longer wins.
            for (const QString &p : pb)
                if (!pa.contains(p) && p.size() > replaced.size())
                    replaced = p; // the longest: 他们 rather than the 他 inside it
            if (replaced.isEmpty())
                continue;
            out.append({Type::pronounMapping, replaced, *pronoun,
                        VocabularyEntry::Metadata{{QStringLiteral("entity"), *entity}, {QStringLiteral("pronoun"), *pronoun}}});
        } else if (type == QLatin1String("format")) {
            const auto category = field(o, QStringLiteral("category"));
            const auto from = field(o, QStringLiteral("from")), to = field(o, QStringLiteral("to"));
            if (!nonEmpty(category) || !nonEmpty(from) || !nonEmpty(to))
                continue;
            const QString c = UnicodeText::lowercased(*category);
            if (c != QLatin1String("number") && c != QLatin1String("date") && c != QLatin1String("currency"))
                continue;
            // Digits on both sides suggest another value, not another format: "ten" to "10"
            // passes, "10" to "20" does not.
            if (containsControlChars(*to) || (containsArabicDigit(*from) && containsArabicDigit(*to)))
                continue;
            out.append({Type::formatPreference, *from, *to,
                        VocabularyEntry::Metadata{{QStringLiteral("category"), c}, {QStringLiteral("pattern"), *to}}});
        } else if (type == QLatin1String("boilerplate")) {
            const auto phrase = field(o, QStringLiteral("phrase")), misheard = field(o, QStringLiteral("misheard"));
            // The phrase may be up to 30 characters, twice the limit of a vocab term, but needs at
            // least 2.
            if (!nonEmpty(phrase) || !nonEmpty(misheard) || chars(*phrase) < 2 || chars(*phrase) > 30
                || chars(*misheard) > 30 || containsControlChars(*phrase) || containsControlChars(*misheard)
                || !textContains(before, *misheard) || !textContains(after, *phrase))
                continue;
            out.append({Type::boilerplate, *misheard, *phrase, std::nullopt});
        }
    }
    // An empty list means the answer was well formed and no item passed, unlike the missing result
    // for a malformed one.
    return out;
}

} // namespace brintovale
