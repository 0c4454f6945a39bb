#pragma once
#include <QStringList>

namespace brintovale {

// Cuts a selection into sentence-aligned chunks of at most maxTokens estimated
// tokens; the chunks concatenate to the trimmed selection.
class SelectedTextChunker {
public:
    static QStringList chunks(const QString &text, int maxTokens);
    static QStringList splitIntoUnits(const QString &text);
    static QStringList hardSplit(const QString &text, int maxTokens);
};

} // namespace brintovale
