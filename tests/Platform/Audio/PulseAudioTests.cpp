#include "Platform/Audio/AudioEngineError.h"
#include "Platform/Audio/AudioOutputStream.h"
#include "Platform/Audio/PulseAudioHardware.h"
#include "Platform/Audio/PulseAudioInputEngine.h"
#include "tests/Support/TestSupport.h"
#include <QIODevice>
#include <QThread>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>

using namespace brintovale;

namespace {
bool pulseAvailable()
{
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) return false;
    PulseAudioHardware hw;
    QString uid;
    return hw.defaultInputDevice(uid) == 0;
}

// The test sink's monitor: how long it has heard the output loud, and for how long it
// has been silent since.
struct HeardMonitor {
    PulseAudioInputEngine engine;
    mutable std::mutex lock;
    double heardSeconds = 0, silentSince = 0;
    HeardMonitor()
    {
        engine.setInputDevice(QStringLiteral("nullsink.monitor"));
        engine.installTap(240, [this](const float *data, qint64 frames, const AudioInputFormat &f) {
            std::lock_guard<std::mutex> g(lock);
            for (qint64 i = 0; i < frames; ++i) {
                const bool loud = std::fabs(data[i * f.channelCount]) > 0.2;
                heardSeconds += loud ? 1.0 / f.sampleRate : 0;
                silentSince = loud ? 0 : silentSince + 1.0 / f.sampleRate;
            }
        });
        engine.start();
    }
    ~HeardMonitor() { engine.stop(); }
    double heard() const
    {
        std::lock_guard<std::mutex> g(lock);
        return heardSeconds;
    }
    bool silentFor(double seconds) const
    {
        return brintovale::test::waitUntil([&] {
            std::lock_guard<std::mutex> g(lock);
            return silentSince > seconds;
        }, 20000);
    }
};

} // namespace

TEST(PulseAudio, ListsInputsDefaultsAndRestoresSinkMute)
{
    BRINTOVALE_REQUIRE_SERVICE("a PulseAudio server (PULSE_SERVER)", pulseAvailable());
    PulseAudioHardware hw;
    QList<AudioHardwareDevice> devices;
    ASSERT_EQ(hw.devices(devices), 0);
    bool sawSine = false, sawMonitorAsInput = false;
    for (const auto &d : devices) {
        if (d.uid == QLatin1String("sine")) sawSine = d.inputChannels == 1;
        if (d.uid.endsWith(QLatin1String(".monitor")) && d.inputChannels > 0) sawMonitorAsInput = true;
    }
    EXPECT_TRUE(sawSine);
    EXPECT_FALSE(sawMonitorAsInput);
    QString in, out;
    ASSERT_EQ(hw.defaultInputDevice(in), 0);
    ASSERT_EQ(hw.defaultOutputDevice(out), 0);
    EXPECT_EQ(in, QStringLiteral("sine"));
    EXPECT_EQ(out, QStringLiteral("nullsink"));

    bool muted = true;
    ASSERT_EQ(hw.outputMute(out, muted), 0);
    EXPECT_FALSE(muted);
    ASSERT_EQ(hw.setOutputMute(out, true), 0);
    ASSERT_EQ(hw.outputMute(out, muted), 0);
    EXPECT_TRUE(muted);
    ASSERT_EQ(hw.setOutputMute(out, false), 0);
    EXPECT_NE(hw.setOutputMute(QStringLiteral("no-such-sink"), true), 0);
}

TEST(PulseAudio, EngineTapsFixedBuffersOfTheSourceFormat)
{
    BRINTOVALE_REQUIRE_SERVICE("a PulseAudio server (PULSE_SERVER)", pulseAvailable());
    PulseAudioInputEngine engine;
    EXPECT_THROW(engine.setInputDevice(QStringLiteral("no-such-source")), AudioEngineError);
    engine.setInputDevice(QStringLiteral("sine"));
    const AudioInputFormat format = engine.inputFormat();
    EXPECT_EQ(format.sampleRate, 48000.0);
    EXPECT_EQ(format.channelCount, 1u);

    std::mutex lock;
    std::vector<qint64> sizes;
    double energy = 0;
    engine.installTap(2048, [&](const float *data, qint64 frames, const AudioInputFormat &f) {
        std::lock_guard<std::mutex> g(lock);
        sizes.push_back(frames);
        for (qint64 i = 0; i < frames * f.channelCount; ++i) energy += data[i] * data[i];
    });
    engine.start();
    EXPECT_TRUE(engine.isRunning());
    EXPECT_EQ(engine.currentInputDevice(), QStringLiteral("sine"));
    test::waitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return sizes.size() >= 5;
    }, 20000);
    engine.removeTap();
    engine.stop();
    EXPECT_FALSE(engine.isRunning());
    std::lock_guard<std::mutex> g(lock);
    ASSERT_GE(sizes.size(), 5u);
    for (qint64 s : sizes) EXPECT_EQ(s, 2048);
    EXPECT_GT(energy, 1.0);
}

namespace {
// Endless frames of one value; counts the reads.
class SteadySource : public QIODevice {
public:
    explicit SteadySource(float value) : m_value(value) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    std::atomic<int> reads{0};

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        ++reads;
        const qint64 n = maxSize / qint64(sizeof(float));
        std::fill_n(reinterpret_cast<float *>(data), n, m_value);
        return n * qint64(sizeof(float));
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    float m_value;
};
} // namespace

// What the output plays is heard on the default sink (recorded from its monitor), and
// once stop() has returned the source is never read again.
TEST(PulseAudio, OutputPlaysOnTheDefaultSinkAndStopsReadingAtStop)
{
    BRINTOVALE_REQUIRE_SERVICE("a PulseAudio server (PULSE_SERVER)", pulseAvailable());
    EXPECT_THROW(AudioOutputStream::open(48000, 0, nullptr), std::runtime_error);

    PulseAudioInputEngine monitor;
    monitor.setInputDevice(QStringLiteral("nullsink.monitor"));
    std::atomic<int> buffers{0}, loudBuffers{0};
    monitor.installTap(480, [&](const float *data, qint64 frames, const AudioInputFormat &f) {
        double peak = 0;
        for (qint64 i = 0; i < frames * f.channelCount; ++i) peak = std::max(peak, double(std::fabs(data[i])));
        ++buffers;
        if (peak > 0.2) ++loudBuffers;
    });
    monitor.start();

    SteadySource source(0.25f);
    std::unique_ptr<AudioOutputStream> out = AudioOutputStream::open(48000, 2, &source);
    ASSERT_TRUE(brintovale::test::waitUntil([&] { return loudBuffers.load() >= 5; }, 20000))
        << "the sink's monitor heard nothing; buffers=" << buffers.load();
    EXPECT_GT(out->processedUSecs(), 0);

    out->suspend();
    out->resume();
    out->stop();
    const int readsAtStop = source.reads.load();
    const int seen = buffers.load();
    ASSERT_TRUE(brintovale::test::waitUntil([&] { return buffers.load() >= seen + 20; }, 20000));
    EXPECT_EQ(source.reads.load(), readsAtStop);
    out.reset();
    monitor.stop();
}

// The played position is what has been heard: paused after a while, the output has
// played exactly as much as the sink's monitor heard of it, not what was handed to
// the server, which holds some audio yet (the sink may run at another rate: the
// monitor's frames are counted at its own). On a loaded machine the server takes the
// pause well after it was asked for: the position must be where it really stopped.
TEST(PulseAudio, ThePlayedPositionIsWhatTheSinkHasPlayed)
{
    BRINTOVALE_REQUIRE_SERVICE("a PulseAudio server (PULSE_SERVER)", pulseAvailable());
    HeardMonitor monitor;
    SteadySource source(0.5f);
    std::unique_ptr<AudioOutputStream> out = AudioOutputStream::open(48000, 2, &source);
    ASSERT_TRUE(brintovale::test::waitUntil([&] { return monitor.heard() > 1.0; }, 20000)) << "the monitor heard nothing";
    out->suspend();
    // Paused: a fifth of a second of silence on the monitor, and all it heard of the
    // output has come.
    ASSERT_TRUE(monitor.silentFor(0.2)) << "the output played on after its pause";
    const double played = double(out->playedUSecs()) / 1e6;
    EXPECT_NEAR(played, monitor.heard(), 0.01) << "handed to the server: " << double(out->processedUSecs()) / 1e6 << " s";
    // Playing on, the position goes on from the pause, never back from it.
    const double heardAtPause = monitor.heard();
    out->resume();
    ASSERT_TRUE(brintovale::test::waitUntil([&] { return monitor.heard() > heardAtPause + 0.05; }, 20000))
        << "the output did not play on after its resume";
    EXPECT_GE(double(out->playedUSecs()) / 1e6, played);
    out->stop();
}

// A restart (a seek) keeps the stream: paused or playing, it plays on at once with what
// the source gives next, and the played position counts from the restart, as heard.
TEST(PulseAudio, ARestartPlaysOnAtOnceOnTheSameStreamCountingFromZero)
{
    BRINTOVALE_REQUIRE_SERVICE("a PulseAudio server (PULSE_SERVER)", pulseAvailable());
    HeardMonitor monitor;
    SteadySource source(0.5f);
    std::unique_ptr<AudioOutputStream> out = AudioOutputStream::open(48000, 2, &source);
    ASSERT_TRUE(brintovale::test::waitUntil([&] { return monitor.heard() > 1.0; }, 20000)) << "the monitor heard nothing";
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "restarted while paused" : "restarted while playing");
        if (paused) {
            out->suspend();
            ASSERT_TRUE(monitor.silentFor(0.2)) << "the output played on after its pause";
        }
        const double before = monitor.heard();
        out->restart();
        ASSERT_TRUE(brintovale::test::waitUntil([&] { return monitor.heard() > before + 0.5; }, 20000))
            << "nothing heard after the restart";
        out->suspend();
        ASSERT_TRUE(monitor.silentFor(0.2));
        EXPECT_NEAR(double(out->playedUSecs()) / 1e6, monitor.heard() - before, 0.1)
            << "handed over since the restart: " << double(out->processedUSecs()) / 1e6 << " s";
        out->resume();
    }
    out->stop();
}
