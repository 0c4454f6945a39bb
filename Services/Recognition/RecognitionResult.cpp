/*
 * Makes recognition results from plain text or JSON, writes them to JSON, and derives the joined
 * text and the speaker count from the utterances. Reading is strict about utterances and language,
 * where one bad value rejects the whole result, but a bad speaker count is merely dropped. Absent
 * optional fields are left out when writing, so they are still absent after reading back.
 */
#include "Services/Recognition/RecognitionResult.h"

#include "Platform/Core/JsonInteger.h"
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <cmath>

namespace brintovale {

QString RecognitionResult::fullText() const
{
    QStringList texts;
    for (const RecognitionUtterance &u : utterances)
        texts.append(u.text);
    // Empty texts keep their place: "a", "" and "b" give a, two line feeds, then b.
    return texts.join(QLatin1Char('\n'));
}

RecognitionResult RecognitionResult::fromText(const QString &text, std::optional<QString> language, double confidence)
{
    RecognitionResult r;
    r.language = std::move(language);
    RecognitionUtterance u;
    u.text = text;
    u.confidence = confidence;
    r.utterances.append(u);
    return r;
}

// Labels are compared exactly as they stand. Utterances labelled A, A and B with text, plus a C
// holding only spaces, give 2.
int RecognitionResult::countSpeakers(const QList<RecognitionUtterance> &utterances)
{
    QSet<QString> labels;
    for (const RecognitionUtterance &u : utterances)
        if (u.diarizationLabel && !u.diarizationLabel->isEmpty() && !u.text.trimmed().isEmpty())
            labels.insert(*u.diarizationLabel);
    return int(labels.size());
}

QJsonObject RecognitionResult::toJson() const
{
    QJsonArray list;
    for (const RecognitionUtterance &u : utterances)
        list.append(u.toJson());
    QJsonObject o;
    o.insert(QStringLiteral("utterances"), list);
    if (language)
        o.insert(QStringLiteral("language"), *language);
    if (speakerCount)
        o.insert(QStringLiteral("speakerCount"), *speakerCount);
    return o;
}

std::optional<int> RecognitionResult::speakerCountFromJson(const QJsonObject &o)
{
    return jsonIntegerAs<int>(o.value(QStringLiteral("speakerCount")), 0, 1000000);
}

std::optional<RecognitionResult> RecognitionResult::fromJson(const QJsonObject &o)
{
    const QJsonValue list = o.value(QStringLiteral("utterances"));
    const QJsonValue language = o.value(QStringLiteral("language"));
    // The language key may be missing, but a JSON null is neither undefined nor a string and is
    // refused.
    if (!list.isArray() || (!language.isUndefined() && !language.isString()))
        return std::nullopt;
    RecognitionResult r;
    for (const QJsonValue &item : list.toArray()) {
        if (!item.isObject())
            return std::nullopt;
        auto u = RecognitionUtterance::fromJson(item.toObject());
        if (!u)
            return std::nullopt;
        r.utterances.append(*u);
    }
    if (language.isString())
        r.language = language.toString();
    // Taken as stored and not recounted from the labels; an unusable value leaves the field
    // absent.
    r.speakerCount = speakerCountFromJson(o);
    return r;
}

} // namespace brintovale
