/*
 * Tests the playback driver on three levels: converting a piece of a file to 48 kHz stereo,
 * queueing converted pieces per source, and playing a meeting through MeetingAudioPlayback on a
 * sound server. Queue positions are counted in 48 kHz frames, with a separate end for the
 * microphone and the system source. A descriptor must carry a file identity, captured while the
 * file has the content that is to be played.
 */
#include "AudioFixtures.h"

#include "Services/NoteTaker/Audio/AudioEngineMeetingPlaybackDriver.h"
#include "Services/NoteTaker/Audio/MeetingAudioPlayback.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QThread>

using namespace brintovale;
using namespace brintovale::test;
using Driver = AudioEngineMeetingPlaybackDriver;
using PKind = MeetingAudioPlayback::Failure::Kind;
using Source = NoteTakerAudioSource;

namespace {

// Returns nullopt when f finishes normally; a failure that is not a MeetingAudioPlayback::Failure
// passes through to the test.
template <typename F> std::optional<PKind> playbackFailure(F &&f)
{
    try {
        f();
    } catch (const MeetingAudioPlayback::Failure &e) {
        return e.kind();
    }
    return std::nullopt;
}

// Captures the identity at the moment of the call, so the file must already be written. Rewriting
// it later makes the descriptor stale, which the scheduling test relies on.
MeetingAudioPlaybackDescriptor listed(const QString &root, const QString &url, Source source, double start,
                                      double duration, double offset = 0)
{
    MeetingAudioPlaybackDescriptor d;
    d.url = url;
    d.source = source;
    d.sessionStart = start;
    d.duration = duration;
    d.sourceOffset = offset;
    d.identity = MeetingAudioFileIdentity::capture(url, root, false);
    return d;
}

} // namespace

TEST(AudioEnginePlaybackDriver, SegmentConversion)
{
    const QString dir = physicalDir(QStringLiteral("driver-convert"));
    writeWav(dir + "/mono44.wav", 44100, 1, 44100 * 12, [](qint64 i, int) { return float(i % 100) / 100.0f; });
    writeWav(dir + "/r48.wav", 48000, 1, 48000 * 11, [](qint64, int) { return 0.25f; });
    const auto mono = Driver::convert(dir + "/mono44.wav", 0, 1);
    EXPECT_EQ(mono.size(), size_t(48000 * 2)); // 48 kHz, two channels
    // A mono sample is copied to both output channels.
    EXPECT_EQ(mono[0], mono[1]);
    // Twelve seconds is refused outright, even though the file holds just 11 and reading could
    // have stopped at its end. Ten seconds still passes.
    EXPECT_EQ(playbackFailure([&] { Driver::convert(dir + "/r48.wav", 0, 12); }), PKind::segmentTooLarge);
    EXPECT_EQ(Driver::convert(dir + "/r48.wav", 0, 10).size(), size_t(480000 * 2));
    // A duration a hair under 480000 frames counts as 480000, so rounding in the division loses no
    // frame. A true half frame, as in 479999.5, is cut down.
    EXPECT_EQ(Driver::convert(dir + "/r48.wav", 0, 479999.9999995 / 48000).size(), size_t(480000 * 2));
    EXPECT_EQ(Driver::convert(dir + "/r48.wav", 0, 479999.5 / 48000).size(), size_t(479999 * 2));
    // Starting exactly at the end leaves nothing to read and is an error, while starting at 10.5 s
    // gives the remaining 0.5 s, or 24000 frames.
    EXPECT_EQ(playbackFailure([&] { Driver::convert(dir + "/r48.wav", 11, 1); }), PKind::invalidRange);
    EXPECT_EQ(Driver::convert(dir + "/r48.wav", 10.5, 2).size(), size_t(24000 * 2)); // read up to the end
}

TEST(AudioEnginePlaybackDriver, SchedulingChecksFingerprintsAndKeepsLanesApart)
{
    const QString root = physicalDir(QStringLiteral("driver-schedule"));
    const QString a = root + "/audio/microphone/a.wav";
    writeWav(a, 48000, 1, 48000, [](qint64, int) { return 0.1f; });
    Driver driver;
    MeetingAudioPlaybackDescriptor bare = listed(root, a, Source::microphone, 0, 0.5);
    bare.identity.reset();
    EXPECT_EQ(playbackFailure([&] { driver.schedule(bare, 0, 1); }), PKind::invalidDescriptor);

    driver.schedule(listed(root, a, Source::microphone, 0, 0.5), 0, 1);
    EXPECT_EQ(driver.scheduledEndFrame(Source::microphone), 24000);
    // Less than one frame of overlap: queued right behind, never before the end.
    driver.schedule(listed(root, a, Source::microphone, 0.49999, 0.25, 0.5), 0.49999, 1);
    // 0.49999 s is frame 23999.52, about half a frame before the queued end at 24000. The 0.25 s,
    // or 12000 frames, are added to that end, giving 36000.
    EXPECT_EQ(driver.scheduledEndFrame(Source::microphone), 36000);
    EXPECT_EQ(driver.scheduledEndFrame(Source::system), 0);

    // Taken before the rewrite below, so its identity no longer matches when it is scheduled.
    const auto stale = listed(root, a, Source::microphone, 1, 0.5);
    QThread::msleep(20);
    writeWav(a, 48000, 1, 48000, [](qint64, int) { return 0.2f; });
    try {
        driver.schedule(stale, 1, 1);
        ADD_FAILURE() << "a rewritten fragment was queued";
    } catch (const NoteTakerVaultFailure &f) {
        EXPECT_EQ(f.kind(), NoteTakerVaultFailure::Kind::externalChange);
    }
    // The two accepted pieces are still queued; the refused one left nothing behind.
    EXPECT_EQ(driver.queuedCount(), 2);
    // Stopping also resets the end frame, so later pieces are not placed behind ones that are
    // gone.
    driver.stop();
    EXPECT_EQ(driver.queuedCount(), 0);
    EXPECT_EQ(driver.scheduledEndFrame(Source::microphone), 0);
}

// The whole road on the test sound server: a player over the real driver plays two
// sources to the end, with completions reported on the main thread.
TEST(AudioEnginePlaybackDriver, PlaysAMeetingToTheEndOnTheSoundServer)
{
    BRINTOVALE_REQUIRE_SERVICE("PulseAudio test server", !qEnvironmentVariableIsEmpty("PULSE_SERVER"));
    const QString root = physicalDir(QStringLiteral("driver-play"));
    const QString mic = root + "/audio/microphone/m.wav";
    const QString sys = root + "/audio/system/s.wav";
    writeWav(mic, 16000, 1, 8000, [](qint64 i, int) { return 0.1f * float(std::sin(double(i) * 0.1)); });
    writeWav(sys, 44100, 2, 22050, [](qint64 i, int) { return 0.1f * float(std::sin(double(i) * 0.05)); });
    auto driver = std::make_shared<Driver>();
    MeetingAudioPlayback player(driver, 8);
    // The sources overlap from 0.25 to 0.5 s, and nothing plays between 0.75 and 0.8 s, so the
    // player has to get through a silent gap before the last piece ends at 1.0 s.
    player.load({listed(root, mic, Source::microphone, 0, 0.5), listed(root, sys, Source::system, 0.25, 0.5),
                 listed(root, mic, Source::microphone, 0.8, 0.2, 0.1)});
    player.play();
    ASSERT_EQ(player.status(), MeetingAudioPlayback::Status::playing);
    ASSERT_TRUE(waitUntil([&] { return player.status() != MeetingAudioPlayback::Status::playing; }, 30000));
    EXPECT_EQ(player.status(), MeetingAudioPlayback::Status::stopped);
    // Elapsed time must land on the full duration and not on the last position reported before the
    // end.
    EXPECT_DOUBLE_EQ(player.elapsed(), player.duration());
    EXPECT_FALSE(player.lastError());
}
