#include "Errors/PipelineError.h"

#include "Models/L10n.h"

namespace brintovale {

PipelineError::PipelineError(Kind kind, QString payload)
    : DescribedError(kind, describe(kind, payload)), m_payload(std::move(payload))
{
}

QString PipelineError::describe(Kind kind, const QString &payload)
{
    switch (kind) {
    case Kind::importedModelsNotReady: return L10n::translated(payload);
    case Kind::cancelled: return L10n::translated(QStringLiteral("处理已取消"));
    case Kind::invalidState: return L10n::translated(QStringLiteral("无效的处理状态"));
    case Kind::unsupportedImportedFileModel: return L10n::translated(QStringLiteral("文件导入转录当前正式发布仅支持 Qwen3-ASR。"));
    }
    return {};
}

} // namespace brintovale
