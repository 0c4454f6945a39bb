#include "Models/FeatureTrigger.h"

#include <QHashFunctions>
#include <QJsonDocument>

namespace brintovale {

QString FeatureTrigger::secondaryRawValue(SecondaryKey key)
{
    return key == SecondaryKey::shift ? QStringLiteral("shift") : QStringLiteral("space");
}

std::optional<FeatureTrigger::SecondaryKey> FeatureTrigger::secondaryFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("shift")) return SecondaryKey::shift;
    if (raw == QLatin1String("space")) return SecondaryKey::space;
    return std::nullopt;
}

QJsonObject FeatureTrigger::toJsonObject() const
{
    QJsonObject object{{QStringLiteral("modifier"), MagicKeys::rawValue(modifier)}};
    if (secondary) object.insert(QStringLiteral("secondary"), secondaryRawValue(*secondary));
    return object;
}

QByteArray FeatureTrigger::toJson() const
{
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
}

std::optional<FeatureTrigger> FeatureTrigger::fromJsonObject(const QJsonObject &object)
{
    const QJsonValue modifierValue = object.value(QStringLiteral("modifier"));
    if (!modifierValue.isString()) return std::nullopt;
    const auto modifier = MagicKeys::fromRawValue(modifierValue.toString());
    if (!modifier) return std::nullopt;
    FeatureTrigger trigger{*modifier, std::nullopt};
    const QJsonValue secondaryValue = object.value(QStringLiteral("secondary"));
    if (secondaryValue.isUndefined() || secondaryValue.isNull()) return trigger;
    if (!secondaryValue.isString()) return std::nullopt;
    const auto secondary = secondaryFromRawValue(secondaryValue.toString());
    if (!secondary) return std::nullopt;
    trigger.secondary = secondary;
    return trigger;
}

std::optional<FeatureTrigger> FeatureTrigger::fromJson(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return fromJsonObject(doc.object());
}

size_t qHash(const FeatureTrigger &trigger, size_t seed) noexcept
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, MagicKeys::rawValue(trigger.modifier));
    if (!trigger.secondary) return combine(seed, 0);
    seed = combine(seed, 1);
    return combine(seed, FeatureTrigger::secondaryRawValue(*trigger.secondary));
}

} // namespace brintovale
