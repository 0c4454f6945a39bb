#pragma once
#include "Errors/DescribedError.h"

namespace brintovale {

enum class DeviceErrorKind { accessDenied, unmountedDuringCopy, notFound, bindingMismatch };

// Failures around the bound recorder storage volume.
// Thrown as an exception; the description is the user-facing text.
class DeviceError : public DescribedError<DeviceErrorKind> {
public:
    static DeviceError accessDenied(const QString &path) { return {Kind::accessDenied, path}; }
    static DeviceError unmountedDuringCopy(const QString &path) { return {Kind::unmountedDuringCopy, path}; }
    static DeviceError notFound() { return {Kind::notFound, QString()}; }
    static DeviceError bindingMismatch() { return {Kind::bindingMismatch, QString()}; }

    // The path or reason carried by the case (empty for cases without one).
    const QString &payload() const { return m_payload; }

private:
    DeviceError(Kind kind, QString payload);
    static QString describe(Kind kind, const QString &payload);
    QString m_payload;
};

} // namespace brintovale
