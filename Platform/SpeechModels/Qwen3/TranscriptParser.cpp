/*
 * Cleans up raw decoder output and splits it into a language and a transcript. parse first
 * collapses runaway repetitions, then takes one of three paths: a forced language, text without a
 * marker, or a header before the marker and the text after it. Language names are matched against
 * supportedLanguages through canonicalLanguage. Nothing is kept between calls apart from the
 * language list, which is built once.
 */
#include "Platform/SpeechModels/Qwen3/TranscriptParser.h"

#include <string>

namespace brintovale::qwen3 {

QString TranscriptParser::collapseRepetitions(const QString &text, int threshold)
{
    // Works on UTF-32 so that a character outside the basic plane counts as one unit and is not
    // cut in half.
    const std::u32string in = text.toStdU32String();
    // Runs of one character.
    std::u32string s;
    for (size_t i = 0; i < in.size();) {
        size_t j = i + 1;
        while (j < in.size() && in[j] == in[i])
            ++j;
        // With the threshold at 20, a run of 21 shrinks here; a run of exactly 20 passes but is
        // caught below with k = 1.
        if (j - i > size_t(threshold))
            s += in[i];
        else
            s.append(in, i, j - i);
        i = j;
    }
    // Repeated short patterns.
    const size_t n = s.size(), maxLen = 20, t = size_t(threshold);
    std::u32string out;
    size_t i = 0;
    while (i < n) {
        bool found = false;
        // Tries the shortest pattern first, and only while t copies still fit: at t = 20, k = 3
        // needs 60 characters left.
        for (size_t k = 1; k <= maxLen && i + k * t <= n; ++k) {
            size_t reps = 1;
            while (i + (reps + 1) * k <= n && s.compare(i + reps * k, k, s, i, k) == 0)
                ++reps;
            if (reps >= t) {
                out.append(s, i, k);
                i += reps * k;
                found = true;
                break;
            }
        }
        if (!found)
            out += s[i++];
    }
    return QString::fromStdU32String(out);
}

ParsedTranscript TranscriptParser::parse(const QString &raw, const QString &forcedLanguage)
{
    ParsedTranscript r;
    QString s = raw.trimmed();
    if (s.isEmpty())
        return r;
    s = collapseRepetitions(s);
    const QLatin1String tag("<asr_text>");
    if (!forcedLanguage.isEmpty()) {
        r.language = forcedLanguage;
        r.text = s.remove(tag).trimmed();
        return r;
    }
    const int at = s.indexOf(tag);
    if (at < 0) {
        // No marker: all of it is text, unless it is only a language header.
        if (s.startsWith(QLatin1String("language "), Qt::CaseInsensitive) && !s.contains(QLatin1Char('\n'))
            && s.split(QLatin1Char(' '), Qt::SkipEmptyParts).size() == 2) {
            const QString lang = s.section(QLatin1Char(' '), 1).trimmed();
            // A bare header yields no text. An unknown language name is dropped here, whereas the
            // path with a marker keeps it as written.
            r.language = lang.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0 ? QString() : canonicalLanguage(lang);
            return r;
        }
        r.text = s;
        return r;
    }
    const QString head = s.left(at);
    const QString body = s.mid(at + tag.size()).remove(tag).trimmed();
    // Tested before the body is used, so any text after such a header is discarded.
    if (head.contains(QLatin1String("language none"), Qt::CaseInsensitive))
        return r; // silence
    for (const QString &line : head.split(QLatin1Char('\n'))) {
        const QString l = line.trimmed();
        if (l.isEmpty())
            continue;
        if (l.startsWith(QLatin1String("language "), Qt::CaseInsensitive)) {
            const QString lang = l.mid(9).trimmed();
            r.language = canonicalLanguage(lang).isEmpty() ? lang : canonicalLanguage(lang);
        }
        // Only the first non-empty line can name the language; if it is no header, language stays
        // empty and the body is still returned.
        break;
    }
    r.text = body;
    return r;
}

const QStringList &TranscriptParser::supportedLanguages()
{
    static const QStringList list = {
        QStringLiteral("Chinese"), QStringLiteral("English"), QStringLiteral("Cantonese"), QStringLiteral("Arabic"),
        QStringLiteral("German"), QStringLiteral("French"), QStringLiteral("Spanish"), QStringLiteral("Portuguese"),
        QStringLiteral("Indonesian"), QStringLiteral("Italian"), QStringLiteral("Korean"), QStringLiteral("Russian"),
        QStringLiteral("Thai"), QStringLiteral("Vietnamese"), QStringLiteral("Japanese"), QStringLiteral("Turkish"),
        QStringLiteral("Hindi"), QStringLiteral("Malay"), QStringLiteral("Dutch"), QStringLiteral("Swedish"),
        QStringLiteral("Danish"), QStringLiteral("Finnish"), QStringLiteral("Polish"), QStringLiteral("Czech"),
        QStringLiteral("Filipino"), QStringLiteral("Persian"), QStringLiteral("Greek"), QStringLiteral("Romanian"),
        QStringLiteral("Hungarian"), QStringLiteral("Macedonian")};
    return list;
}

QString TranscriptParser::canonicalLanguage(const QString &hint)
{
    const QString h = hint.trimmed();
    for (const QString &l : supportedLanguages())
        if (l.compare(h, Qt::CaseInsensitive) == 0)
            return l;
    return QString();
}

} // namespace brintovale::qwen3
