#include "Services/LanguageModels/AskAnythingFailureFormatter.h"
#include "Models/L10n.h"

#include "Services/LanguageModels/TextPostProcessorError.h"

namespace brintovale {

QString AskAnythingFailureFormatter::message(const QString &errorDescription, const std::optional<QUrl> &savedURL)
{
    const QString recovery =
        L10n::translated(savedURL ? QStringLiteral("语音指令和录音已保留，并已加入待恢复列表。请缩小选区、切换大上下文模型或稍后重试。")
                                  : QStringLiteral("语音指令已保留在当前转录记录中。请缩小选区、切换大上下文模型或稍后重试。"));
    return L10n::render(QStringLiteral("❌ Ask Anything 处理失败\n\n错误信息：\n{0}\n\n恢复信息：\n{1}"), {errorDescription, recovery});
}

QString AskAnythingFailureFormatter::message(const TextPostProcessorError &error, const std::optional<QUrl> &savedURL)
{
    return message(error.errorDescription(), savedURL);
}

} // namespace brintovale
