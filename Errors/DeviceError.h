#pragma once
#include <QByteArray>
#include <QString>
#include <exception>
#include <optional>

namespace brintovale {

// Failures around the bound recorder storage volume.
// Thrown as an exception; the description is the user-facing text.
class DeviceError : public std::exception {
public:
    enum class Kind { accessDenied, unmountedDuringCopy, notFound, bindingMismatch };

    static DeviceError accessDenied(const QString &path) { return DeviceError(Kind::accessDenied, path); }
    static DeviceError unmountedDuringCopy(const QString &path) { return DeviceError(Kind::unmountedDuringCopy, path); }
    static DeviceError notFound() { return DeviceError(Kind::notFound, QString()); }
    static DeviceError bindingMismatch() { return DeviceError(Kind::bindingMismatch, QString()); }

    Kind kind() const { return m_kind; }
    // The path or reason carried by the case (empty for cases without one).
    const QString &payload() const { return m_payload; }

    std::optional<QString> errorDescription() const { return localizedDescription(); }
    QString localizedDescription() const;
    const char *what() const noexcept override;

private:
    DeviceError(Kind kind, QString payload);
    Kind m_kind;
    QString m_payload;
    QByteArray m_what;
};

} // namespace brintovale
