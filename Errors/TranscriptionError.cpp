#include "Errors/TranscriptionError.h"

#include "Models/L10n.h"

#include <algorithm>

namespace brintovale {

TranscriptionError::TranscriptionError(Kind kind, int sliceIndex, QString reason)
    : DescribedError(kind, describe(kind, sliceIndex, reason)), m_sliceIndex(sliceIndex), m_reason(std::move(reason))
{
}

TranscriptionError::TranscriptionError(Kind kind, QString reason, const QString &description)
    : DescribedError(kind, description), m_sliceIndex(0), m_reason(std::move(reason))
{
}

TranscriptionError TranscriptionError::modelNotInstalled(const QString &modelName)
{
    return {Kind::modelDownloadFailed, L10n::render(QStringLiteral("请先在模型页下载 {0}"), {modelName}),
            L10n::render(QStringLiteral("尚未安装语音识别模型：请先在「AI 模型」页下载 {0}"), {modelName})};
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
