#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// The SenseVoice export in use.
enum class SenseVoicePreset { quantized, fp16 };

BRINTOVALE_RAW_VALUES(SenseVoicePreset, {SenseVoicePreset::quantized, QStringLiteral("quantized")}, {SenseVoicePreset::fp16, QStringLiteral("fp16")});

} // namespace brintovale
