#include "Errors/AudioError.h"

#include "Models/L10n.h"

namespace brintovale {

AudioError::AudioError(Kind kind, QString payload)
    : DescribedError(kind, describe(kind, payload)), m_payload(std::move(payload))
{
}

QString AudioError::describe(Kind kind, const QString &payload)
{
    switch (kind) {
    case Kind::copyFailed: return L10n::render(QStringLiteral("音频复制失败: {0}"), {L10n::translated(payload)});
    case Kind::invalidFormat: return L10n::render(QStringLiteral("不支持的音频格式: {0}"), {L10n::translated(payload)});
    case Kind::slicingFailed: return L10n::render(QStringLiteral("音频切片失败: {0}"), {L10n::translated(payload)});
    case Kind::sourceCleanupFailed: return L10n::render(QStringLiteral("源文件清理失败: {0}"), {L10n::translated(payload)});
    }
    return {};
}

} // namespace brintovale
