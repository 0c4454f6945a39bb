#include "Services/Recognition/RecognitionUtterance.h"
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>

namespace brintovale {

QJsonObject RecognitionUtterance::toJson() const
{
    QJsonObject o;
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
    if (!start.isDouble() || !end.isDouble() || !text.isString() || !confidence.isDouble() || !index.isDouble())
        return std::nullopt;
    const double indexValue = index.toDouble();
    if (indexValue != std::floor(indexValue))
        return std::nullopt; // an integer key holding a fraction has the wrong type
    if (!label.isUndefined() && !label.isString())
        return std::nullopt;
    RecognitionUtterance u;
    if (label.isString())
        u.diarizationLabel = label.toString();
    u.startTime = start.toDouble();
    u.endTime = end.toDouble();
    u.text = text.toString();
    u.confidence = confidence.toDouble();
    u.sequenceIndex = qint64(indexValue);
    return u;
}

} // namespace brintovale
