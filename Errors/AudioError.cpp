#include "Errors/AudioError.h"

namespace brintovale {

AudioError::AudioError(Kind kind, QString payload)
    : DescribedError(kind, describe(kind, payload)), m_payload(std::move(payload))
{
}

QString AudioError::describe(Kind kind, const QString &payload)
{
    switch (kind) {
    case Kind::copyFailed: return QStringLiteral("音频复制失败: ") + payload;
    case Kind::invalidFormat: return QStringLiteral("不支持的音频格式: ") + payload;
    case Kind::slicingFailed: return QStringLiteral("音频切片失败: ") + payload;
    case Kind::sourceCleanupFailed: return QStringLiteral("源文件清理失败: ") + payload;
    }
    return {};
}

} // namespace brintovale
