#include "Errors/DeviceError.h"

namespace brintovale {

DeviceError::DeviceError(Kind kind, QString payload)
    : m_kind(kind), m_payload(std::move(payload)), m_what(localizedDescription().toUtf8())
{
}

QString DeviceError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::accessDenied: return QStringLiteral("无法访问设备路径: ") + m_payload;
    case Kind::unmountedDuringCopy: return QStringLiteral("复制过程中设备断开: ") + m_payload;
    case Kind::notFound: return QStringLiteral("未检测到已绑定的设备");
    case Kind::bindingMismatch: return QStringLiteral("设备与绑定信息不匹配");
    }
    return {};
}

const char *DeviceError::what() const noexcept
{
    return m_what.constData();
}

} // namespace brintovale
