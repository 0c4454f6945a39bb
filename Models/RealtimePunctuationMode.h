#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// How much punctuation the live preview carries.
enum class RealtimePunctuationMode { off, conservative, normal };

BRINTOVALE_RAW_VALUES(RealtimePunctuationMode, {RealtimePunctuationMode::off, QStringLiteral("off")}, {RealtimePunctuationMode::conservative, QStringLiteral("conservative")}, {RealtimePunctuationMode::normal, QStringLiteral("normal")});

} // namespace brintovale
