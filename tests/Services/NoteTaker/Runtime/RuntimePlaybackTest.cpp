/*
 * Exercises the playback side of a runtime, with a scripted output in place of a sound device.
 * Tests install descriptors, act through the runtime or directly on its player, and then compare
 * the runtime's path, start, folder and error with the player's status and position. The scripted
 * output logs what it is asked to do, can refuse a fragment, and keeps the failure callback so
 * that a test can report a broken device at a chosen moment. Player notifications reach the
 * runtime in a later turn of the event loop, so checks that depend on them wait or drain events
 * first.
 */
#include "PlaybackFixtures.h"

#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "tests/Services/NoteTakerRuntime/RuntimeFixtures.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include <QSignalSpy>
#include <cmath>

using namespace brintovale;
using namespace brintovale::test;
using Source = NoteTakerAudioSource;
using Status = MeetingAudioPlayback::Status;

namespace {

// Records what the player asks of the output; reports nothing by itself.
class ScriptedDriver : public MeetingAudioPlaybackDriver {
public:
    // Requests in the order they came. Tests clear the list to see what one step alone asks for.
    QStringList calls;
    // Makes schedule() throw before it records anything, so a refused fragment leaves both
    // lastToken and calls as they were.
    bool failSchedule = false;
    // Filled by installCallbacks(); calling it plays the part of an output that breaks down.
    FailureReport failure;
    // Token of the latest accepted schedule, which a test sends back with a failure to say which
    // request failed.
    quint64 lastToken = 0;

    // This output offers no clock, so the positions the tests read cannot come from it.
    std::optional<double> currentTime() const override { return std::nullopt; }
    void schedule(const MeetingAudioPlaybackDescriptor &, double, quint64 token) override
    {
        if (failSchedule)
            throw std::runtime_error("the output refused the fragment");
        lastToken = token;
        calls << "schedule";
    }
    void start(quint64) override { calls << "start"; }
    void resume(quint64) override { calls << "resume"; }
    void pause() override { calls << "pause"; }
    void stop() override { calls << "stop"; }
    // The completion callback is dropped, so no fragment reports its end and playback does not run
    // on by itself.
    void installCallbacks(Completion, FailureReport f) override { failure = std::move(f); }
};

// The paths serve only as names here, since the scripted driver opens no file. Fields not set keep
// their defaults.
MeetingAudioPlaybackDescriptor frag(const QString &url, Source source, double start, double duration)
{
    MeetingAudioPlaybackDescriptor d;
    d.url = url;
    d.source = source;
    d.sessionStart = start;
    d.duration = duration;
    return d;
}

// Ends with a space because the text of the error follows directly.
const QString kPrefix = QStringLiteral("播放失败；音频原件保留。 ");

struct Runtime {
    QString root = physicalFolder(QStringLiteral("runtime-playback"));
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    // Declared after root and driver because its initialiser uses both, and members are
    // initialised in the order of declaration.
    NoteTakerRuntime runtime{root, std::nullopt, {}, {}, driver};
    MeetingAudioPlayback &player() { return *runtime.playback(); }

    // Two sources from session second 2 to 12.
    void installMeeting()
    {
        // The system fragment runs from 4 to 12 and the microphone from 2 to 7. The later one is
        // given first, so "first given" and "earliest start" have different answers in the checks.
        runtime.installPlayback({frag("/v/m/audio/system/s.caf", Source::system, 4, 8),
                                 frag("/v/m/audio/microphone/a.caf", Source::microphone, 2, 5)},
                                QStringLiteral("m"));
    }
};

} // namespace

TEST(RuntimePlayback, InstallDescribesTheMeetingsAudio)
{
    Runtime r;
    EXPECT_EQ(r.runtime.playbackRevision(), 0u);
    r.installMeeting();
    EXPECT_EQ(r.runtime.playbackPath(), QStringLiteral("m"));
    EXPECT_EQ(r.runtime.playbackSourceCount(), 2);
    EXPECT_DOUBLE_EQ(r.runtime.playbackStart(), 2) << "the smallest start, whatever the order given";
    EXPECT_EQ(r.runtime.playbackRecoveryFolderURL(), QStringLiteral("/v/m/audio/system")) << "the first one given";
    // The span from the earliest start to the latest end, 12 - 2, not the sum of the fragments, 8
    // + 5.
    EXPECT_DOUBLE_EQ(r.player().duration(), 10);

    r.runtime.installPlayback({frag("/v/n/audio/microphone/a.caf", Source::microphone, 7, 1),
                               frag("/v/n/audio/microphone/b.caf", Source::microphone, 9, 1)},
                              QStringLiteral("n"));
    // Two fragments of one source: sources are counted, not descriptors.
    EXPECT_EQ(r.runtime.playbackSourceCount(), 1);
    EXPECT_DOUBLE_EQ(r.runtime.playbackStart(), 7);

    // A refusal of the player changes none of the runtime's playback state.
    const auto dup = frag("/v/x/audio/microphone/a.caf", Source::microphone, 0, 1);
    EXPECT_THROW(r.runtime.installPlayback({dup, dup}, QStringLiteral("x")), MeetingAudioPlayback::Failure);
    EXPECT_EQ(r.runtime.playbackPath(), QStringLiteral("n"));
    EXPECT_DOUBLE_EQ(r.runtime.playbackStart(), 7);

    // An empty list is a valid install: the path is taken over while folder, sources and duration
    // are reset.
    r.runtime.installPlayback({}, QStringLiteral("empty"));
    EXPECT_EQ(r.runtime.playbackPath(), QStringLiteral("empty"));
    EXPECT_FALSE(r.runtime.playbackRecoveryFolderURL());
    EXPECT_EQ(r.runtime.playbackSourceCount(), 0);
    EXPECT_DOUBLE_EQ(r.player().duration(), 0);
}

// Positions count from the start of the installed audio; the player is asked for the
// rest of the timeline, paused unless it was playing.
TEST(RuntimePlayback, SeekClampsAndKeepsPlayingOrPaused)
{
    Runtime r;
    r.runtime.seekAudio(3);
    EXPECT_TRUE(r.driver->calls.isEmpty()) << "nothing installed: duration 0";
    r.installMeeting();

    struct Case {
        const char *what;
        bool playingBefore;
        double position;
        Status status;
        double elapsed;
    };
    // Positions are relative to the audio's start at session second 2 and its length is 10, so -5
    // becomes 0 and 25 becomes 10.
    const std::vector<Case> cases{
        {"before the start, stopped", false, -5, Status::paused, 0},
        {"inside, stopped", false, 4, Status::paused, 4},
        {"inside, playing", true, 4, Status::playing, 4},
        // The end stops there, as a playback that played to it does.
        {"at the end", true, 10, Status::stopped, 10},
        {"past the end", false, 25, Status::stopped, 10},
    };
    // The rows share one runtime, so the state each of them needs is set first; otherwise it would
    // inherit the status the row before left.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.playingBefore)
            r.player().play();
        else
            r.player().stop();
        r.runtime.seekAudio(c.position);
        EXPECT_EQ(r.player().status(), c.status);
        EXPECT_DOUBLE_EQ(r.player().elapsed(), c.elapsed);
    }

    // Session second 4 lies 2 s after the start of the audio. That is the elapsed value the two
    // rejected seeks below must leave alone.
    r.player().play({4, 6}, std::nullopt, true);
    r.driver->calls.clear();
    // NaN compares false with every number, so clamping cannot give it a sensible place. Infinity
    // is ignored too, and not treated as "past the end" as 25 was.
    r.runtime.seekAudio(std::nan(""));
    r.runtime.seekAudio(INFINITY);
    EXPECT_TRUE(r.driver->calls.isEmpty());
    EXPECT_DOUBLE_EQ(r.player().elapsed(), 2);
}

TEST(RuntimePlayback, FailuresShowWithTheFolderToInspect)
{
    Runtime r;
    r.installMeeting();
    r.runtime.playbackFailed(std::make_exception_ptr(std::runtime_error("disk gone")), QStringLiteral("m"));
    EXPECT_EQ(r.runtime.playbackError(), kPrefix + "disk gone");
    EXPECT_EQ(r.runtime.playbackRecoveryFolderURL(), QStringLiteral("/v/m/audio/system")) << "kept for other errors";

    // This error type carries a folder, so the runtime shows that one, whereas the plain error
    // above kept the folder of the installed audio.
    const NoteTakerPlaybackReadFailure read(QStringLiteral("/v/m2/audio/microphone"),
                                            NoteTakerReadIssue::vault(NoteTakerVaultFailure::externalChange()));
    r.runtime.playbackFailed(std::make_exception_ptr(read), QStringLiteral("m2"));
    EXPECT_EQ(r.runtime.playbackPath(), QStringLiteral("m2"));
    EXPECT_EQ(r.runtime.playbackRecoveryFolderURL(), QStringLiteral("/v/m2/audio/microphone"));
    EXPECT_EQ(r.runtime.playbackError(), kPrefix + NoteTakerVaultFailure::externalChange().errorDescription());
    EXPECT_EQ(r.runtime.playbackSourceCount(), 2) << "the player's state is not touched";

    r.runtime.invalidatePlayback();
    EXPECT_FALSE(r.runtime.playbackError());
    EXPECT_FALSE(r.runtime.playbackPath());
    EXPECT_FALSE(r.runtime.playbackRecoveryFolderURL());
    EXPECT_EQ(r.runtime.playbackSourceCount(), 0);
    EXPECT_DOUBLE_EQ(r.runtime.playbackStart(), 0);
    EXPECT_DOUBLE_EQ(r.player().duration(), 0);
}

TEST(RuntimePlayback, FailedSeekIsShownOnlyForALoadedMeeting)
{
    Runtime r;
    r.installMeeting();
    r.driver->failSchedule = true;
    // The refusal does not reach the caller as an exception; it ends up as text in
    // playbackError().
    r.runtime.seekAudio(1);
    ASSERT_TRUE(r.runtime.playbackError());
    EXPECT_EQ(*r.runtime.playbackError(), kPrefix + "the output refused the fragment");

    // A later seek that goes through clears the text.
    r.driver->failSchedule = false;
    r.runtime.seekAudio(2);
    EXPECT_FALSE(r.runtime.playbackError());

    // Without a path (the meeting was unloaded, the player kept by hand) nothing shows.
    r.runtime.invalidatePlayback();
    // Loading through the player bypasses installPlayback(), so audio is loaded while the runtime
    // has no path.
    r.player().load({frag("/v/m/audio/microphone/a.caf", Source::microphone, 0, 5)});
    r.driver->failSchedule = true;
    r.runtime.seekAudio(1);
    // Gives queued notifications their turn; without it the check could pass merely because the
    // failure had not been handled yet.
    drainEvents();
    EXPECT_FALSE(r.runtime.playbackError());
}

// The player's own failure while playing reaches the screen through its notification,
// handled in a later turn; each notification raises the revision.
TEST(RuntimePlayback, PlayerFailureWhilePlayingIsRecordedForTheLoadedMeeting)
{
    Runtime r;
    r.installMeeting();
    QSignalSpy revisions(&r.runtime, &NoteTakerRuntime::playbackRevisionChanged);
    r.player().play();
    ASSERT_EQ(r.player().status(), Status::playing);
    EXPECT_EQ(revisions.count(), 0) << "never inside the player's own call";
    ASSERT_TRUE(waitUntil([&] { return revisions.count() > 0; }));
    // Read after the notification for play() has arrived, so that the increase checked at the end
    // belongs to the failure.
    const quint64 before = r.runtime.playbackRevision();

    r.driver->failure(r.driver->lastToken, std::make_exception_ptr(std::runtime_error("device lost")));
    ASSERT_EQ(r.player().status(), Status::failed);
    ASSERT_TRUE(waitUntil([&] { return r.runtime.playbackError().has_value(); }));
    EXPECT_EQ(*r.runtime.playbackError(), kPrefix + "device lost");
    EXPECT_GT(r.runtime.playbackRevision(), before);
}

TEST(RuntimePlayback, NoteRecoveryFolderFallsBackToTheMeetingThenTheVault)
{
    Runtime r;
    // Uses the runtime's own root, so the meeting created here is there to be listed by the load
    // below.
    NoteTakerVault vault(QUrl::fromLocalFile(r.root));
    const auto m = vault.createMeeting(QStringLiteral("Sync"), QDateTime(QDate(2026, 12, 15), QTime(10, 0)),
                                       QStringLiteral("manual"));
    // The load has to end first: recoveryFolder() answers with the meeting's folder for a listed
    // meeting and with the root for the rest.
    runtime::finish(r.runtime.loadForActivation());
    EXPECT_EQ(r.runtime.recoveryFolder(std::nullopt), r.root);
    EXPECT_EQ(r.runtime.recoveryFolder(QStringLiteral("raw/meetings/not-listed")), r.root);
    EXPECT_EQ(r.runtime.recoveryFolder(m.relativePath), m.folderURL);
}
