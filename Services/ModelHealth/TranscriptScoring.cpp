/*
 * Judges recognised text against expected text, using functions that hold no state. Both checks
 * first reduce the transcript and the expected text to one normal form, so case, spaces and
 * punctuation cannot change a verdict. The health check then scores an edit distance counted in
 * graphemes, while the smoke check tests a minimum length or looks for a phrase.
 */
#include "Services/ModelHealth/TranscriptScoring.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <vector>

namespace brintovale {

QString TranscriptScoring::normalizeTranscript(const QString &text)
{
    QString out;
    const QList<uint> scalars = text.toLower().toUcs4();
    for (const uint c : scalars) {
        const char32_t u = char32_t(c);
        const QChar::Category cat = QChar::category(u);
        // Marks are kept because isLetterOrNumber() rejects them: a decomposed "é" would otherwise
        // shrink to "e", and vowel signs in some scripts would vanish.
        const bool alphanumeric = QChar::isLetterOrNumber(u) || cat == QChar::Mark_NonSpacing
                                  || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing;
        if (alphanumeric || (u >= 0x4E00 && u <= 0x9FFF))
            out.append(QString::fromUcs4(&u, 1));
    }
    return out;
}

QStringList TranscriptScoring::characters(const QString &text)
{
    QStringList out;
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

int TranscriptScoring::levenshteinDistance(const QStringList &a, const QStringList &b)
{
    if (a.isEmpty())
        return int(b.size());
    if (b.isEmpty())
        return int(a.size());
    // Two rows replace the full table: previous[j] is the distance from the first i - 1 items of a
    // to the first j of b.
    std::vector<int> previous(size_t(b.size()) + 1);
    std::vector<int> current(size_t(b.size()) + 1);
    for (size_t j = 0; j < previous.size(); ++j)
        previous[j] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        current[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int substitution = previous[size_t(j - 1)] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[size_t(j)] = std::min({previous[size_t(j)] + 1, current[size_t(j - 1)] + 1, substitution});
        }
        std::swap(previous, current);
    }
    // The last swap moved the finished row into previous, so the answer is read there and not from
    // current.
    return previous.back();
}

TranscriptScoring::Assessment TranscriptScoring::assessTranscript(const QString &transcript,
                                                                  const QStringList &references)
{
    const QStringList text = characters(normalizeTranscript(transcript));
    if (text.isEmpty())
        return {false, 0};
    double best = 0;
    for (const QString &reference : references) {
        const QStringList ref = characters(normalizeTranscript(reference));
        if (ref.isEmpty())
            continue;
        // Both sides are non-empty here, so the divisor is at least 1. With 10 characters against
        // 8, a distance of 4 gives 1 - 4/10 = 0.6 and passes; a distance of 5 gives 0.5 and fails.
        const qsizetype longer = std::max(ref.size(), text.size());
        const double score = longer < 1 ? 0 : 1.0 - double(levenshteinDistance(text, ref)) / double(longer);
        best = std::max(best, score);
    }
    return {best >= passScore, best};
}

bool TranscriptScoring::evaluateSmokeExpectation(const Expectation &expectation, const QString &transcript)
{
    const QString normalized = normalizeTranscript(transcript);
    // A silent result fails even when the required minimum length is 0.
    if (normalized.isEmpty())
        return false;
    if (const auto *min = std::get_if<MinNormalizedLength>(&expectation))
        return characterCount(normalized) >= min->count;
    for (const QString &phrase : std::get<ContainsAny>(expectation).phrases) {
        const QString p = normalizeTranscript(phrase);
        if (normalized.contains(p))
            return true;
    }
    return false;
}

} // namespace brintovale
