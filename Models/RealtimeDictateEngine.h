#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// The engine of the live preview.
enum class RealtimeDictateEngine { qwen3ASR };

BRINTOVALE_RAW_VALUES(RealtimeDictateEngine, {RealtimeDictateEngine::qwen3ASR, QStringLiteral("qwen3ASR")});

} // namespace brintovale
