/*
 * Walks the UTF-16 text once, closing an open run at each space or CJK character, and builds word
 * lists and prefixes from the resulting positions. Positions and lengths count QChars, not
 * characters.
 */
#include "Platform/SpeechModels/SpeechTextUnits.h"
#include <QStringList>

namespace brintovale {

namespace {
bool isCjk(char32_t c)
{
    return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)
           || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}
} // namespace

std::vector<SpeechTextUnits::Unit> SpeechTextUnits::split(const QString &text)
{
    std::vector<Unit> units;
    // Start of the open non-CJK run, or -1 when none is open.
    qsizetype runStart = -1;
    qsizetype i = 0;
    while (i < text.size()) {
        char32_t c = text.at(i).unicode();
        qsizetype width = 1;
        // A character beyond the BMP takes two QChars; joining them lets U+20000 and up match as
        // CJK and keeps the pair in one unit.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        // Space is tested first because U+3000, the ideographic space, also lies in the CJK
        // ranges.
        const bool space = QChar::isSpace(c);
        if (space || isCjk(c)) {
            if (runStart >= 0)
                units.push_back({runStart, i - runStart});
            runStart = -1;
            if (!space)
                units.push_back({i, width});
        } else if (runStart < 0) {
            runStart = i;
        }
        i += width;
    }
    if (runStart >= 0)
        units.push_back({runStart, text.size() - runStart});
    return units;
}

QStringList SpeechTextUnits::words(const QString &text)
{
    QStringList out;
    for (const Unit &unit : split(text))
        out.append(text.mid(unit.position, unit.length));
    return out;
}

QString SpeechTextUnits::prefix(const QString &text, qsizetype count)
{
    const std::vector<Unit> units = split(text);
    if (count <= 0)
        return QString();
    if (count >= qsizetype(units.size()))
        return text;
    // For "你好 world" the units are (0,1), (1,1) and (3,5): a count of 2 cuts at 1 + 1 = 2 and
    // gives "你好".
    const Unit &last = units[size_t(count - 1)];
    return text.left(last.position + last.length);
}

} // namespace brintovale
