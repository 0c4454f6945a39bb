#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// The HUD's waiting animation; raw values are also the labels.
enum class LoadingStyle { pixelScan, inkMist, roseCurve, lemniscate };

BRINTOVALE_RAW_VALUES(LoadingStyle, {LoadingStyle::pixelScan, QStringLiteral("像素扫描")}, {LoadingStyle::inkMist, QStringLiteral("气韵")}, {LoadingStyle::roseCurve, QStringLiteral("玫瑰线")}, {LoadingStyle::lemniscate, QStringLiteral("双纽线")});

} // namespace brintovale
