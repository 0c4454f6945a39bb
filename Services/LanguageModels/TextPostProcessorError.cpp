#include "Services/LanguageModels/TextPostProcessorError.h"
#include "Models/L10n.h"

#include "Platform/Core/CancellationToken.h"
#include "Platform/Http/HttpError.h"
#include "Services/LanguageModels/GemmaLocalRuntimeError.h"

namespace brintovale {

QString TextPostProcessorError::errorDescription() const
{
    switch (m_kind) {
    case Kind::networkError: return L10n::render(QStringLiteral("网络请求失败: {0}"), {m_text});
    case Kind::apiError: return L10n::render(QStringLiteral("API 错误 ({0}): {1}"), {QString::number(m_status), m_text});
    case Kind::missingAPIKey: return L10n::render(QStringLiteral("未配置 {0} API Key"), {m_text});
    case Kind::contextTooLarge: return L10n::translated(m_text);
    case Kind::responseTruncated:
        return L10n::render(QStringLiteral("{0} 输出达到长度上限，已停止展示不完整结果。请缩小选区、切换更大上下文模型或稍后重试。"),
                            {m_text});
    case Kind::timeout: return L10n::translated(QStringLiteral("API 请求超时"));
    case Kind::invalidResponse: return L10n::translated(QStringLiteral("API 返回格式无效"));
    case Kind::promptLeakDetected: return L10n::translated(QStringLiteral("AI 返回了内部提示内容，已阻止展示。请重试，或缩小选区后再试。"));
    }
    return {};
}

const char *TextPostProcessorError::what() const noexcept
{
    m_what = errorDescription().toUtf8();
    return m_what.constData();
}

TextPostProcessorError currentErrorAsTextPostProcessorError()
{
    try {
        throw;
    } catch (const TextPostProcessorError &e) {
        return e;
    } catch (const HttpError &e) {
        return TextPostProcessorError::networkError(e.localizedDescription());
    } catch (const GemmaLocalRuntimeError &e) {
        return TextPostProcessorError::networkError(e.localizedDescription());
    } catch (const CancellationError &) {
        return TextPostProcessorError::networkError(QStringLiteral("cancelled"));
    } catch (const std::exception &e) {
        return TextPostProcessorError::networkError(QString::fromUtf8(e.what()));
    } catch (...) {
        return TextPostProcessorError::networkError(QStringLiteral("unknown error"));
    }
}

} // namespace brintovale
