#pragma once
#include <QtGlobal>
#include <optional>

namespace brintovale {

// How long archived dictation audio lives; the raw value is a day count, 0 = forever.
enum class AudioRetentionPeriod { twoDays = 2, sevenDays = 7, thirtyDays = 30, forever = 0 };

inline int rawValue(AudioRetentionPeriod p) { return static_cast<int>(p); }

inline std::optional<AudioRetentionPeriod> audioRetentionPeriodFromRaw(qint64 days)
{
    switch (days) {
    case 2: return AudioRetentionPeriod::twoDays;
    case 7: return AudioRetentionPeriod::sevenDays;
    case 30: return AudioRetentionPeriod::thirtyDays;
    case 0: return AudioRetentionPeriod::forever;
    default: return std::nullopt;
    }
}

} // namespace brintovale
