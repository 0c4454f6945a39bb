#include "Services/LanguageModels/SelectedTextChunker.h"

#include "Services/LanguageModels/TokenEstimator.h"
#include "Platform/Core/UnicodeText.h"

namespace brintovale {

QStringList SelectedTextChunker::splitIntoUnits(const QString &text)
{
    static const QStringList boundaries{QStringLiteral("。"), QStringLiteral("！"), QStringLiteral("？"), QStringLiteral("."),
                                        QStringLiteral("!"), QStringLiteral("?"), QStringLiteral("\n")};
    QStringList units;
    QString current;
    for (const QString &g : UnicodeText::characters(text)) {
        current += g;
        if (boundaries.contains(g)) {
            units.append(current);
            current.clear();
        }
    }
    if (!current.isEmpty())
        units.append(current);
    return units;
}

QStringList SelectedTextChunker::hardSplit(const QString &text, int maxTokens)
{
    QStringList pieces;
    QString piece;
    for (const QString &g : UnicodeText::characters(text)) {
        if (!piece.isEmpty() && TokenEstimator::estimate(piece + g) > maxTokens) {
            pieces.append(piece);
            piece.clear();
        }
        piece += g;
    }
    if (!piece.isEmpty())
        pieces.append(piece);
    return pieces;
}

QStringList SelectedTextChunker::chunks(const QString &text, int maxTokens)
{
    const QString trimmed = UnicodeText::trimmedWhitespaceAndNewlines(text);
    if (trimmed.isEmpty())
        return {};
    if (TokenEstimator::estimate(trimmed) <= maxTokens)
        return {trimmed};
    QStringList out;
    QString current;
    for (const QString &unit : splitIntoUnits(trimmed)) {
        const QString candidate = current.isEmpty() ? unit : current + unit;
        if (TokenEstimator::estimate(candidate) <= maxTokens) {
            current = candidate;
            continue;
        }
        if (!current.isEmpty())
            out.append(current);
        current.clear();
        if (TokenEstimator::estimate(unit) <= maxTokens)
            current = unit;
        else
            out.append(hardSplit(unit, maxTokens));
    }
    if (!current.isEmpty())
        out.append(current);
    out.removeIf([](const QString &c) { return c.isEmpty(); });
    return out;
}

} // namespace brintovale
