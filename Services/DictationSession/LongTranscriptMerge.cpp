/*
 * Joins two neighbouring slice transcripts: it trims both, looks for repeated text at the seam,
 * and otherwise puts them side by side.
 */
#include "Services/DictationSession/LongTranscriptMerge.h"

#include "Platform/Core/UnicodeText.h"

#include <QStringList>

namespace brintovale {

QString mergeLongTranscript(const QString &existing, const QString &next, int maxOverlap)
{
    const QString left = UnicodeText::trimmedWhitespaceExceptTab(existing);
    const QString right = UnicodeText::trimmedWhitespaceExceptTab(next);
    if (right.isEmpty())
        return left;
    if (left.isEmpty())
        return right;
    // Works on copies in which line breaks are spaces, so an overlap broken differently in the two
    // slices still matches.
    QString l = left, r = right;
    const QStringList a = UnicodeText::characters(l.replace(QLatin1Char('\n'), QLatin1Char(' ')));
    const QStringList b = UnicodeText::characters(r.replace(QLatin1Char('\n'), QLatin1Char(' ')));
    const qsizetype k0 = std::min<qsizetype>({b.size(), a.size(), qsizetype(maxOverlap)});
    // Longest first: "see you at noon" and "noon today" match at k = 4, giving "see you at noon
    // today". A maxOverlap of 0 skips the search.
    for (qsizetype k = k0; k >= 1; --k) {
        bool match = true;
        for (qsizetype i = 0; i < k && match; ++i)
            match = a[a.size() - k + i].normalized(QString::NormalizationForm_C)
                == b[i].normalized(QString::NormalizationForm_C);
        if (match)
            return left + b.mid(k).join(QString());
    }
    const QChar last = left.back();
    const QChar first = right.front();
    // A space goes only between two non-space ASCII characters: "ok" and "go" give "ok go", while
    // Chinese text joins without a gap.
    const bool space = !last.isSpace() && !first.isSpace() && last.unicode() < 128 && first.unicode() < 128;
    return left + (space ? QStringLiteral(" ") : QString()) + right;
}

} // namespace brintovale
