#include "Services/LanguageModels/TextPostProcessorError.h"

#include "Platform/Core/CancellationToken.h"
#include "Platform/Http/HttpError.h"
#include "Services/LanguageModels/GemmaLocalRuntimeError.h"

namespace brintovale {

QString TextPostProcessorError::errorDescription() const
{
    switch (m_kind) {
    case Kind::networkError: return QStringLiteral("网络请求失败: ") + m_text;
    case Kind::apiError: return QStringLiteral("API 错误 (") + QString::number(m_status) + QStringLiteral("): ") + m_text;
    case Kind::missingAPIKey: return QStringLiteral("未配置 ") + m_text + QStringLiteral(" API Key");
    case Kind::contextTooLarge: return m_text;
    case Kind::responseTruncated:
        return m_text + QStringLiteral(" 输出达到长度上限，已停止展示不完整结果。请缩小选区、切换更大上下文模型或稍后重试。");
    case Kind::timeout: return QStringLiteral("API 请求超时");
    case Kind::invalidResponse: return QStringLiteral("API 返回格式无效");
    case Kind::promptLeakDetected: return QStringLiteral("AI 返回了内部提示内容，已阻止展示。请重试，或缩小选区后再试。");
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
