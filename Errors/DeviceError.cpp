#include "Errors/DeviceError.h"

#include "Models/L10n.h"

namespace brintovale {

DeviceError::DeviceError(Kind kind, QString payload)
    : DescribedError(kind, describe(kind, payload)), m_payload(std::move(payload))
{
}

QString DeviceError::describe(Kind kind, const QString &payload)
{
    switch (kind) {
    case Kind::accessDenied: return L10n::render(QStringLiteral("无法访问设备路径: {0}"), {L10n::translated(payload)});
    case Kind::unmountedDuringCopy: return L10n::render(QStringLiteral("复制过程中设备断开: {0}"), {L10n::translated(payload)});
    case Kind::notFound: return L10n::translated(QStringLiteral("未检测到已绑定的设备"));
    case Kind::bindingMismatch: return L10n::translated(QStringLiteral("设备与绑定信息不匹配"));
    }
    return {};
}

} // namespace brintovale
