/*
 * Checks how a player turns loaded audio fragments into driver calls, with no sound and no real
 * clock. ScriptedDriver keeps what it is asked to queue and the names of the calls, and a test
 * then acts as the audio device by reporting completions or setting the time. The tests compare
 * both sides: what the driver received, and the player's status, elapsed time and last error.
 * Queue entries stay after completion, so an index means the nth fragment scheduled since the
 * queue was last cleared.
 */
#include "AudioFixtures.h"

#include "Services/NoteTaker/Audio/MeetingAudioPlayback.h"

using namespace brintovale;
using namespace brintovale::test;
using Playback = MeetingAudioPlayback;
using Status = Playback::Status;
using PKind = Playback::Failure::Kind;
using Source = NoteTakerAudioSource;

namespace {

// Records every call; completions are reported by the test.
class ScriptedDriver : public MeetingAudioPlaybackDriver {
public:
    // The token is kept beside the fragment because a completion must hand back both the id and
    // the token of the schedule call it answers.
    struct Queued {
        MeetingAudioPlaybackDescriptor fragment;
        double offset;
        quint64 token;
    };
    std::vector<Queued> queued;
    QStringList calls;
    std::optional<double> time;
    int failScheduleAt = -1;
    Completion completion;
    FailureReport failure;

    std::optional<double> currentTime() const override { return time; }
    void schedule(const MeetingAudioPlaybackDescriptor &f, double offset, quint64 token) override
    {
        // The limit is compared with the fragments already queued, so setting it to queued.size()
        // makes the very next call throw before anything is recorded; -1 turns this off.
        if (failScheduleAt >= 0 && int(queued.size()) == failScheduleAt)
            throw std::runtime_error("cannot queue");
        queued.push_back({f, offset, token});
        calls.append("schedule");
    }
    void start(quint64) override { calls.append("start"); }
    void resume(quint64) override { calls.append("resume"); }
    void pause() override { calls.append("pause"); }
    void stop() override { calls.append("stop"); }
    void installCallbacks(Completion c, FailureReport f) override
    {
        completion = std::move(c);
        failure = std::move(f);
    }
    // Needs installCallbacks() to have run and an index below queued.size(), since operator[] does
    // not check it.
    void complete(size_t index) { completion(queued[index].fragment.id(), queued[index].token); }
};

MeetingAudioPlaybackDescriptor frag(Source source, double start, double duration, const char *name = "f")
{
    MeetingAudioPlaybackDescriptor d;
    d.url = QStringLiteral("/m/audio/%1.caf").arg(QString::fromLatin1(name));
    d.source = source;
    d.sessionStart = start;
    d.duration = duration;
    return d;
}

// Gives the kind of the failure f throws, or nullopt when it throws nothing, which compares
// unequal to a kind and so fails the expectation. Exceptions of other types pass through.
template <typename F> std::optional<PKind> playbackPlaybackFailure(F &&f)
{
    try {
        f();
    } catch (const Playback::Failure &e) {
        return e.kind();
    }
    return std::nullopt;
}

} // namespace

TEST(MeetingAudioPlayback, LoadRulesLeaveThePlayerUntouched)
{
    auto driver = std::make_shared<ScriptedDriver>();
    Playback player(driver, 8);
    EXPECT_NO_THROW(player.load({}));
    EXPECT_EQ(player.duration(), 0);
    EXPECT_EQ(playbackPlaybackFailure([&] { player.play(); }), PKind::empty);

    player.load({frag(Source::microphone, 10, 10, "a"), frag(Source::microphone, 30, 5, "b")});
    player.play();
    ASSERT_EQ(player.status(), Status::playing);
    auto bad = frag(Source::microphone, -1, 1);
    EXPECT_EQ(playbackPlaybackFailure([&] { player.load({bad}); }), PKind::invalidDescriptor);
    EXPECT_EQ(playbackPlaybackFailure([&] { player.load({frag(Source::microphone, 0, 0)}); }), PKind::invalidDescriptor);
    // The two descriptors differ just in their identity, and that is not enough to make them
    // distinct.
    auto withIdentity = frag(Source::system, 1, 1);
    withIdentity.identity = MeetingAudioFileIdentity{"/m", {}};
    EXPECT_EQ(playbackPlaybackFailure([&] { player.load({frag(Source::system, 1, 1), withIdentity}); }), PKind::duplicateDescriptor);
    EXPECT_EQ(player.status(), Status::playing);
    // Still the first list: it runs from 10 to 35 (30 + 5), so 25 seconds with the gap from 20 to
    // 30 counted. The refused loads replaced nothing.
    EXPECT_EQ(player.duration(), 25);
}

TEST(MeetingAudioPlayback, RangesClipAndRefuse)
{
    auto driver = std::make_shared<ScriptedDriver>();
    Playback player(driver, 8);
    // Loaded out of order on purpose: the queue below has to come out sorted by session start.
    player.load({frag(Source::microphone, 30, 5, "b"), frag(Source::microphone, 10, 10, "a")});
    player.play({15, 100}, std::nullopt, false);
    ASSERT_EQ(driver->queued.size(), 2u);
    // Fragment "a" covers 10 to 20. Cut at 15 it keeps 5 seconds and skips the first 5 of its
    // file.
    EXPECT_EQ(driver->queued[0].fragment.sessionStart, 15);
    EXPECT_EQ(driver->queued[0].fragment.duration, 5);
    EXPECT_EQ(driver->queued[0].fragment.sourceOffset, 5);
    EXPECT_EQ(driver->queued[1].offset, 15); // 30 s is 15 s after the range start
    // Elapsed time counts from the start of the whole list, not of the range: 15 - 10.
    EXPECT_EQ(player.elapsed(), 5);
    // In turn: past the end at 35, an empty range before the start, and a range wholly inside the
    // gap between the fragments.
    for (Playback::Range r : {Playback::Range{40, 50}, Playback::Range{5, 5}, Playback::Range{21, 29}})
        EXPECT_EQ(playbackPlaybackFailure([&] { player.play(r, std::nullopt, false); }), PKind::invalidRange);
    EXPECT_EQ(playbackPlaybackFailure([&] { player.play({10, 40}, Source::system, false); }), PKind::invalidRange);
    EXPECT_EQ(player.status(), Status::playing);
}

TEST(MeetingAudioPlayback, WindowCompletionsAndStaleTokens)
{
    auto driver = std::make_shared<ScriptedDriver>();
    Playback player(driver, 8);
    std::vector<MeetingAudioPlaybackDescriptor> list;
    for (int i = 0; i < 20; ++i)
        list.push_back(frag(i % 2 ? Source::system : Source::microphone, i, 1, QByteArray::number(i).constData()));
    player.load(list);
    player.play();
    EXPECT_EQ(player.scheduled().size(), 8);
    // The player may hold 8 fragments, so completing index 8 and later works only if earlier
    // completions made it schedule more.
    for (size_t i = 0; i < 20; ++i) {
        driver->complete(i);
        EXPECT_LE(player.scheduled().size(), 8);
    }
    EXPECT_EQ(player.status(), Status::stopped);
    EXPECT_EQ(player.elapsed(), player.duration());

    // Fragments at one instant: microphone first.
    player.load({frag(Source::system, 5, 1, "s"), frag(Source::microphone, 5, 1, "m")});
    // Drops the 20 old entries so that index 0 is the first fragment of the new list.
    driver->queued.clear();
    player.play();
    EXPECT_EQ(driver->queued[0].fragment.source, Source::microphone);
    const auto stale = driver->queued[0];
    player.stop();
    EXPECT_EQ(player.elapsed(), 0);
    driver->completion(stale.fragment.id(), stale.token); // after stop: ignored
    EXPECT_EQ(player.status(), Status::stopped);
}

TEST(MeetingAudioPlayback, OverlapsPausesAndFailures)
{
    auto driver = std::make_shared<ScriptedDriver>();
    Playback player(driver, 8);
    // Same source, with "b" starting 1 ms before "a" ends. Loading accepts this; the overlap is
    // refused at play, which leaves the player failed.
    player.load({frag(Source::microphone, 0, 1, "a"), frag(Source::microphone, 0.999, 1, "b")});
    EXPECT_EQ(playbackPlaybackFailure([&] { player.play(); }), PKind::invalidDescriptor);
    EXPECT_EQ(player.status(), Status::failed);
    // An overlap of 1/96000 s, about 10 microseconds, is tolerated.
    player.load({frag(Source::microphone, 0, 1, "a"), frag(Source::microphone, 1 - 1.0 / 96000, 1, "b")});
    EXPECT_NO_THROW(player.play());

    // The last argument asks for a paused start: fragments may be queued, but the driver is not
    // started. The next play() must then resume instead of starting over.
    player.play({0, 2}, std::nullopt, true);
    EXPECT_EQ(player.status(), Status::paused);
    EXPECT_FALSE(driver->calls.endsWith("start"));
    player.play();
    EXPECT_EQ(driver->calls.last(), QStringLiteral("resume"));
    player.pause();
    EXPECT_EQ(player.status(), Status::paused);
    player.stop();
    // Pausing a stopped player must not turn it into a paused one.
    player.pause();
    EXPECT_EQ(player.status(), Status::stopped);

    driver->failScheduleAt = int(driver->queued.size());
    // The driver's own exception reaches the caller unchanged, while the player also records it
    // and becomes failed.
    EXPECT_THROW(player.play(), std::runtime_error);
    EXPECT_EQ(player.status(), Status::failed);
    EXPECT_TRUE(player.lastError());
    driver->failScheduleAt = -1;
    player.play({0, 2}, std::nullopt, false);
    EXPECT_TRUE(player.lastError()); // a range start keeps the earlier error
    player.play();
    EXPECT_FALSE(player.lastError());
}

TEST(MeetingAudioPlayback, ProgressNeverMovesBackwards)
{
    auto driver = std::make_shared<ScriptedDriver>();
    Playback player(driver, 8);
    player.load({frag(Source::microphone, 10, 10, "a")});
    player.play();
    // Driver time counts from the start of playback, so 4 means 4 seconds elapsed although the
    // fragment sits at session second 10.
    driver->time = 4;
    player.refreshProgress();
    EXPECT_EQ(player.elapsed(), 4);
    driver->time = 3;
    player.refreshProgress();
    EXPECT_EQ(player.elapsed(), 4);
    // A time past the end is capped at the duration, 10.
    driver->time = 50;
    player.refreshProgress();
    EXPECT_EQ(player.elapsed(), 10);
}
