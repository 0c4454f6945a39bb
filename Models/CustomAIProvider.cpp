#include "Models/CustomAIProvider.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace brintovale {

QJsonObject CustomAIProvider::toJsonObject() const
{
    return QJsonObject{{QStringLiteral("id"), idString()},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("providerType"), rawValue(providerType)},
                       {QStringLiteral("baseURL"), baseURL},
                       {QStringLiteral("apiKey"), apiKey},
                       {QStringLiteral("model"), model},
                       {QStringLiteral("isEnabled"), isEnabled}};
}

std::optional<CustomAIProvider> CustomAIProvider::fromJsonObject(const QJsonObject &o)
{
    const QJsonValue id = o.value(QStringLiteral("id"));
    const QJsonValue name = o.value(QStringLiteral("name"));
    const QJsonValue type = o.value(QStringLiteral("providerType"));
    const QJsonValue base = o.value(QStringLiteral("baseURL"));
    const QJsonValue key = o.value(QStringLiteral("apiKey"));
    const QJsonValue model = o.value(QStringLiteral("model"));
    const QJsonValue enabled = o.value(QStringLiteral("isEnabled"));
    if (!id.isString() || !name.isString() || !type.isString() || !base.isString() || !key.isString()
        || !model.isString() || !enabled.isBool())
        return std::nullopt;
    const QUuid uuid = QUuid::fromString(id.toString());
    const auto kind = fromRawValue<CustomProviderType>(type.toString());
    if (uuid.isNull() || !kind)
        return std::nullopt;
    return CustomAIProvider{uuid,           name.toString(),  *kind, base.toString(), key.toString(),
                            model.toString(), enabled.toBool()};
}

std::optional<QList<CustomAIProvider>> CustomAIProvider::decodeList(const QByteArray &data)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<CustomAIProvider> out;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isObject())
            return std::nullopt;
        auto p = fromJsonObject(v.toObject());
        if (!p)
            return std::nullopt;
        out << *p;
    }
    return out;
}

QByteArray CustomAIProvider::encodeList(const QList<CustomAIProvider> &list)
{
    QJsonArray array;
    for (const auto &p : list)
        array.append(p.toJsonObject());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace brintovale
