#include "Errors/AudioError.h"

namespace brintovale {

AudioError::AudioError(Kind kind, QString payload)
    : m_kind(kind), m_payload(std::move(payload)), m_what(localizedDescription().toUtf8())
{
}

QString AudioError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::copyFailed: return QStringLiteral("音频复制失败: ") + m_payload;
    case Kind::invalidFormat: return QStringLiteral("不支持的音频格式: ") + m_payload;
    case Kind::slicingFailed: return QStringLiteral("音频切片失败: ") + m_payload;
    case Kind::sourceCleanupFailed: return QStringLiteral("源文件清理失败: ") + m_payload;
    }
    return {};
}

const char *AudioError::what() const noexcept
{
    return m_what.constData();
}

} // namespace brintovale
