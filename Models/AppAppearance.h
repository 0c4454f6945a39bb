#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// The colour scheme of the windows; raw values are also the labels.
enum class AppAppearance { system, light, dark };

BRINTOVALE_RAW_VALUES(AppAppearance, {AppAppearance::system, QStringLiteral("跟随系统")}, {AppAppearance::light, QStringLiteral("浅色")}, {AppAppearance::dark, QStringLiteral("深色")});

} // namespace brintovale
