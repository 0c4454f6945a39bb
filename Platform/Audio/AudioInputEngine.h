#pragma once
#include "Platform/Audio/AudioInputFormat.h"
#include <QString>
#include <functional>

namespace brintovale {

// One capture engine per capture session: an input on a chosen device, a tap that
// hands over fixed-size buffers of the hardware format on the engine's own thread,
// and a notice when the input's configuration changes (device gone, moved, suspended).
class AudioInputEngine {
public:
    // Interleaved float frames in `format`; called on the engine's thread.
    using Tap = std::function<void(const float *interleaved, qint64 frames, const AudioInputFormat &format)>;

    virtual ~AudioInputEngine() = default;

    // The input's current format (the chosen device, or the system default).
    virtual AudioInputFormat inputFormat() = 0;
    // Chooses the device used at the next start; empty = the system default.
    // Throws AudioEngineError when the device cannot be chosen.
    virtual void setInputDevice(const QString &uid) = 0;
    // The device the running input is routed to, or the chosen one when stopped.
    virtual QString currentInputDevice() = 0;

    virtual void installTap(quint32 bufferFrames, Tap tap) = 0;
    virtual void removeTap() = 0;
    // Throws AudioEngineError.
    virtual void start() = 0;
    // First hands the tap what the input has captured so far (the last buffer may be
    // shorter), on the calling thread.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // May be called on any thread.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

} // namespace brintovale
