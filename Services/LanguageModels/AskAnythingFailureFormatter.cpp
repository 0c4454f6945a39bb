#include "Services/LanguageModels/AskAnythingFailureFormatter.h"

#include "Services/LanguageModels/TextPostProcessorError.h"

namespace brintovale {

QString AskAnythingFailureFormatter::message(const QString &errorDescription, const std::optional<QUrl> &savedURL)
{
    return QStringLiteral("❌ Ask Anything 处理失败\n\n错误信息：\n") + errorDescription + QStringLiteral("\n\n恢复信息：\n")
        + (savedURL ? QStringLiteral("语音指令和录音已保留，并已加入待恢复列表。请缩小选区、切换大上下文模型或稍后重试。")
                    : QStringLiteral("语音指令已保留在当前转录记录中。请缩小选区、切换大上下文模型或稍后重试。"));
}

QString AskAnythingFailureFormatter::message(const TextPostProcessorError &error, const std::optional<QUrl> &savedURL)
{
    return message(error.errorDescription(), savedURL);
}

} // namespace brintovale
