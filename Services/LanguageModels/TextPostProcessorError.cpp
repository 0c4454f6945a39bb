/*
 * Turns a language-model error value into text for different audiences and folds foreign
 * exceptions into that same value. The kind selects the wording, while the status and payload text
 * fill in or refine it. The long cause and the short key sort HTTP statuses in the same order, so
 * a change to one usually needs the other. Wording goes through L10n when it is asked for, except
 * the short key, which is returned before lookup.
 */
#include "Services/LanguageModels/TextPostProcessorError.h"
#include "Models/L10n.h"

#include "Platform/Core/CancellationToken.h"
#include "Platform/Http/HttpError.h"
#include "Services/LanguageModels/GemmaLocalRuntimeError.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace brintovale {

QString TextPostProcessorError::errorDescription() const
{
    switch (m_kind) {
    case Kind::networkError: return L10n::render(QStringLiteral("网络请求失败: {0}"), {m_text});
    case Kind::apiError: return L10n::render(QStringLiteral("API 错误 ({0}): {1}"), {QString::number(m_status), m_text});
    case Kind::missingAPIKey: return L10n::render(QStringLiteral("未配置 {0} API Key"), {m_text});
    // The payload itself is the lookup key here, whereas the other kinds look up a fixed sentence.
    case Kind::contextTooLarge: return L10n::translated(m_text);
    case Kind::responseTruncated:
        return L10n::render(QStringLiteral("{0} 输出达到长度上限，已停止展示不完整结果。请缩小选区、切换更大上下文模型或稍后重试。"),
                            {m_text});
    case Kind::timeout: return L10n::translated(QStringLiteral("API 请求超时"));
    case Kind::invalidResponse: return L10n::translated(QStringLiteral("API 返回格式无效"));
    case Kind::promptLeakDetected: return L10n::translated(QStringLiteral("AI 返回了内部提示内容，已阻止展示。请重试，或缩小选区后再试。"));
    }
    // With no default case above, compilers can warn when a new Kind is left unhandled.
    return {};
}

QString TextPostProcessorError::providerMessage(const QString &body)
{
    // A body that is not a JSON object, such as an HTML error page or an empty one, yields an
    // empty string.
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8());
    if (!doc.isObject())
        return {};
    const QJsonObject o = doc.object();
    const QJsonValue error = o.value(u"error");
    // An "error" object wins even if it lacks a message; the top-level "message" is read only when
    // "error" is neither object nor string.
    QString message = error.isObject() ? error.toObject().value(u"message").toString()
                      : error.isString() ? error.toString()
                                         : o.value(u"message").toString();
    // Collapses line breaks and runs of spaces so the message fits in one sentence, and does so
    // before the length is measured.
    message = message.simplified();
    // A provider may explain at length; the user needs its first words.
    if (message.size() > 160)
        message = message.left(159) + QChar(0x2026);
    return message;
}

QString TextPostProcessorError::cause() const
{
    switch (m_kind) {
    case Kind::apiError: {
        const QString status = QString::number(m_status);
        if (m_status == 401 || m_status == 403)
            return L10n::render(QStringLiteral("服务商拒绝了 API Key（HTTP {0}），请在设置中检查密钥"), {status});
        if (m_status == 429)
            return L10n::translated(QStringLiteral("服务商限制了请求频率（HTTP 429），请稍后再试"));
        if (m_status >= 500)
            return L10n::render(QStringLiteral("服务商出错（HTTP {0}），请稍后再试"), {status});
        // Other statuses, such as 400 or 404, add the provider's own words if the body holds any:
        // {"error":"bad model"} with 400 shows both the number and "bad model".
        const QString message = providerMessage(m_text);
        return message.isEmpty() ? L10n::render(QStringLiteral("服务商拒绝了请求（HTTP {0}）"), {status})
                                 : L10n::render(QStringLiteral("服务商拒绝了请求（HTTP {0}）：{1}"), {status, message});
    }
    case Kind::networkError:
        // Both special cases are stored as networkError, one told by its exact reason text and the
        // other by its marker status; ordinary network errors carry status 0.
        if (m_text == streamCutReason())
            return L10n::translated(QStringLiteral("服务商的回答在完成前中断，请稍后再试"));
        if (m_status == kUnreadableMarker)
            return L10n::translated(QStringLiteral("服务商的回答无法读取，请稍后再试"));
        return L10n::render(QStringLiteral("与服务商的连接出错：{0}"), {m_text});
    case Kind::timeout: return L10n::translated(QStringLiteral("服务商没有及时回应，请稍后再试"));
    case Kind::invalidResponse: return L10n::translated(QStringLiteral("服务商的回答无法读取，请稍后再试"));
    case Kind::missingAPIKey:
        return L10n::render(QStringLiteral("未配置 {0} API Key，请在“设置 → AI 模型”中添加"), {m_text});
    case Kind::contextTooLarge:
    case Kind::responseTruncated:
    case Kind::promptLeakDetected: return errorDescription();
    }
    return errorDescription();
}

QString TextPostProcessorError::shortCauseKey() const
{
    switch (m_kind) {
    case Kind::apiError:
        if (m_status == 401 || m_status == 403)
            return QStringLiteral("API Key 被拒绝");
        if (m_status == 429)
            return QStringLiteral("请求被限流");
        if (m_status >= 500)
            return QStringLiteral("服务商出错");
        // Completes the key with the number, so 404 gives "HTTP 404".
        return QStringLiteral("HTTP ") + QString::number(m_status);
    case Kind::networkError:
        if (m_status == kUnreadableMarker)
            return QStringLiteral("回答无法读取");
        return m_text == streamCutReason() ? QStringLiteral("回答中断") : QStringLiteral("连接出错");
    case Kind::timeout: return QStringLiteral("服务商未回应");
    case Kind::invalidResponse: return QStringLiteral("回答无法读取");
    case Kind::missingAPIKey: return QStringLiteral("未配置 API Key");
    case Kind::contextTooLarge: return QStringLiteral("文本过长");
    case Kind::responseTruncated: return QStringLiteral("回答过长");
    case Kind::promptLeakDetected: return QStringLiteral("回答已拦截");
    }
    return {};
}

QString TextPostProcessorError::shortCause() const { return L10n::translated(shortCauseKey()); }

const char *TextPostProcessorError::what() const noexcept
{
    // The bytes are kept in the object because the returned pointer must outlive this call; it
    // holds until the next what() or the object's destruction.
    m_what = errorDescription().toUtf8();
    return m_what.constData();
}

TextPostProcessorError currentErrorAsTextPostProcessorError()
{
    try {
        // Rethrows the exception being handled so the handlers below can sort it by type; with
        // none active, this ends the program through std::terminate.
        throw;
    } catch (const TextPostProcessorError &e) {
        // Must come before the std::exception handler, which would also match and lose the kind
        // and status.
        return e;
    } catch (const HttpError &e) {
        return TextPostProcessorError::networkError(e.localizedDescription());
    } catch (const GemmaLocalRuntimeError &e) {
        return TextPostProcessorError::networkError(e.localizedDescription());
    } catch (const CancellationError &) {
        // Cancellation becomes an ordinary network error here, so a caller that treats it
        // differently has to catch it beforehand.
        return TextPostProcessorError::networkError(QStringLiteral("cancelled"));
    } catch (const std::exception &e) {
        return TextPostProcessorError::networkError(QString::fromUtf8(e.what()));
    } catch (...) {
        return TextPostProcessorError::networkError(QStringLiteral("unknown error"));
    }
}

} // namespace brintovale
