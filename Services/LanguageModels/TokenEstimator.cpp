/*
 * Walks a text once and adds up a rough token count, pricing stretches of ASCII by length.
 */
#include "Services/LanguageModels/TokenEstimator.h"

#include "Platform/Core/UnicodeText.h"

#include <QStringView>

namespace brintovale {

int TokenEstimator::estimate(const QString &text)
{
    if (text.isEmpty())
        return 0;
    int total = 0;
    int run = 0;
    auto close = [&] {
        // Rounds up: a run of 4 adds 1, a run of 5 adds (5 + 3) / 4 = 2.
        if (run > 0)
            total += std::max(1, (run + 3) / 4);
        run = 0;
    };
    const QStringView view(text);
    for (qsizetype i = 0; i < view.size(); ++i) {
        char32_t c = view[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < view.size() && view[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(view[i], view[i + 1]);
            ++i;
        }
        if (UnicodeText::isWhitespaceOrNewline(c)) {
            close();
        } else if (c < 128) {
            ++run;
        } else {
            // Prices the ASCII before this character first, so "ab" followed by "é" gives 1 + 1.
            close();
            ++total;
        }
    }
    close();
    return std::max(1, total);
}

} // namespace brintovale
