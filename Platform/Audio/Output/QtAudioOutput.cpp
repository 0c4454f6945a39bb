// The sound output module: a stream to the default output through Qt Multimedia.
#include "Platform/Audio/AudioOutputStream.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>

namespace brintovale {

namespace {

// Owns the sink and passes calls straight on. Stopping it in the destructor ends its reads from
// the source device before the sink itself goes.
class QtAudioOutputStream : public AudioOutputStream {
public:
    explicit QtAudioOutputStream(std::unique_ptr<QAudioSink> sink) : m_sink(std::move(sink)) {}
    ~QtAudioOutputStream() override { m_sink->stop(); }
    void suspend() override { m_sink->suspend(); }
    void resume() override { m_sink->resume(); }
    void stop() override { m_sink->stop(); }
    qint64 processedUSecs() const override { return m_sink->processedUSecs(); }

private:
    std::unique_ptr<QAudioSink> m_sink;
};

// The sink pulls float samples from `source` but does not own it, so the device must outlive the
// stream or at least its stop(). `error` is written only when nullptr is returned.
std::unique_ptr<AudioOutputStream> open(int sampleRate, int channels, QIODevice *source, QString &error)
{
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(channels);
    format.setSampleFormat(QAudioFormat::Float);
    auto sink = std::make_unique<QAudioSink>(QMediaDevices::defaultAudioOutput(), format);
    sink->start(source);
    // start() with a device returns nothing, so a failed start shows only here.
    if (sink->error() != QAudio::NoError) {
        error = QStringLiteral("the audio output could not start");
        return nullptr;
    }
    return std::make_unique<QtAudioOutputStream>(std::move(sink));
}

const AudioOutputModuleApi kApi{AudioOutputModuleApi::kVersion, &open};

} // namespace

} // namespace brintovale

// C linkage keeps the name unmangled, so the symbol can be looked up by name.
extern "C" __attribute__((visibility("default"))) const brintovale::AudioOutputModuleApi *brintovale_audio_output_module()
{
    return &brintovale::kApi;
}
