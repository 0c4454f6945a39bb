#pragma once
#include <QString>
#include <memory>

class QIODevice;

namespace brintovale {

// A stream to the default sound output that pulls interleaved float frames from a
// device of the caller's. The output code (Qt Multimedia) is a module loaded with the
// first stream, so a start does not load it. Used from the thread that opened it.
class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
    // Opens the default output at this rate and channel count and starts pulling from
    // source, which must outlive the stream. Throws std::runtime_error with a text for
    // the user when the output does not start or its module is missing.
    static std::unique_ptr<AudioOutputStream> open(int sampleRate, int channels, QIODevice *source);

    virtual void suspend() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    // Microseconds of audio handed to the output since the start.
    virtual qint64 processedUSecs() const = 0;
};

// The entry points of the sound output module.
struct AudioOutputModuleApi {
    // Changes with any change to this table or to the interface it returns.
    static constexpr int kVersion = 1;
    int version;
    // The started stream, or null with the reason.
    std::unique_ptr<AudioOutputStream> (*open)(int sampleRate, int channels, QIODevice *source, QString &error);
};

} // namespace brintovale

// The one symbol the module exports.
#define BRINTOVALE_AUDIO_OUTPUT_MODULE_ENTRY "brintovale_audio_output_module"
extern "C" const brintovale::AudioOutputModuleApi *brintovale_audio_output_module();
