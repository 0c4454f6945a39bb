#pragma once
#include "Platform/SpeechModels/SpeechDecodeOptions.h"
#include <QString>
#include <span>

namespace brintovale {

// A loaded speech recognition model. Samples are mono float32; times are seconds from
// the first sample passed in. A model serves one call at a time: callers that share a
// model across threads hold one mutex per model around every call.
class SpeechRecognitionModel {
public:
    virtual ~SpeechRecognitionModel() = default;

    virtual QString repositoryID() const = 0;
    virtual bool isLoaded() const = 0;

    // Blocking and not interruptible. Returns the bare transcript (no language tag or
    // marker), possibly with white space at the ends, possibly empty for silence.
    // Throws SpeechModelError when the audio cannot be recognised at all.
    virtual QString decode(std::span<const float> samples, int sampleRate,
                           const SpeechDecodeOptions &options) = 0;

    // Frees the model's memory; later decodes throw.
    virtual void unload() = 0;

    // A recording as it is captured (16 kHz): a model may do the work for the
    // audio while it arrives, so that a later decode whose samples begin with the
    // live ones costs little more than what came last; such a decode gives what
    // it would give anyway. After it, the live clip goes on from that decode's
    // end (a recognised chunk's successor starts there). beginLive drops any
    // earlier live clip and names the context the recording's decode is
    // expected to use (a decode with another costs more, not a wrong result);
    // endLive drops the current clip. These calls return at once (the work runs
    // elsewhere) and may come from any thread, also while a decode runs. Models
    // without such work ignore them.
    virtual void beginLive(const QString &context) { (void)context; }
    virtual void appendLive(std::span<const float> samples) { (void)samples; }
    virtual void endLive() {}
};

} // namespace brintovale
