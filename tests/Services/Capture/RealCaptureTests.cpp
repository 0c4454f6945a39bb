#include "Platform/Audio/PulseAudioHardware.h"
#include "Platform/Audio/PulseAudioInputEngine.h"
#include "Platform/Audio/WavFileWriter.h"
#include "Models/AudioPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/Capture/CaptureScheduler.h"
#include "Services/Capture/DictationCaptureSession.h"
#include "tests/Support/TestSupport.h"
#include <QElapsedTimer>
#include <QFile>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace brintovale;

namespace {
struct FinishWaiter : DictationCaptureSessionDelegate {
    QStringList finished;
    std::vector<CaptureFailure> failures;
    void captureSessionDidCaptureSamples(const std::vector<float> &) override {}
    void captureSessionDidMeasureLevel(float) override {}
    void captureSessionDidFinish(const QString &url) override { finished << url; }
    void captureSessionDidFail(const CaptureFailure &f) override { failures.push_back(f); }
};
} // namespace

// A three-second recording of known audio through the real sound-server path,
// downmixed and resampled from 44.1 kHz stereo and written as a float WAV.
TEST(RealCapture, ThreeSecondsFromTheSoundServerBecomeA16kMonoFloatWav)
{
    bool available = !qEnvironmentVariableIsEmpty("PULSE_SERVER");
    if (available) {
        PulseAudioHardware hw;
        QString uid;
        available = hw.defaultInputDevice(uid) == 0 && !uid.isEmpty();
    }
    const QString pipePath = qEnvironmentVariable("BRINTOVALE_TEST_PULSE_PIPE");
    BRINTOVALE_REQUIRE_SERVICE("a PulseAudio server with a pipe source (PULSE_SERVER, BRINTOVALE_TEST_PULSE_PIPE)",
                               available && !pipePath.isEmpty());

    const QString path = test::makeTempDir(QStringLiteral("real")) + QStringLiteral("/recording.wav");
    DictationCaptureSession::Dependencies deps;
    deps.engine = std::make_shared<PulseAudioInputEngine>();
    deps.fileFactory = WavFileWriter::factory();
    deps.resolveInputDevice = [] { return AudioInputDeviceSelection::device(QStringLiteral("pipemic")); };
    auto session = DictationCaptureSession::create(path, std::nullopt, deps);
    auto delegate = std::make_shared<FinishWaiter>();
    session->setDelegate(delegate);
    session->start();
    // Bounded by time: the source sends an initial burst, so stop on the audio length.
    // Feed exactly three seconds of a 440 Hz tone (44.1 kHz stereo) into the pipe source.
    QFile pipe(pipePath);
    ASSERT_TRUE(pipe.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    QByteArray pcm(3 * 44100 * 2 * 2, Qt::Uninitialized);
    auto *out = reinterpret_cast<qint16 *>(pcm.data());
    for (int i = 0; i < 3 * 44100; ++i) {
        const auto v = static_cast<qint16>(16000 * std::sin(2 * M_PI * 440.0 * i / 44100.0));
        out[2 * i] = out[2 * i + 1] = v;
    }
    ASSERT_EQ(pipe.write(pcm), pcm.size());
    // The pipe is not paced; wait until the frames stop growing, bounded in time.
    qint64 last = -1;
    QElapsedTimer stable;
    stable.start();
    test::waitUntil([&] {
        const qint64 n = session->totalWrittenFrames();
        if (n != last) {
            last = n;
            stable.restart();
        }
        return n >= 46000 && stable.elapsed() > 400;
    }, 10000);
    EXPECT_TRUE(session->stop());
    ASSERT_TRUE(test::waitUntil([&] { return !delegate->finished.isEmpty(); }, 3000));
    EXPECT_TRUE(delegate->failures.empty());

    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    EXPECT_GE(info.frames, 47000);
    EXPECT_LE(info.frames, 48100);
    std::vector<float> samples(static_cast<size_t>(info.frames));
    ASSERT_EQ(sf_read_float(f, samples.data(), info.frames), info.frames);
    sf_close(f);
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    EXPECT_GT(rms, 0.3); // the tone has amplitude 0.49 (RMS 0.345)

    // The command-line reader agrees (skipped where sox is not installed).
    if (test::runProgram(QStringLiteral("soxi"), {QStringLiteral("-V0"), path}) != -1) {
        EXPECT_EQ(test::runProgram(QStringLiteral("sh"),
                                   {QStringLiteral("-c"),
                                    QStringLiteral("test \"$(soxi -V0 -r '%1')\" = 16000 && test \"$(soxi -V0 -c '%1')\" = 1 "
                                                   "&& soxi -V0 -e '%1' | grep -q 'Floating Point'").arg(path)}),
                  0);
    }
}

namespace {
struct FinishedFiles : AudioRecorderDelegate {
    QStringList finished;
    std::vector<CaptureFailure> interrupted;
    void audioRecorderFinishedRecording(const QString &url, DictationMode) override { finished << url; }
    void audioRecorderProcessingCancellationReady(const QString &) override {}
    void audioRecorderRecordingInterrupted(const CaptureFailure &f, DictationMode) override { interrupted.push_back(f); }
    RealtimeDictationProjectionService *realtimeProjection() override { return nullptr; }
};

bool sinkMuted(const QString &sink)
{
    PulseAudioHardware hw;
    bool muted = false;
    return hw.outputMute(sink, muted) == 0 && muted;
}

// Sign changes per second of a tone are twice its frequency.
double toneFrequency(const std::vector<float> &s)
{
    int changes = 0;
    for (size_t i = 1; i < s.size(); ++i) changes += (s[i - 1] < 0) != (s[i] < 0);
    return changes / 2.0 / (double(s.size()) / 16000.0);
}
} // namespace

// The application's own recorder wiring: the preferred microphone and output muting
// come from the audio preferences, the file lands in the archive, output is restored.
TEST(RealCapture, TheStandardRecorderRecordsThePreferredMicrophoneAndRestoresOutput)
{
    const QString pipePath = qEnvironmentVariable("BRINTOVALE_TEST_PULSE_PIPE");
    BRINTOVALE_REQUIRE_SERVICE("a PulseAudio server with a pipe source (PULSE_SERVER, BRINTOVALE_TEST_PULSE_PIPE)",
                               !qEnvironmentVariableIsEmpty("PULSE_SERVER") && !pipePath.isEmpty());
    AudioPreferences::shared().setPreferredMicrophoneUID(QStringLiteral("pipemic")); // not the default input
    AudioPreferences::shared().setMuteWhenDictating(true);
    ASSERT_FALSE(sinkMuted(QStringLiteral("nullsink")));

    AudioRecorderPorts ports = AudioRecorderPorts::standard();
    ports.isEngineReady = [](TranscriptionModel) -> QCoro::Task<bool> { co_return false; }; // no model here
    AudioRecorder recorder(ports, CaptureScheduler::system());
    auto forwarder = std::make_shared<FinishedFiles>();
    recorder.delegate = forwarder;
    ASSERT_TRUE(recorder.startRecording(AudioRecorder::InputSource::computerMicrophone));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.isRecording(); }, 5000));
    EXPECT_TRUE(sinkMuted(QStringLiteral("nullsink")));

    // One second of a 1 kHz tone (the default input plays 440 Hz).
    QFile pipe(pipePath);
    ASSERT_TRUE(pipe.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    QByteArray pcm(44100 * 2 * 2, Qt::Uninitialized);
    auto *out = reinterpret_cast<qint16 *>(pcm.data());
    for (int i = 0; i < 44100; ++i) out[2 * i] = out[2 * i + 1] = qint16(12000 * std::sin(2 * M_PI * 1000.0 * i / 44100.0));
    ASSERT_EQ(pipe.write(pcm), pcm.size());
    // The tone has reached the recording, however slow the machine; most of it then goes in.
    EXPECT_TRUE(test::waitUntil([&] { return recorder.audioLevel() > 0.05f; }, 10000)) << "the tone never came in";
    test::waitUntil([] { return false; }, 800);
    recorder.stopRecording();
    ASSERT_TRUE(test::waitUntil([&] { return !forwarder->finished.isEmpty() || !forwarder->interrupted.empty(); }, 5000));
    ASSERT_EQ(forwarder->finished.size(), 1);
    EXPECT_FALSE(sinkMuted(QStringLiteral("nullsink")));
    const QString url = forwarder->finished[0];
    EXPECT_TRUE(url.startsWith(AppPaths::applicationSupportURL())) << url.toStdString();

    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(url).constData(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_GE(info.frames, 15000);
    std::vector<float> samples(size_t(info.frames));
    sf_read_float(f, samples.data(), info.frames);
    sf_close(f);
    EXPECT_NEAR(toneFrequency(samples), 1000.0, 60.0);
    AudioPreferences::shared().setMuteWhenDictating(false);
    AudioPreferences::shared().setPreferredMicrophoneUID(QString());
}
