/*
 * Cuts a recording at its detected speech and turns each cut into segments. The detector first
 * lists the regions of the whole input; then each region is decoded in turn and its trimmed text
 * is handed to onSegment from inside this call. Partial results cost no extra decoding: they are
 * prefixes of the finished text, timed as if its units were spoken evenly.
 */
#include "Platform/SpeechModels/VadStreamingTranscription.h"
#include "Platform/SpeechModels/SpeechRecognitionModel.h"
#include "Platform/SpeechModels/SpeechTextUnits.h"
#include "Platform/SpeechModels/VoiceActivityModel.h"
#include <cmath>

namespace brintovale {

void VadStreamingTranscription::run(SpeechRecognitionModel &model, VoiceActivityModel &vad,
                                    std::span<const float> samples, int sampleRate,
                                    const StreamingTranscriptionConfig &config,
                                    const std::function<void(const StreamingSegment &)> &onSegment)
{
    const double rate = sampleRate > 0 ? double(sampleRate) : 16000.0;
    const SpeechDecodeOptions options{config.language, config.maxTokens, config.context, config.keepWork};
    int index = 0;
    for (const SpeechRegion &region : vad.detect(samples, sampleRate, config.maxSegmentSeconds)) {
        const auto part = samples.subspan(size_t(region.startSample), size_t(region.endSample - region.startSample));
        const QString text = model.decode(part, sampleRate, options).trimmed();
        if (text.isEmpty())
            continue;
        const float start = float(double(region.startSample) / rate);
        const float end = float(double(region.endSample) / rate);
        const double interval = config.partialResultInterval;
        // A zero or negative interval would leave the loop below without an end.
        if (config.emitPartialResults && std::isfinite(interval) && interval > 0) {
            const qsizetype unitCount = qsizetype(SpeechTextUnits::split(text).size());
            const double duration = double(end - start);
            for (double t = interval; t < duration; t += interval) {
                // With 10 units in a 4 s region and an interval of 1, t = 1, 2, 3 give prefixes of
                // 2, 5 and 7 units.
                const qsizetype count = qsizetype(std::floor(double(unitCount) * t / duration));
                const QString partial = SpeechTextUnits::prefix(text, count);
                if (!partial.isEmpty())
                    onSegment({partial, start, float(double(start) + t), false, index});
            }
        }
        onSegment({text, start, end, true, index});
        // Skipped regions do not reach this line, so the indexes of reported segments have no
        // gaps.
        ++index;
    }
}

} // namespace brintovale
