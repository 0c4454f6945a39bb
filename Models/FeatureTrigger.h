#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

#include "Models/MagicKey.h"

namespace brintovale {

// One mode's trigger gesture: the magic key alone, or with Shift or Space.
struct FeatureTrigger {
    enum class SecondaryKey { shift, space };

    MagicKey modifier = MagicKey::fn;
    std::optional<SecondaryKey> secondary;

    bool operator==(const FeatureTrigger &) const = default;

    static QString secondaryRawValue(SecondaryKey key);
    static std::optional<SecondaryKey> secondaryFromRawValue(const QString &raw);

    // {"modifier": raw} plus "secondary" only when present.
    QJsonObject toJsonObject() const;
    QByteArray toJson() const; // compact
    // Fails (none) on a missing or unknown "modifier" or an unknown "secondary";
    // a missing or null "secondary" means none; other keys are ignored.
    static std::optional<FeatureTrigger> fromJsonObject(const QJsonObject &object);
    static std::optional<FeatureTrigger> fromJson(const QByteArray &json);
};

size_t qHash(const FeatureTrigger &trigger, size_t seed = 0) noexcept;

} // namespace brintovale
