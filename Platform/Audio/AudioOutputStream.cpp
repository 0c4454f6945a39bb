#include "Platform/Audio/AudioOutputStream.h"
#include "Platform/Core/LoadableModule.h"

#include <stdexcept>

namespace brintovale {

std::unique_ptr<AudioOutputStream> AudioOutputStream::open(int sampleRate, int channels, QIODevice *source)
{
    static ModuleTable<AudioOutputModuleApi> table("libbrintovale-audio-output.so",
                                                   BRINTOVALE_AUDIO_OUTPUT_MODULE_ENTRY, "sound output");
    QString why;
    const AudioOutputModuleApi *api = table.get(&why);
    if (!api)
        throw std::runtime_error(LoadableModule::unavailable(why).rendered().toStdString());
    std::unique_ptr<AudioOutputStream> stream = api->open(sampleRate, channels, source, why);
    if (!stream)
        throw std::runtime_error(why.toStdString());
    return stream;
}

} // namespace brintovale
