#include "Errors/TranscriptionError.h"

#include <algorithm>

namespace brintovale {

TranscriptionError::TranscriptionError(Kind kind, int sliceIndex, QString reason)
    : m_kind(kind), m_sliceIndex(sliceIndex), m_reason(std::move(reason)), m_what(localizedDescription().toUtf8())
{
}

QString TranscriptionError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::engineInitFailed: return QStringLiteral("转写引擎初始化失败: ") + m_reason;
    case Kind::transcriptionFailed:
        return QStringLiteral("切片 ") + QString::number(std::max(qint64(m_sliceIndex) + 1, qint64(1)))
            + QStringLiteral(" 转写失败: ") + m_reason;
    case Kind::modelDownloadFailed: return QStringLiteral("模型下载失败: ") + m_reason;
    case Kind::saveFailed: return QStringLiteral("文稿保存失败: ") + m_reason;
    }
    return {};
}

const char *TranscriptionError::what() const noexcept
{
    return m_what.constData();
}

} // namespace brintovale
