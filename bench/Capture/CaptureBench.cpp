// Feeds a microphone capture session 48 kHz stereo buffers of 2048 frames as fast
// as possible, through the stateful resampler and the float WAV writer, and reports
// the process CPU time spent per second of captured audio.
#include "bench/ProcessCpuTime.h"
#include "Platform/Audio/FakeAudioInputEngine.h"
#include "Platform/Audio/WavFileWriter.h"
#include "Services/Capture/DictationCaptureSession.h"
#include "Services/Capture/FakeCaptureScheduler.h"
#include <QCoreApplication>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>

using namespace brintovale;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
    QTemporaryDir dir;
    auto engine = std::make_shared<FakeAudioInputEngine>();
    engine->format = {48000.0, 2};
    DictationCaptureSession::Dependencies deps;
    deps.engine = engine;
    deps.fileFactory = WavFileWriter::factory();
    deps.scheduler = std::make_shared<FakeCaptureScheduler>();
    auto session = DictationCaptureSession::create(dir.path() + QStringLiteral("/recording.wav"), std::nullopt, deps);
    session->start();

    const qint64 frames = 2048;
    // Interleaved stereo: two floats per frame, so 4096 values. The one buffer is refilled for
    // each delivery.
    std::vector<float> buffer(static_cast<size_t>(frames * 2));
    const qint64 total = static_cast<qint64>(seconds) * 48000;
    const double start = bench::cpuSeconds();
    // Only whole buffers are delivered, so the last may pass the requested length: 120 s is
    // 5,760,000 frames, which takes 2813 buffers, or 5,761,024 frames.
    for (qint64 done = 0; done < total; done += frames) {
        for (qint64 i = 0; i < frames; ++i) {
            // The phase is computed from the absolute frame number, so the 440 Hz tone runs on
            // without a jump at buffer edges.
            const float v = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(done + i) / 48000.0));
            buffer[static_cast<size_t>(2 * i)] = buffer[static_cast<size_t>(2 * i + 1)] = v;
        }
        engine->deliverSamples(buffer.data(), frames);
    }
    session->stop();
    // Read after stop(), so the work stop() does in this process is counted, while the event
    // processing below is not.
    const double cpu = bench::cpuSeconds() - start;
    QCoreApplication::processEvents();
    // 1.2 s of CPU for 120 s of audio would print as 10 ms per second and 1% of a core.
    std::printf("capture+resample+write: %d s of 48 kHz stereo audio, %lld frames written, "
                "%.3f ms CPU per second of audio (%.4f%% of one core)\n",
                seconds, static_cast<long long>(session->totalWrittenFrames()), cpu * 1000.0 / seconds,
                cpu * 100.0 / seconds);
    return 0;
}
