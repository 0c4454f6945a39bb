#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// Which processor refines two-stage dictation sentences.
enum class TwoStageProcessorChoice { localQwen, configuredText };

BRINTOVALE_RAW_VALUES(TwoStageProcessorChoice, {TwoStageProcessorChoice::localQwen, QStringLiteral("localQwen")}, {TwoStageProcessorChoice::configuredText, QStringLiteral("configuredText")});

} // namespace brintovale
