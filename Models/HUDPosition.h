#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// The screen edge of the recording HUD; raw values are also the labels.
enum class HUDPosition { top, bottom, left, right };

BRINTOVALE_RAW_VALUES(HUDPosition, {HUDPosition::top, QStringLiteral("顶部")}, {HUDPosition::bottom, QStringLiteral("底部")}, {HUDPosition::left, QStringLiteral("左侧")}, {HUDPosition::right, QStringLiteral("右侧")});

} // namespace brintovale
