#pragma once
#include <QString>

#include "Models/DictationMode.h"

namespace brintovale {

// The interface texts of the shortcut rows. The Chinese text is the lookup key; an
// interface language starting with "en" gets the English entry.
namespace ShortcutTexts {
QString render(const QString &chinese, const QString &language);
QString title(DictationMode mode, const QString &language);
} // namespace ShortcutTexts

} // namespace brintovale
