#include "Errors/TranscriptionError.h"

#include <algorithm>

namespace brintovale {

TranscriptionError::TranscriptionError(Kind kind, int sliceIndex, QString reason)
    : DescribedError(kind, describe(kind, sliceIndex, reason)), m_sliceIndex(sliceIndex), m_reason(std::move(reason))
{
}

QString TranscriptionError::describe(Kind kind, int sliceIndex, const QString &reason)
{
    switch (kind) {
    case Kind::engineInitFailed: return QStringLiteral("转写引擎初始化失败: ") + reason;
    case Kind::transcriptionFailed:
        return QStringLiteral("切片 ") + QString::number(std::max(qint64(sliceIndex) + 1, qint64(1)))
            + QStringLiteral(" 转写失败: ") + reason;
    case Kind::modelDownloadFailed: return QStringLiteral("模型下载失败: ") + reason;
    case Kind::saveFailed: return QStringLiteral("文稿保存失败: ") + reason;
    }
    return {};
}

} // namespace brintovale
