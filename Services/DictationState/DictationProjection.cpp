#include "Services/DictationState/DictationProjection.h"

#include "Platform/Core/UnicodeText.h"

#include <QChar>
#include <algorithm>
#include <cmath>

namespace brintovale {

using TN = DictationProjection::TextNormalizer;
using Chars = QStringList; // user-perceived characters

namespace {

constexpr float kSampleRate = 16000.0f;

Chars chars(const QString &s) { return UnicodeText::characters(s); }
QString join(const Chars &c, qsizetype from = 0, qsizetype to = -1)
{
    if (to < 0)
        to = c.size();
    QString out;
    for (qsizetype i = from; i < to; ++i)
        out += c.at(i);
    return out;
}

bool isWhite(const QString &ch)
{
    const char32_t c = UnicodeText::firstCodePoint(ch);
    return UnicodeText::isWhiteSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool isPunct(const QString &ch) { return ch.size() == 1 && TN::punctuationCharacters().contains(ch.at(0)); }
bool isSentenceEnding(const QString &ch) { return ch.size() == 1 && TN::sentenceEndingCharacters().contains(ch.at(0)); }
bool isWeakComma(const QString &ch) { return ch == QStringLiteral("，") || ch == QStringLiteral(","); }

bool isLexical(const QString &ch)
{
    if (TN::isCJKLike(ch))
        return true;
    const char32_t c = UnicodeText::firstCodePoint(ch);
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase: case QChar::Letter_Lowercase: case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier: case QChar::Letter_Other:
    case QChar::Number_DecimalDigit: case QChar::Number_Letter: case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

Chars trimChars(const Chars &c)
{
    qsizetype b = 0, e = c.size();
    while (b < e && isWhite(c.at(b)))
        ++b;
    while (e > b && isWhite(c.at(e - 1)))
        --e;
    return c.mid(b, e - b);
}
QString trimText(const QString &s) { return join(trimChars(chars(s))); }

bool endsWithPunct(const Chars &c) { return !c.isEmpty() && isPunct(c.last()); }

std::optional<TN::Range> lexicalRange(const Chars &c, bool leading)
{
    if (leading) {
        for (int i = 0; i < c.size(); ++i) {
            if (isLexical(c.at(i))) {
                int j = i;
                while (j < c.size() && isLexical(c.at(j)))
                    ++j;
                return TN::Range{i, j};
            }
        }
    } else {
        for (int i = int(c.size()) - 1; i >= 0; --i) {
            if (isLexical(c.at(i))) {
                int j = i;
                while (j > 0 && isLexical(c.at(j - 1)))
                    --j;
                return TN::Range{j, i + 1};
            }
        }
    }
    return std::nullopt;
}

} // namespace

// ---- text normaliser ----

const QString &TN::punctuationCharacters()
{
    static const QString s = QStringLiteral("，。！？；：,.!?;:…");
    return s;
}

const QString &TN::sentenceEndingCharacters()
{
    static const QString s = QStringLiteral("。！？.!?…");
    return s;
}

bool TN::isCJKLike(const QString &character)
{
    for (const char32_t c : character.toUcs4()) {
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
            (c >= 0xAC00 && c <= 0xD7AF))
            return true;
    }
    return false;
}

QString TN::collapseWhitespace(const QString &text)
{
    QString out;
    bool inRun = false;
    for (const QString &ch : chars(text)) {
        if (isWhite(ch)) {
            if (!inRun)
                out += QLatin1Char(' ');
            inRun = true;
        } else {
            out += ch;
            inRun = false;
        }
    }
    return out;
}

std::pair<QString, int> TN::dedupeRepeatedTail(const QString &text)
{
    const Chars t = trimChars(chars(text));
    const int n = int(t.size());
    if (n < 4)
        return {join(t), 0};
    for (int L = std::min(n / 2, 12); L >= 2; --L) {
        if (t.mid(n - 2 * L, L) == t.mid(n - L, L))
            return {join(t, 0, n - L), 1};
    }
    if (n % 2 == 0 && t.mid(0, n / 2) == t.mid(n / 2))
        return {join(t, 0, n / 2), 1};
    return {join(t), 0};
}

QString TN::collapseRepeatedPunctuation(const QString &text)
{
    QString out;
    QString previous;
    for (const QString &ch : chars(text)) {
        if (isPunct(ch) && ch == previous)
            continue;
        out += ch;
        previous = ch;
    }
    return out;
}

QString TN::stripTerminalPunctuation(const QString &text, bool keepWeakComma)
{
    Chars c = chars(text);
    while (!c.isEmpty() && (isSentenceEnding(c.last()) || (!keepWeakComma && isWeakComma(c.last()))))
        c.removeLast();
    return join(c);
}

QString TN::cleanupCJKSpacing(const QString &text)
{
    const Chars c = chars(text);
    QString out;
    for (int i = 0; i < c.size(); ++i) {
        const QString &ch = c.at(i);
        if (ch == QStringLiteral(" ") && i > 0 && i + 1 < c.size() && isCJKLike(c.at(i - 1)) && isCJKLike(c.at(i + 1)))
            continue;
        if (isCJKLike(ch) && out.endsWith(QLatin1Char(' ')))
            out.chop(1);
        out += ch;
    }
    return out;
}

QString TN::trimLeadingPunctuationAndWhitespace(const QString &text, bool dropWeakComma)
{
    const Chars c = chars(text);
    int i = 0;
    while (i < c.size() && (isWhite(c.at(i)) || isSentenceEnding(c.at(i)) || (dropWeakComma && isWeakComma(c.at(i)))))
        ++i;
    return join(c, i);
}

QString TN::basicJoin(const QString &x, const QString &y)
{
    const Chars a = trimChars(chars(x));
    const Chars b = trimChars(chars(y));
    if (a.isEmpty())
        return join(b);
    if (b.isEmpty())
        return join(a);
    const QString &l = a.last();
    const QString &f = b.first();
    if ((isCJKLike(l) && isCJKLike(f)) || isPunct(l) || isPunct(f) || isWhite(l) || isWhite(f))
        return join(a) + join(b);
    return join(a) + QLatin1Char(' ') + join(b);
}

int TN::punctuationCount(const QString &text)
{
    int n = 0;
    for (const QString &ch : chars(text))
        n += isPunct(ch) ? 1 : 0;
    return n;
}

std::optional<TN::Range> TN::leadingLexicalRange(const QString &text) { return lexicalRange(chars(text), true); }
std::optional<TN::Range> TN::trailingLexicalRange(const QString &text) { return lexicalRange(chars(text), false); }

int TN::lexicalOverlap(const QString &x, const QString &y)
{
    const Chars a = chars(x.toLower());
    const Chars b = chars(y.toLower());
    for (int L = int(std::min(a.size(), b.size())); L >= 1; --L)
        if (a.mid(a.size() - L) == b.mid(0, L))
            return L;
    return 0;
}

int TN::minimumLexicalOverlap(const QString &x, const QString &y)
{
    for (const QString &s : {x, y})
        for (const QString &ch : chars(s))
            if (isCJKLike(ch))
                return 1;
    return 2;
}

std::pair<QString, int> TN::trimLeadingOverlap(const QString &candidate, const QString &confirmedText, bool dropWeakComma)
{
    const QString cand = trimText(candidate);
    const QString confirmed = trimText(confirmedText);
    if (cand.isEmpty() || confirmed.isEmpty())
        return {cand, 0};
    const Chars confirmedChars = chars(confirmed);
    const bool confirmedEndsWithPunct = endsWithPunct(confirmedChars);

    QString h = trimLeadingPunctuationAndWhitespace(cand, dropWeakComma);
    const int f = (h != cand && confirmedEndsWithPunct) ? 1 : 0;
    if (h.isEmpty() || confirmed.endsWith(h))
        return {QString(), 1};

    int count = f;
    const auto tail = lexicalRange(confirmedChars, false);
    Chars hc = chars(h);
    const auto head = lexicalRange(hc, true);
    if (tail && head) {
        const QString tailWord = join(confirmedChars, tail->start, tail->end);
        const QString headWord = join(hc, head->start, head->end);
        const int k = lexicalOverlap(tailWord, headWord);
        const int m = minimumLexicalOverlap(tailWord, headWord);
        if (k >= m) {
            if (k == head->end - head->start) {
                const QString rest = join(hc, head->end);
                const QString again = trimLeadingPunctuationAndWhitespace(rest, dropWeakComma);
                count = f + ((again != rest && confirmedEndsWithPunct) ? 1 : 0) + 1;
                h = again;
            } else {
                h = join(hc, std::min<int>(head->start + k, int(hc.size())));
                count = f + 1;
            }
        }
    }
    return {trimText(h), count};
}

std::pair<QString, int> TN::mergeStableText(const QString &stableIn, const QString &incomingIn)
{
    QString stable = trimText(stableIn);
    QString incoming = trimText(incomingIn);
    if (stable.isEmpty())
        return {incoming, 0};
    if (incoming.isEmpty())
        return {stable, 0};
    int count = 0;
    const Chars sc = chars(stable);
    const Chars ic = chars(incoming);
    const auto tail = lexicalRange(sc, false);
    const auto head = lexicalRange(ic, true);
    if (tail && head) {
        const QString tailWord = join(sc, tail->start, tail->end);
        const QString headWord = join(ic, head->start, head->end);
        const int k = lexicalOverlap(tailWord, headWord);
        const int m = minimumLexicalOverlap(tailWord, headWord);
        const int tailLen = tail->end - tail->start;
        const int headLen = head->end - head->start;
        if (k >= m) {
            ++count;
            if (k == tailLen && tailLen < headLen) {
                stable = join(sc, 0, tail->start); // the head word replaces the partial one
            } else if (k == headLen) {
                incoming = trimLeadingPunctuationAndWhitespace(join(ic, head->end), false);
            } else {
                incoming = trimLeadingPunctuationAndWhitespace(join(ic, head->start + k), false);
            }
        }
    }
    const auto [text, fragments] = trimLeadingOverlap(incoming, stable, false);
    return {basicJoin(stable, text), count + fragments};
}

TN::NormalizedChunk TN::normalize(const QString &input, RealtimePunctuationMode mode, const QStringList &markers,
                                  Stage stage)
{
    QString text = input;
    for (const QString &marker : markers) {
        if (marker.isEmpty())
            continue;
        const qsizetype at = text.indexOf(marker);
        if (at >= 0)
            text = text.left(at);
    }
    text = collapseWhitespace(text);
    const auto [deduped, repeats] = dedupeRepeatedTail(text);
    text = collapseRepeatedPunctuation(deduped);
    switch (mode) {
    case RealtimePunctuationMode::off: {
        QString out;
        for (const QString &ch : chars(text))
            if (!isPunct(ch))
                out += ch;
        text = out;
        break;
    }
    case RealtimePunctuationMode::conservative:
        if (stage == Stage::tail)
            text = stripTerminalPunctuation(text, true);
        break;
    case RealtimePunctuationMode::normal:
        if (stage == Stage::tail)
            text = stripTerminalPunctuation(text, false);
        break;
    }
    text = cleanupCJKSpacing(text);
    const int punct = punctuationCount(text);
    return {trimText(text), punct, repeats};
}

// ---- stabiliser ----

QString DictationProjection::HypothesisStabilizer::consume(const QString &candidate,
                                                           RealtimePreviewAggressiveness aggressiveness, bool finalPass)
{
    int a = 1, shortLimit = 3;
    switch (aggressiveness) {
    case RealtimePreviewAggressiveness::stable: a = 0, shortLimit = 2; break;
    case RealtimePreviewAggressiveness::balanced: a = 1, shortLimit = 3; break;
    case RealtimePreviewAggressiveness::fast: a = 2, shortLimit = 5; break;
    }
    const int required = 3 - a;
    const QString c = trimText(candidate);
    if (c.isEmpty()) {
        lastCandidate.clear();
        repeatCount = 0;
        if (finalPass) {
            publishedTail.clear();
            return QString();
        }
        return publishedTail;
    }
    if (finalPass) {
        lastCandidate = c;
        repeatCount = required;
        publishedTail = c;
        return c;
    }
    if (c == lastCandidate) {
        ++repeatCount;
    } else {
        lastCandidate = c;
        repeatCount = 1;
    }
    if (UnicodeText::characterCount(c) <= shortLimit || repeatCount >= required) {
        publishedTail = c;
        return c;
    }
    return publishedTail;
}

// ---- apply ----

QString DictationProjection::displayText(const QString &stableText, const QString &unstableTail)
{
    return TN::basicJoin(stableText, TN::trimLeadingOverlap(unstableTail, stableText, true).first);
}

DictationProjection::Output DictationProjection::apply(const Input &input, const SessionState &state)
{
    const qint64 a = state.activeSegmentStartSampleCount;
    const qint64 w = input.windowStartSample;
    const float committedOffset = float(std::max<qint64>(0, a - w)) / kSampleRate + 0.05f;

    std::vector<Segment> finals;
    for (const Segment &s : input.segments)
        if (s.isFinal && (input.finalPass || s.endTime > committedOffset))
            finals.push_back(s);
    std::stable_sort(finals.begin(), finals.end(),
                     [](const Segment &x, const Segment &y) { return x.segmentIndex < y.segmentIndex; });

    const QString base = input.finalPass ? QString() : state.stableText;
    QString stable = base;
    int punctuation = 0;
    int repeats = 0;
    qint64 committed = a;
    if (!finals.empty()) {
        QStringList texts;
        for (const Segment &s : finals)
            texts << s.text;
        const QString joined = trimText(texts.join(QLatin1Char(' ')));
        if (input.finalPass) {
            const auto n = TN::normalize(joined, input.punctuationMode, input.promptLeakMarkers, TN::Stage::closing);
            stable = n.text;
            punctuation = n.punctuationCount;
            repeats = n.repeatCount;
        } else {
            const auto n = TN::normalize(joined, input.punctuationMode, input.promptLeakMarkers, TN::Stage::committed);
            const auto [merged, fragments] = TN::mergeStableText(base, n.text);
            stable = merged;
            punctuation = n.punctuationCount;
            repeats = n.repeatCount + fragments;
        }
        const float endSamples = finals.back().endTime * kSampleRate;
        committed = std::min<qint64>(input.totalSampleCount, w + qint64(std::trunc(endSamples)));
    }

    QString candidate;
    for (const Segment &s : input.segments)
        if (!s.isFinal && (input.finalPass || s.endTime > committedOffset))
            candidate = trimText(s.text);

    HypothesisStabilizer stabilizer = state.stabilizer;
    QString tail;
    if (!input.finalPass) {
        const auto n = TN::normalize(candidate, input.punctuationMode, input.promptLeakMarkers, TN::Stage::tail);
        const auto [trimmed, fragments] = TN::trimLeadingOverlap(n.text, stable, true);
        tail = stabilizer.consume(trimmed, input.previewAggressiveness, false);
        punctuation += n.punctuationCount;
        repeats += n.repeatCount + fragments;
    } else {
        if (finals.empty()) {
            const auto n = TN::normalize(candidate, input.punctuationMode, input.promptLeakMarkers, TN::Stage::closing);
            if (!n.text.isEmpty())
                stable = n.text;
            punctuation += n.punctuationCount;
            repeats += n.repeatCount;
        }
        stabilizer = HypothesisStabilizer{};
        tail.clear();
    }

    Output out;
    out.state.stableText = stable;
    out.state.unstableTail = tail;
    out.state.hasProducedPartial = state.hasProducedPartial || !displayText(stable, tail).isEmpty();
    out.state.activeSegmentStartSampleCount = committed;
    out.state.stabilizer = stabilizer;
    out.metrics = {UnicodeText::characterCount(stable), UnicodeText::characterCount(tail), punctuation, repeats};
    return out;
}

} // namespace brintovale
