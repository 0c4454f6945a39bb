/*
 * Defines the language choices together with the strings they are stored as.
 */
#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// Language setting of the Qwen3-ASR rows.
enum class Qwen3ASRLanguageMode { auto_, zh, en, ja, ko };

// The enumerator is auto_ because auto is a C++ keyword; the stored string has no underscore.
BRINTOVALE_RAW_VALUES(Qwen3ASRLanguageMode, {Qwen3ASRLanguageMode::auto_, QStringLiteral("auto")}, {Qwen3ASRLanguageMode::zh, QStringLiteral("zh")}, {Qwen3ASRLanguageMode::en, QStringLiteral("en")}, {Qwen3ASRLanguageMode::ja, QStringLiteral("ja")}, {Qwen3ASRLanguageMode::ko, QStringLiteral("ko")});

} // namespace brintovale
