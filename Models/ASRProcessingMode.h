#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// Raw recogniser output or rewritten text.
enum class ASRProcessingMode { raw, postprocessing };

BRINTOVALE_RAW_VALUES(ASRProcessingMode, {ASRProcessingMode::raw, QStringLiteral("raw")}, {ASRProcessingMode::postprocessing, QStringLiteral("postprocessing")});

} // namespace brintovale
