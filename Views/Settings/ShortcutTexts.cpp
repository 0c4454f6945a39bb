/*
 * Looks up the wording of the shortcut rows, passing each text to L10n with no placeholder
 * arguments.
 */
#include "Views/Settings/ShortcutTexts.h"

#include "Models/L10n.h"

namespace brintovale::ShortcutTexts {

QString render(const QString &chinese, const QString &language) { return L10n::render(chinese, {}, language); }

QString title(DictationMode mode, const QString &language)
{
    switch (mode) {
    case DictationMode::dictate: return render(QStringLiteral("语音输入"), language);
    case DictationMode::translate: return render(QStringLiteral("翻译"), language);
    case DictationMode::askAnything: return render(QStringLiteral("AI 助手"), language);
    }
    // Reached only by a value outside the enumerators; the title is then empty.
    return {};
}

} // namespace brintovale::ShortcutTexts
