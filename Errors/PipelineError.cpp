#include "Errors/PipelineError.h"

namespace brintovale {

PipelineError::PipelineError(Kind kind, QString payload)
    : m_kind(kind), m_payload(std::move(payload)), m_what(localizedDescription().toUtf8())
{
}

QString PipelineError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::importedModelsNotReady: return QStringLiteral("") + m_payload;
    case Kind::cancelled: return QStringLiteral("处理已取消");
    case Kind::invalidState: return QStringLiteral("无效的处理状态");
    case Kind::unsupportedImportedFileModel: return QStringLiteral("文件导入转录当前正式发布仅支持 Qwen3-ASR。");
    }
    return {};
}

const char *PipelineError::what() const noexcept
{
    return m_what.constData();
}

} // namespace brintovale
