#pragma once
#include <QString>

namespace brintovale {

// What one capture (re)start does with the input device.
struct AudioInputDeviceSelection {
    enum class Kind { systemDefault, device, unavailable };
    Kind kind = Kind::systemDefault;
    QString uid; // the device to switch to, or the preferred one that is missing

    static AudioInputDeviceSelection systemDefault() { return {Kind::systemDefault, {}}; }
    static AudioInputDeviceSelection device(const QString &uid) { return {Kind::device, uid}; }
    static AudioInputDeviceSelection unavailable(const QString &uid) { return {Kind::unavailable, uid}; }
    bool operator==(const AudioInputDeviceSelection &) const = default;
};

} // namespace brintovale
