#pragma once
#include <QString>
#include <memory>

class QIODevice;

namespace brintovale {

// A playback stream to the default sound output that pulls interleaved float frames
// from a device of the caller's. It runs on the sound server connection the capture
// shares (PulseAudioConnection), whose teardown keeps the server loop's rules; the
// source is read on that connection's loop thread. Used from the thread that opened it.
class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
    // Opens the default output at this rate and channel count and starts pulling from
    // source, which must outlive the stream (no read of it follows stop() or the
    // destructor). Throws std::runtime_error with a text for the user when the output
    // does not start.
    static std::unique_ptr<AudioOutputStream> open(int sampleRate, int channels, QIODevice *source);

    virtual void suspend() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    // Drops what the server still holds and counts time from zero again, on the same
    // stream (a seek: one stream for a playback); plays on, uncorked, from what the
    // source gives next.
    virtual void restart() = 0;
    // Microseconds of audio handed to the output since the start.
    virtual qint64 processedUSecs() const = 0;
    // Microseconds of audio played since the start, as the sound server reports its
    // playback: what is heard now, behind what was handed over by the audio the server
    // and the device still hold. 0 before the server has told its timing. Suspended,
    // where the server stopped it: the first call after suspend() waits for its word.
    virtual qint64 playedUSecs() const = 0;
};

} // namespace brintovale
