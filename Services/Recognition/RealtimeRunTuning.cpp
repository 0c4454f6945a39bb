/*
 * Turns preferences into the numbers and decode contexts that pace a realtime run. One index from
 * 0 to 2 drives the pause, sample counts and interval, so a faster setting shrinks them together.
 * The getters compute on each call from the stored aggressiveness.
 */
#include "Services/Recognition/RealtimeRunTuning.h"
#include "Models/RealtimePreferences.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/UnicodeText.h"

namespace brintovale {

int RealtimeRunTuning::aggressivenessIndex() const
{
    switch (previewAggressiveness) {
    case RealtimePreviewAggressiveness::stable: return 0;
    case RealtimePreviewAggressiveness::balanced: return 1;
    case RealtimePreviewAggressiveness::fast: return 2;
    }
    // A value outside the enumerators counts as balanced, keeping the kIntervals lookup in range.
    return 1;
}

int RealtimeRunTuning::previewPauseMilliseconds() const { return 650 - 150 * aggressivenessIndex(); }
// Stable, balanced and fast give 12800, 9600 and 6400 samples: 0.8, 0.6 and 0.4 s at 16 kHz.
qint64 RealtimeRunTuning::minimumUncommittedSamples() const { return 12800 - 3200 * aggressivenessIndex(); }
qint64 RealtimeRunTuning::lookBackSamples() const { return 6400 - 1600 * aggressivenessIndex(); }

double RealtimeRunTuning::partialResultIntervalSeconds() const
{
    static constexpr double kIntervals[] = {0.55, 0.40, 0.25};
    return kIntervals[aggressivenessIndex()];
}

RealtimeRunTuning RealtimeRunTuning::fromPreferences(const RealtimePreferences &realtime,
                                                     const TranscriptionPreferences &transcription)
{
    RealtimeRunTuning t;
    t.previewAggressiveness = realtime.realtimePreviewAggressiveness();
    t.punctuationMode = realtime.realtimePunctuationMode();
    t.finalDecodeContext = transcription.qwen3ASRPromptContext();
    // Previews use the built-in prompt, not the preference read above; if it trims to empty,
    // previewDecodeContext keeps its default.
    const QString preview = UnicodeText::trimmedWhitespaceExceptTab(TranscriptionPreferences::defaultRealtimeQwen3ASRSystemPrompt);
    if (!preview.isEmpty())
        t.previewDecodeContext = preview;
    return t;
}

RealtimeRunTuning RealtimeRunTuning::current()
{
    return fromPreferences(RealtimePreferences::shared(), TranscriptionPreferences::shared());
}

} // namespace brintovale
