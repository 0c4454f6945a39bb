#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// What happens when the bound recorder volume shows new recordings.
enum class DJIMicAutoTranscriptionMode { disabled, askBeforeStart, autoStart };

BRINTOVALE_RAW_VALUES(DJIMicAutoTranscriptionMode, {DJIMicAutoTranscriptionMode::disabled, QStringLiteral("disabled")}, {DJIMicAutoTranscriptionMode::askBeforeStart, QStringLiteral("askBeforeStart")}, {DJIMicAutoTranscriptionMode::autoStart, QStringLiteral("autoStart")});

} // namespace brintovale
