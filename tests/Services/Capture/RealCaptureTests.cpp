#include "Platform/Audio/PulseAudioHardware.h"
#include "Platform/Audio/PulseAudioInputEngine.h"
#include "Platform/Audio/WavFileWriter.h"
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
