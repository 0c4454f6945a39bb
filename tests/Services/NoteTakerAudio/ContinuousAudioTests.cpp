/*
 * Runs NoteTakerContinuousAudio::prepareNow on real WAV files and checks what it leaves on disk.
 * Fragments of a source are laid on one track, with zeros where nothing was recorded, and the
 * tracks are mixed to 48 kHz. The results go into a generation folder that manifest.json names,
 * and a later call can reuse it. The tests go from the pure timeline rules over rendering and
 * mixing to reuse, changed files and a killed publisher. Each test works in its own temporary
 * meeting folder, because earlier generations affect later calls.
 */
#include "AudioFixtures.h"

#include "Services/NoteTaker/Audio/NoteTakerContinuousAudio.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <csignal>

using namespace brintovale;
using namespace brintovale::test;
using Audio = NoteTakerContinuousAudio;
using Range = Audio::TimelineRange;
using AKind = Audio::Failure::Kind;
using Source = NoteTakerAudioSource;

namespace {

// Times are in seconds, and offset is how far into the file the fragment begins. The identity
// stays unset; the fingerprint test adds it itself.
MeetingAudioPlaybackDescriptor fragment(const QString &url, Source source, double start, double duration,
                                        double offset = 0)
{
    MeetingAudioPlaybackDescriptor d;
    d.url = url;
    d.source = source;
    d.sessionStart = start;
    d.duration = duration;
    d.sourceOffset = offset;
    return d;
}

// A distinct non-zero value for every frame of every fragment, so a misplaced copy
// or a missing zero shows at the exact frame.
float marker(int file, qint64 i) { return float(file + 1) * 0.01f + float(i % 1000) * 0.00001f; }

// Returns nullopt when f finishes normally. Just Audio::Failure is turned into a kind, which is
// why the tests that expect a NoteTakerVaultFailure catch it themselves.
template <typename F> std::optional<AKind> audioFailure(F &&f)
{
    try {
        f();
    } catch (const Audio::Failure &e) {
        return e.kind();
    }
    return std::nullopt;
}

Range range(Range::Kind kind, qint64 start, qint64 frames, double session, std::optional<double> end)
{
    return {kind, start, frames, session, end};
}

} // namespace

TEST(ContinuousAudioTimeline, ValidityRules)
{
    const auto C = Range::Kind::capturedPCM;
    const auto Z = Range::Kind::insertedZeroFill;
    // One frame at 48 kHz lasts about 20.8 microseconds. A start of 0.00001 s is thus 0.48 frame
    // late and passes, while 0.0001 s is 4.8 frames late and fails.
    const double f = 1.0 / 48000;
    // Output frames must join without a gap and add up to the total, whereas session times may
    // drift a little: neighbouring captures pass at 0.9 frame apart and fail at 1.1. Zero fill has
    // to start the timeline at 0 or follow a capture, never another fill.
    struct Case {
        const char *name;
        std::vector<Range> ranges;
        qint64 total;
        double rate;
        bool valid;
    } cases[] = {
        {"empty", {}, 48000, 48000, false},
        {"no frames", {range(C, 0, 1, 0, f)}, 0, 48000, false},
        {"zero rate", {range(C, 0, 48000, 0, 1)}, 48000, 0, false},
        {"nan rate", {range(C, 0, 48000, 0, 1)}, 48000, std::nan(""), false},
        {"start within half a frame", {range(C, 0, 48000, 0.00001, 1.00001)}, 48000, 48000, true},
        {"start later than half a frame", {range(C, 0, 48000, 0.0001, 1.0001)}, 48000, 48000, false},
        {"fill not at zero", {range(Z, 0, 48000, 0.5, 1.5)}, 48000, 48000, false},
        {"two fills", {range(Z, 0, 24000, 0, 0.5), range(Z, 24000, 24000, 0.5, 1)}, 48000, 48000, false},
        {"fill then capture", {range(Z, 0, 24000, 0, 0.5), range(C, 24000, 24000, 0.5, 1)}, 48000, 48000, true},
        {"no clock end", {range(C, 0, 48000, 0, std::nullopt)}, 48000, 48000, false},
        {"clock end past a day", {range(C, 0, 48000, 86399.5, 86400.5)}, 48000, 48000, false},
        {"clock end before start", {range(C, 0, 1, 1, 0.5)}, 1, 48000, false},
        {"frame gap", {range(C, 0, 24000, 0, 0.5), range(C, 24001, 23999, 0.5, 1)}, 48000, 48000, false},
        {"frames short of total", {range(C, 0, 24000, 0, 0.5)}, 48000, 48000, false},
        {"captures 0.9 frame apart", {range(C, 0, 24000, 0, 0.5), range(C, 24000, 24000, 0.5 + 0.9 * f, 1 + 0.9 * f)}, 48000, 48000, true},
        {"captures 1.1 frames apart", {range(C, 0, 24000, 0, 0.5), range(C, 24000, 24000, 0.5 + 1.1 * f, 1 + 1.1 * f)}, 48000, 48000, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Audio::validTimeline(c.ranges, c.total, c.rate), c.valid) << c.name;

    // Doubled slashes and "." are harmless in a relative path, but an empty or absolute path, a
    // ".." step or an embedded NUL is refused.
    EXPECT_TRUE(Audio::validRelativePath("a//./b"));
    for (const QString &bad : QStringList{QString(), QStringLiteral("/a"), QStringLiteral("a/../b"), QString(QStringLiteral("a") + QChar(0))})
        EXPECT_FALSE(Audio::validRelativePath(bad));

    // A missing clock end is left out of the JSON instead of being written as a value, and reading
    // it back gives an equal range.
    const Range noEnd = range(C, 0, 1, 0, std::nullopt);
    EXPECT_FALSE(noEnd.toJson().contains("clockEnd"));
    EXPECT_EQ(Range::fromJson(noEnd.toJson()), noEnd);
    // The remaining keys are those of a range without an end, so the unknown kind is what makes
    // this throw.
    EXPECT_THROW(Range::fromJson(QJsonDocument::fromJson(R"({"kind":"other","outputStartFrame":0,"frameCount":1,"sessionStart":0})").object()),
                 std::exception);
}

// Fragments with a leading gap, a gap between them and a sub-frame overlap: the
// track holds zeros exactly where nothing was recorded and each fragment's samples
// frame for frame where it was.
TEST(ContinuousAudioRendering, ZeroFillIsFrameExact)
{
    const QString meeting = physicalDir(QStringLiteral("render"));
    const int rate = 16000;
    const QString a = meeting + "/audio/microphone/0001.wav";
    const QString b = meeting + "/audio/microphone/0002.wav";
    const QString c = meeting + "/audio/microphone/0003.wav";
    // The file is longer than the part used from it, so copying from the wrong offset would show
    // in the samples.
    writeWav(a, rate, 1, rate * 2, [](qint64 i, int) { return marker(0, i); });
    writeWav(b, rate, 1, rate * 2, [](qint64 i, int) { return marker(1, i); });
    writeWav(c, rate, 1, rate, [](qint64 i, int) { return marker(2, i); });
    const double frame = 1.0 / rate;
    // a: 2.5 s .. 3.5 s from offset 0.5 s; b: 4.0 .. 5.5; c starts half a frame early.
    const std::vector<MeetingAudioPlaybackDescriptor> list{
        fragment(b, Source::microphone, 4.0, 1.5), fragment(a, Source::microphone, 2.5, 1.0, 0.5),
        fragment(c, Source::microphone, 5.5 - 0.5 * frame, 0.5)};
    // The list names b before a, yet the ranges below come out in session order.
    const auto result = Audio::prepareNow(meeting, list);
    ASSERT_EQ(result.tracks.size(), 1u);
    const auto &track = result.tracks[0];
    ASSERT_EQ(track.timelineRanges.size(), 5u);
    // At 16 kHz the 2.5 s lead is 40000 frames, a's second is 16000 and the half-second gap is
    // 8000. So b starts at 64000, and its 1.5 s, or 24000 frames, lead to c at 88000.
    EXPECT_EQ(track.timelineRanges[0], range(Range::Kind::insertedZeroFill, 0, 40000, 0, 2.5));
    EXPECT_EQ(track.timelineRanges[1], range(Range::Kind::capturedPCM, 40000, 16000, 2.5, 3.5));
    EXPECT_EQ(track.timelineRanges[2], range(Range::Kind::insertedZeroFill, 56000, 8000, 3.5, 4.0));
    EXPECT_EQ(track.timelineRanges[3].outputStartFrame, 64000);
    EXPECT_EQ(track.timelineRanges[4].outputStartFrame, 88000); // follows directly, no fill
    // signalRanges holds captures without the fills, so index 2 is c. It keeps the true session
    // start, half a frame earlier than c's place in the output.
    EXPECT_EQ(track.signalRanges[2].sessionStart, 5.5 - 0.5 * frame);
    EXPECT_EQ(track.signalRanges[0].sourceRelativePath, QStringLiteral("audio/microphone/0001.wav"));
    EXPECT_TRUE(Audio::validTimeline(track.timelineRanges, 96000, rate));

    const ReadAudio out = readAudio(track.url);
    ASSERT_EQ(out.rate, rate);
    ASSERT_EQ(out.frames(), 96000);
    for (qint64 i = 0; i < 96000; ++i) {
        // Stays zero in both fills, frames 0 to 39999 and 56000 to 63999.
        float expected = 0;
        if (i >= 40000 && i < 56000)
            expected = marker(0, i - 40000 + 8000);
        else if (i >= 64000 && i < 88000)
            expected = marker(1, i - 64000);
        else if (i >= 88000)
            expected = marker(2, i - 88000);
        // Exact equality is right for the track, because samples are copied at their own rate; the
        // resampled mix below needs a tolerance.
        ASSERT_EQ(out.samples[size_t(i)], expected) << "frame " << i;
    }

    // The mix: one track at gain 1, resampled to 48 kHz on the session clock.
    ASSERT_TRUE(result.finalAudio.has_value());
    const ReadAudio mix = readAudio(result.finalAudio->url);
    EXPECT_EQ(mix.rate, 48000);
    EXPECT_EQ(mix.channels, 1);
    // Half a 16 kHz frame is 1.5 frames at 48 kHz, so the end falls at 287998.5 and the mix has
    // 287999 frames.
    EXPECT_EQ(mix.frames(), 287999); // ends half a 16 kHz frame before 6.0 s
    // Two seconds in is still inside the leading fill, so the mix must be silent there.
    EXPECT_EQ(mix.samples[size_t(2.0 * 48000)], 0.0f);
    // 300 frames at 48 kHz are 6.25 ms, which is 100 frames at 16 kHz. The tolerance is one 16-bit
    // step plus a little for float rounding.
    EXPECT_NEAR(mix.samples[size_t(4.0 * 48000) + 300], marker(1, 100), 1.0 / 32768 + 1e-6);
}

TEST(ContinuousAudioRendering, RefusesOverlapsFormatChangesAndShortFiles)
{
    const QString meeting = physicalDir(QStringLiteral("render-refusals"));
    const int rate = 48000;
    const QString a = meeting + "/audio/system/a.wav";
    const QString b = meeting + "/audio/system/b.wav";
    const QString deep = meeting + "/audio/system/deep.wav";
    // The three files agree in rate, channels and length and differ in sample width alone, so the
    // format refusal below can have no other cause.
    writeWav(a, rate, 1, rate, [](qint64, int) { return 0.1f; }, SF_FORMAT_PCM_16);
    writeWav(b, rate, 1, rate, [](qint64, int) { return 0.1f; }, SF_FORMAT_PCM_16);
    writeWav(deep, rate, 1, rate, [](qint64, int) { return 0.1f; }, SF_FORMAT_PCM_24);
    const double f = 1.0 / rate;
    EXPECT_EQ(audioFailure([&] {
                  Audio::prepareNow(meeting, {fragment(a, Source::system, 0, 1), fragment(b, Source::system, 1 - 0.99 * f, 0.5)});
              }),
              std::nullopt); // up to one frame early is accepted
    EXPECT_EQ(audioFailure([&] {
                  // Two frames early is a real overlap; the 0.99 frame above counts as clock
                  // jitter.
                  Audio::prepareNow(meeting, {fragment(a, Source::system, 0, 1), fragment(b, Source::system, 1 - 2 * f, 0.5)});
              }),
              AKind::sourceOverlap);
    EXPECT_EQ(audioFailure([&] {
                  Audio::prepareNow(meeting, {fragment(a, Source::system, 0, 1), fragment(deep, Source::system, 2, 0.5)});
              }),
              AKind::sourceFormatChanged);
    // The file lasts one second, but 0.5 s of offset plus 0.6 s of duration would need 1.1 s.
    EXPECT_EQ(audioFailure([&] { Audio::prepareNow(meeting, {fragment(a, Source::system, 0, 0.6, 0.5)}); }),
              AKind::sourceTruncated);
    // A start of 0.3 frame is refused as a descriptor, although validTimeline accepts a first
    // range up to half a frame late.
    EXPECT_EQ(audioFailure([&] { Audio::prepareNow(meeting, {fragment(a, Source::system, 0.3 * f, 0.5)}); }),
              AKind::invalidDescriptor);
    EXPECT_EQ(audioFailure([&] { Audio::prepareNow(meeting, {}); }), AKind::empty);
    // 86399 + 1.5 is 86400.5 s, just over a day. The file is also too short for 1.5 s, so this
    // shows that the length of the meeting is judged first.
    EXPECT_EQ(audioFailure([&] { Audio::prepareNow(meeting, {fragment(a, Source::system, 86399, 1.5)}); }), AKind::meetingTooLong);
    EXPECT_EQ(audioFailure([&] { Audio::prepareNow(meeting, {fragment(a + "/", Source::system, 0, 1)}); }), AKind::invalidDescriptor);
    // The path leads to a real file inside the meeting, so the refusal comes from the ".." step
    // itself.
    EXPECT_EQ(audioFailure([&] { Audio::prepareNow(meeting, {fragment(meeting + "/audio/../audio/system/a.wav", Source::system, 0, 1)}); }),
              AKind::unsafePath);
    // No staging folder survives a refusal.
    EXPECT_TRUE(QDir(meeting + "/.brintovale/continuous-audio").entryList({".staging-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
}

TEST(ContinuousAudioMix, GainsClippingAndResampling)
{
    const QString meeting = physicalDir(QStringLiteral("mix"));
    const QString mic = meeting + "/audio/microphone/m.wav";
    const QString sys = meeting + "/audio/system/s.wav";
    writeWav(mic, 48000, 1, 48000, [](qint64, int) { return 1.0f; });
    // The stereo channels average to (1.0 + 0.6) / 2 = 0.8, which a gain of 0.5 turns into 0.4 in
    // the mix.
    writeWav(sys, 44100, 2, 44100, [](qint64, int c) { return c == 0 ? 1.0f : 0.6f; });
    const auto result = Audio::prepareNow(meeting, {fragment(mic, Source::microphone, 0, 1), fragment(sys, Source::system, 0.5, 1)});
    ASSERT_EQ(result.tracks.size(), 2u);
    EXPECT_EQ(result.tracks[0].source, Source::microphone);
    EXPECT_EQ(result.tracks[1].sampleRate, 44100);
    const ReadAudio mix = readAudio(result.finalAudio->url);
    // The system track starts at 0.5 s and lasts 1 s, so the mix runs to 1.5 s, or 72000 frames.
    // Frames 1000, 30000 and 60000 lie at about 0.02 s, 0.625 s and 1.25 s: before, during and
    // after the overlap.
    ASSERT_EQ(mix.frames(), 72000); // ends at 1.5 s
    // The largest positive 16-bit sample read back as a float; 1.0 itself has no 16-bit value.
    const float full = 32767.0f / 32768.0f;
    EXPECT_NEAR(mix.samples[1000], 0.5f, 1e-4);          // microphone alone, 0.5 gain
    EXPECT_NEAR(mix.samples[30000], 0.5f + 0.4f, 1e-4);  // + the stereo average (0.8) at 0.5
    EXPECT_NEAR(mix.samples[60000], 0.4f, 1e-4);         // system alone
    EXPECT_LE(*std::max_element(mix.samples.begin(), mix.samples.end()), full + 1e-6f);

    // Two full-scale signals of equal sign reach exactly full scale, never beyond.
    const QString loud = physicalDir(QStringLiteral("mix-loud"));
    writeWav(loud + "/audio/microphone/m.wav", 48000, 1, 4800, [](qint64, int) { return 1.0f; });
    writeWav(loud + "/audio/system/s.wav", 48000, 1, 4800, [](qint64, int) { return 1.0f; });
    const auto l = Audio::prepareNow(loud, {fragment(loud + "/audio/microphone/m.wav", Source::microphone, 0, 0.1),
                                            fragment(loud + "/audio/system/s.wav", Source::system, 0, 0.1)});
    const ReadAudio loudMix = readAudio(l.finalAudio->url);
    // 0.5 + 0.5 gives 1.0, which must be held at 32767 and not wrap round to a negative sample.
    EXPECT_NEAR(loudMix.samples[100], full, 1e-6);

    const QString high = physicalDir(QStringLiteral("mix-high"));
    writeWav(high + "/audio/microphone/m.wav", 96000, 1, 9600, [](qint64, int) { return 0.1f; });
    // 96 kHz is refused, while the 16, 44.1 and 48 kHz files in these tests are taken.
    EXPECT_EQ(audioFailure([&] { Audio::prepareNow(high, {fragment(high + "/audio/microphone/m.wav", Source::microphone, 0, 0.1)}); }),
              AKind::unsupportedAudio);
}

TEST(ContinuousAudioPublication, ReusesIntactGenerationsAndRebuildsChangedOnes)
{
    const QString meeting = physicalDir(QStringLiteral("publish"));
    const QString mic = meeting + "/audio/microphone/m.wav";
    writeWav(mic, 16000, 1, 16000, [](qint64 i, int) { return marker(0, i); });
    const std::vector<MeetingAudioPlaybackDescriptor> list{fragment(mic, Source::microphone, 1, 1)};
    const auto first = Audio::prepareNow(meeting, list);
    EXPECT_FALSE(first.reused);
    const QString derived = meeting + "/.brintovale/continuous-audio";
    const QStringList generations = QDir(derived).entryList({"generation-*"}, QDir::Dirs);
    ASSERT_EQ(generations.size(), 1);

    const auto second = Audio::prepareNow(meeting, list);
    // Equal results and a single generation folder together show that the second call published
    // nothing new.
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(second.tracks, first.tracks);
    EXPECT_EQ(second.finalAudio, first.finalAudio);
    EXPECT_EQ(QDir(derived).entryList({"generation-*"}, QDir::Dirs).size(), 1);

    // A changed published mix makes the next call build a new generation.
    QFile wav(first.finalAudio->url);
    ASSERT_TRUE(wav.open(QIODevice::ReadWrite));
    // Overwriting the last two bytes leaves the size as it was, so comparing lengths could not
    // reveal the change.
    wav.seek(wav.size() - 2);
    wav.write("\x01\x01");
    // Closing flushes the buffered write; without it the next call might still read the old bytes.
    wav.close();
    const auto third = Audio::prepareNow(meeting, list);
    EXPECT_FALSE(third.reused);
    // The rebuilt mix has a new path, so the changed file is not overwritten in place.
    EXPECT_NE(third.finalAudio->url, first.finalAudio->url);

    // A deleted track file is an error until the manifest goes.
    QFile::remove(third.tracks[0].url);
    EXPECT_THROW(Audio::prepareNow(meeting, list), NoteTakerVaultFailure);
    // With no manifest the next call builds afresh from the fragments. The old manifest is
    // renamed, not deleted, because the link below needs a real target.
    QFile::rename(derived + "/manifest.json", derived + "/kept.json");
    EXPECT_FALSE(Audio::prepareNow(meeting, list).reused);

    // A linked manifest is refused.
    QFile::remove(derived + "/manifest.json");
    ASSERT_EQ(::symlink(QFile::encodeName(derived + "/kept.json").constData(),
                        QFile::encodeName(derived + "/manifest.json").constData()), 0);
    EXPECT_EQ(audioFailure([&] { Audio::prepareNow(meeting, list); }), AKind::unsafePath);
}

TEST(ContinuousAudioPublication, FingerprintsCatchReplacedFragments)
{
    const QString meeting = physicalDir(QStringLiteral("fingerprint"));
    const QString mic = meeting + "/audio/microphone/m.wav";
    writeWav(mic, 16000, 1, 16000, [](qint64, int) { return 0.2f; });
    auto d = fragment(mic, Source::microphone, 0, 1);
    // Capture comes after the first write and before the second, so d describes the old content of
    // the file.
    d.identity = MeetingAudioFileIdentity::capture(mic, meeting, false);
    EXPECT_NO_THROW(Audio::prepareNow(meeting, {d}));
    // Keeps the two writes apart in time, so that their file timestamps can differ. The length is
    // the same both times and would give nothing away.
    QThread::msleep(20);
    writeWav(mic, 16000, 1, 16000, [](qint64, int) { return 0.3f; });
    try {
        // A generation from the first call is already published, so reusing it without looking at
        // the fragment would be wrong as well.
        Audio::prepareNow(meeting, {d});
        ADD_FAILURE() << "a replaced fragment was used";
    } catch (const NoteTakerVaultFailure &f) {
        EXPECT_EQ(f.kind(), NoteTakerVaultFailure::Kind::externalChange);
    }
}

// A publisher killed at random points: the manifest is always absent or names a
// complete generation whose files match it.
TEST(ContinuousAudioCrash, SigkillLeavesTheOldOrTheNewGeneration)
{
    const QString meeting = physicalDir(QStringLiteral("publish-crash"));
    for (int i = 0; i < 3; ++i)
        writeWav(meeting + QStringLiteral("/audio/microphone/%1.wav").arg(i), 16000, 1, 8000,
                 [i](qint64 n, int) { return marker(i, n); });
    const QString child = binaryDir() + QStringLiteral("/tests/Services/NoteTakerChildren/notetaker_test_child");
    const QString derived = meeting + "/.brintovale/continuous-audio";
    int kills = 0, published = 0;
    for (int round = 0; round < 210; ++round) {
        QProcess p;
        p.start(child, {"publish", meeting});
        ASSERT_TRUE(p.waitForStarted(30000));
        if (round == 0) { // one whole publication first, however slow the machine
            ASSERT_TRUE(p.waitForReadyRead(60000));
        }
        // Waits between 3 and just under 153 ms, so the kills land at different stages of the
        // child's work.
        QThread::usleep(3000 + QRandomGenerator::global()->bounded(150000));
        ::kill(pid_t(p.processId()), SIGKILL);
        // The child must be gone before the manifest is read, or it could replace files during the
        // checks.
        ASSERT_TRUE(p.waitForFinished(30000));
        ++kills;
        QFile manifest(derived + "/manifest.json");
        // No manifest is a valid outcome of a kill; such a round counts as a kill but not as
        // published.
        if (!manifest.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject m = QJsonDocument::fromJson(manifest.readAll()).object();
        // Half-written JSON parses to an empty object, whose version reads as 0, so a torn
        // manifest stops the test here.
        ASSERT_EQ(m.value("schemaVersion").toInt(), 3) << "unreadable manifest after kill " << kills;
        const QString generation = m.value("generation").toString();
        ASSERT_TRUE(QFileInfo(derived + "/" + generation).isDir());
        QJsonArray files = m.value("tracks").toArray();
        // The mix entry has the same path, digest and frame count keys as a track, so one loop
        // checks them all.
        files.append(m.value("finalAudio"));
        for (const auto &v : files) {
            const QJsonObject t = v.toObject();
            const QString path = derived + "/" + t.value("relativePath").toString();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            // The digest is taken over the whole file, so a missing tail or a stale header shows
            // up too.
            EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()),
                      t.value("outputDigest").toString());
            EXPECT_EQ(readAudio(path).frames(), t.value("frameCount").toInteger());
        }
        ++published;
    }
    EXPECT_GE(kills, 200);
    // Guards against a run in which no round found a manifest and the checks above never ran.
    EXPECT_GT(published, 0);
}
