#include "Models/DeviceBinding.h"

#include "Models/ReferenceDate.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace brintovale {

QByteArray DeviceBinding::toJson() const
{
    const QJsonObject o{{QStringLiteral("volumeUUID"), volumeUUID},
                        {QStringLiteral("audioRelativePath"), audioRelativePath},
                        {QStringLiteral("deviceName"), deviceName},
                        {QStringLiteral("bindDate"), ReferenceDate::secondsSinceReference(bindDate)}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<DeviceBinding> DeviceBinding::fromJson(const QByteArray &data)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue uuid = o.value(QStringLiteral("volumeUUID"));
    const QJsonValue rel = o.value(QStringLiteral("audioRelativePath"));
    const QJsonValue name = o.value(QStringLiteral("deviceName"));
    const QJsonValue date = o.value(QStringLiteral("bindDate"));
    const auto boundAt = ReferenceDate::fromStoredSeconds(date.toDouble());
    if (!uuid.isString() || !rel.isString() || !name.isString() || !date.isDouble() || !boundAt)
        return std::nullopt;
    return DeviceBinding{uuid.toString(), rel.toString(), name.toString(), *boundAt};
}

} // namespace brintovale
