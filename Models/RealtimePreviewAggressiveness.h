#pragma once
#include "Models/RawValueEnum.h"

namespace brintovale {

// How eagerly unstable preview text is shown.
enum class RealtimePreviewAggressiveness { stable, balanced, fast };

BRINTOVALE_RAW_VALUES(RealtimePreviewAggressiveness, {RealtimePreviewAggressiveness::stable, QStringLiteral("stable")}, {RealtimePreviewAggressiveness::balanced, QStringLiteral("balanced")}, {RealtimePreviewAggressiveness::fast, QStringLiteral("fast")});

} // namespace brintovale
