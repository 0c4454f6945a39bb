#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// The Qwen3-ASR size variant.
enum class Qwen3ASRVariant { small4Bit, large4Bit };

BRINTOVALE_RAW_VALUES(Qwen3ASRVariant, {Qwen3ASRVariant::small4Bit, QStringLiteral("0.6b-4bit")}, {Qwen3ASRVariant::large4Bit, QStringLiteral("1.7b-4bit")});

} // namespace brintovale
