#include "Views/Settings/ShortcutTexts.h"

#include <QHash>

namespace brintovale::ShortcutTexts {

QString render(const QString &chinese, const QString &language)
{
    static const QHash<QString, QString> english{
        {QStringLiteral("语音输入"), QStringLiteral("Voice Input")},
        {QStringLiteral("翻译"), QStringLiteral("Translate")},
        {QStringLiteral("AI 助手"), QStringLiteral("AI Assistant")},
        {QStringLiteral("恢复默认快捷键"), QStringLiteral("Restore default shortcut")},
        {QStringLiteral("点击快捷键进行编辑。按 Escape 取消。"),
         QStringLiteral("Click a shortcut to edit it. Press Escape to cancel.")},
        {QStringLiteral("按下快捷键…"), QStringLiteral("Press a shortcut…")},
    };
    if (language.startsWith(QLatin1String("en"))) return english.value(chinese, chinese);
    return chinese;
}

QString title(DictationMode mode, const QString &language)
{
    switch (mode) {
    case DictationMode::dictate: return render(QStringLiteral("语音输入"), language);
    case DictationMode::translate: return render(QStringLiteral("翻译"), language);
    case DictationMode::askAnything: return render(QStringLiteral("AI 助手"), language);
    }
    return {};
}

} // namespace brintovale::ShortcutTexts
