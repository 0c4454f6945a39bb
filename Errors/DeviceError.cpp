#include "Errors/DeviceError.h"

namespace brintovale {

DeviceError::DeviceError(Kind kind, QString payload)
    : DescribedError(kind, describe(kind, payload)), m_payload(std::move(payload))
{
}

QString DeviceError::describe(Kind kind, const QString &payload)
{
    switch (kind) {
    case Kind::accessDenied: return QStringLiteral("无法访问设备路径: ") + payload;
    case Kind::unmountedDuringCopy: return QStringLiteral("复制过程中设备断开: ") + payload;
    case Kind::notFound: return QStringLiteral("未检测到已绑定的设备");
    case Kind::bindingMismatch: return QStringLiteral("设备与绑定信息不匹配");
    }
    return {};
}

} // namespace brintovale
