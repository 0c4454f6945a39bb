#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace brintovale {

// The recorder storage volume the user bound, and where its recordings lie.
struct DeviceBinding {
    QString volumeUUID;
    QString audioRelativePath;
    QString deviceName;
    QDateTime bindDate;

    bool operator==(const DeviceBinding &other) const
    {
        return volumeUUID == other.volumeUUID && audioRelativePath == other.audioRelativePath
            && deviceName == other.deviceName && bindDate == other.bindDate;
    }

    // Compact JSON with all four keys; "bindDate" as seconds since 2001-01-01 UTC.
    QByteArray toJson() const;
    // All four keys required with their JSON types; extra keys ignored.
    static std::optional<DeviceBinding> fromJson(const QByteArray &data);
};

} // namespace brintovale
