#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// A lost handheld-recorder link recognised in an error message: which device, and
// how the link was lost.
struct DeviceDisconnectNotice {
    enum class Transport { bluetooth, usb, unspecified };
    QString deviceName;
    Transport transport = Transport::unspecified;

    static std::optional<DeviceDisconnectNotice> parse(const QString &message);
    friend bool operator==(const DeviceDisconnectNotice &, const DeviceDisconnectNotice &) = default;
};

} // namespace brintovale
