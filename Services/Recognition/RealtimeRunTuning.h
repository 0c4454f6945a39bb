#pragma once
#include "Models/RealtimePreviewAggressiveness.h"
#include "Models/RealtimePunctuationMode.h"
#include <QString>
#include <optional>

namespace brintovale {

class RealtimePreferences;
class TranscriptionPreferences;

// The settings one realtime decode uses, and the quantities its aggressiveness sets.
struct RealtimeRunTuning {
    RealtimePreviewAggressiveness previewAggressiveness = RealtimePreviewAggressiveness::balanced;
    RealtimePunctuationMode punctuationMode = RealtimePunctuationMode::conservative;
    std::optional<QString> finalDecodeContext;
    std::optional<QString> previewDecodeContext;

    friend bool operator==(const RealtimeRunTuning &, const RealtimeRunTuning &) = default;

    // 0, 1, 2 for stable, balanced, fast.
    int aggressivenessIndex() const;
    int previewPauseMilliseconds() const;           // 650 − 150 a
    qint64 minimumUncommittedSamples() const;       // 12,800 − 3,200 a
    qint64 lookBackSamples() const;                 // 6,400 − 1,600 a
    double partialResultIntervalSeconds() const;    // 0.55, 0.40, 0.25

    // The tuning the preferences give at this moment (main thread).
    static RealtimeRunTuning fromPreferences(const RealtimePreferences &realtime,
                                             const TranscriptionPreferences &transcription);
    static RealtimeRunTuning current();
};

} // namespace brintovale
