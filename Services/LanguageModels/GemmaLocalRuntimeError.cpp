#include "Services/LanguageModels/GemmaLocalRuntimeError.h"
#include "Models/L10n.h"

namespace brintovale {

QString GemmaLocalRuntimeError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::pythonNotFound: return L10n::translated(QStringLiteral("未找到 python3，请先安装 Python 3。"));
    case Kind::moduleMissing: return L10n::translated(QStringLiteral("Gemma 本地运行环境准备失败，mlx-vlm 安装未完成。"));
    case Kind::modelDownloadFailed: return L10n::translated(QStringLiteral("Gemma 4 模型文件下载失败，请稍后重试。"));
    case Kind::invalidArtifact:
        return L10n::translated(QStringLiteral("当前 Gemma 4 MLX 工件缺少可加载的 safetensors，mlx-vlm 无法直接运行。请更换可用工件或先完成本地转换。"));
    case Kind::emptyOutput: return L10n::translated(QStringLiteral("Gemma 本地运行时没有返回可用文本。"));
    case Kind::runtimeNotPrepared:
        return L10n::translated(QStringLiteral("Gemma 本地运行环境尚未准备好，请先在设置中准备本地模型。"));
    }
    return {};
}

const char *GemmaLocalRuntimeError::what() const noexcept
{
    m_what = localizedDescription().toUtf8();
    return m_what.constData();
}

} // namespace brintovale
