#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// Language setting of the SenseVoice row.
enum class SenseVoiceLanguageMode { auto_, zh, en };

BRINTOVALE_RAW_VALUES(SenseVoiceLanguageMode, {SenseVoiceLanguageMode::auto_, QStringLiteral("auto")}, {SenseVoiceLanguageMode::zh, QStringLiteral("zh")}, {SenseVoiceLanguageMode::en, QStringLiteral("en")});

} // namespace brintovale
