#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// A filter of transcription sources (stored only).
enum class TranscriptionMode { all, online, local, api };

BRINTOVALE_RAW_VALUES(TranscriptionMode, {TranscriptionMode::all, QStringLiteral("全部")}, {TranscriptionMode::online, QStringLiteral("在线")}, {TranscriptionMode::local, QStringLiteral("本地")}, {TranscriptionMode::api, QStringLiteral("API")});

} // namespace brintovale
