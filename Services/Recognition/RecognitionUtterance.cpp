/*
 * Converts one utterance to and from a JSON object. The reader checks the fields before it builds
 * anything, so the caller gets a complete utterance or none. Only the speaker label may be
 * missing.
 */
#include "Services/Recognition/RecognitionUtterance.h"
#include <QJsonObject>
#include <QJsonValue>
#include "Platform/Core/JsonInteger.h"

namespace brintovale {

QJsonObject RecognitionUtterance::toJson() const
{
    QJsonObject o;
    // An absent label is left out and not written as null, because fromJson refuses a null label.
    if (diarizationLabel)
        o.insert(QStringLiteral("diarizationLabel"), *diarizationLabel);
    o.insert(QStringLiteral("startTime"), startTime);
    o.insert(QStringLiteral("endTime"), endTime);
    o.insert(QStringLiteral("text"), text);
    o.insert(QStringLiteral("confidence"), confidence);
    o.insert(QStringLiteral("sequenceIndex"), sequenceIndex);
    return o;
}

std::optional<RecognitionUtterance> RecognitionUtterance::fromJson(const QJsonObject &o)
{
    const QJsonValue label = o.value(QStringLiteral("diarizationLabel"));
    const QJsonValue start = o.value(QStringLiteral("startTime"));
    const QJsonValue end = o.value(QStringLiteral("endTime"));
    const QJsonValue text = o.value(QStringLiteral("text"));
    const QJsonValue confidence = o.value(QStringLiteral("confidence"));
    const QJsonValue index = o.value(QStringLiteral("sequenceIndex"));
    // Qt returns an undefined value for a missing key, which fails these tests too, so a missing
    // field and one of the wrong type are refused alike.
    if (!start.isDouble() || !end.isDouble() || !text.isString() || !confidence.isDouble() || !index.isDouble())
        return std::nullopt;
    // A fraction, a negative index or one beyond 64 bits is a decode error.
    const auto indexValue = jsonInteger(index, 0);
    if (!indexValue)
        return std::nullopt;
    if (!label.isUndefined() && !label.isString())
        return std::nullopt;
    RecognitionUtterance u;
    // An empty string still counts as a present label here; countSpeakers passes over it later.
    if (label.isString())
        u.diarizationLabel = label.toString();
    u.startTime = start.toDouble();
    u.endTime = end.toDouble();
    u.text = text.toString();
    u.confidence = confidence.toDouble();
    u.sequenceIndex = *indexValue;
    return u;
}

} // namespace brintovale
