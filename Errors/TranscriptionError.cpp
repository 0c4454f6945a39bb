#include "Errors/TranscriptionError.h"

#include "Models/L10n.h"

#include <algorithm>

namespace brintovale {

TranscriptionError::TranscriptionError(Kind kind, int sliceIndex, QString reason)
    : DescribedError(kind, describe(kind, sliceIndex, reason)), m_sliceIndex(sliceIndex), m_reason(std::move(reason))
{
}

QString TranscriptionError::describe(Kind kind, int sliceIndex, const QString &reason)
{
    switch (kind) {
    case Kind::engineInitFailed: return L10n::render(QStringLiteral("转写引擎初始化失败: {0}"), {L10n::translated(reason)});
    case Kind::transcriptionFailed:
        return L10n::render(QStringLiteral("切片 {0} 转写失败: {1}"),
                            {QString::number(std::max(qint64(sliceIndex) + 1, qint64(1))), L10n::translated(reason)});
    case Kind::modelDownloadFailed: return L10n::render(QStringLiteral("模型下载失败: {0}"), {L10n::translated(reason)});
    case Kind::saveFailed: return L10n::render(QStringLiteral("文稿保存失败: {0}"), {L10n::translated(reason)});
    }
    return {};
}

} // namespace brintovale
