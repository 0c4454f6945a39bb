/*
 * Exercises the road a media file takes through the file jobs: MediaProbe tells whether it holds
 * audio and cuts ranges out of it, AudioCopier brings it into a cache, AudioSlicer splits it into
 * timed slices, and TranscriptStore writes their results as Markdown and JSON. Inputs are made on
 * the spot in temporary directories, by the ffmpeg program, by fixture writers or as plain bytes.
 * AudioSlicer and TranscriptStore take outside calls through Ports, which some tests replace to
 * count exports, inject errors or set durations. FileWorkers is shared by the process, so its test
 * must leave no check stuck.
 */
#include "Errors/AudioError.h"
#include "Errors/PipelineError.h"
#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/Media/MediaProbe.h"
#include "Services/FileJobs/AudioCopier.h"
#include "Services/FileJobs/AudioSlicer.h"
#include "Services/FileJobs/FileWorkers.h"
#include "Services/FileJobs/Pipeline.h"
#include "Services/FileJobs/TranscriptStore.h"
#include "tests/Support/HostileMediaFixtures.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Looks the program up on PATH at run time; the tests that need it pass the answer to the service
// check before making any file.
bool haveFfmpeg() { return !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(); }

// Makes a media file with the ffmpeg program: a tone, optionally with a picture track.
QString ffmpegFile(const QString &dir, const QString &name, const QStringList &codec, double seconds = 3,
                   bool video = false)
{
    const QString path = QDir(dir).filePath(name);
    // The nostdin option keeps ffmpeg from reading the test's own input, and -y keeps it from
    // stopping at a file that exists. Codec options and path are appended last, because ffmpeg
    // applies options to the file named after them.
    QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("sine=frequency=440:sample_rate=16000:duration=%1").arg(seconds)};
    if (video)
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("color=size=32x32:duration=%1").arg(seconds) << QStringLiteral("-c:v")
             << QStringLiteral("mpeg4");
    args << codec << path;
    // A failed run is recorded but the path is still returned, so the caller goes on and its own
    // checks fail as well.
    EXPECT_EQ(runProgram(QStringLiteral("ffmpeg"), args, 120000), 0) << name.toStdString();
    return path;
}

// Replaces a file of that name; empty bytes give an empty file. The QFile closes as the function
// returns, so the content is flushed before the caller uses the path.
QString write(const QString &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = QDir(dir).filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

} // namespace

TEST(Media, readsTheContainersUsersHaveAndRefusesBrokenOnes)
{
    BRINTOVALE_REQUIRE_SERVICE("ffmpeg program", haveFfmpeg());
    const QString dir = makeTempDir(QStringLiteral("media"));
    struct Case { QString name; QStringList codec; bool video; };
    // Two of the rows carry a picture track, so the audio has to be found beside video too.
    const Case cases[] = {
        {"a.mp4", {"-c:a", "aac"}, true},   {"a.mkv", {"-c:a", "libopus"}, true}, {"a.mp3", {"-c:a", "libmp3lame"}, false},
        {"a.m4a", {"-c:a", "aac"}, false},  {"a.wav", {"-c:a", "pcm_s16le"}, false}, {"a.flac", {"-c:a", "flac"}, false},
    };
    for (const Case &c : cases) {
        const QString path = ffmpegFile(dir, c.name, c.codec, 3, c.video);
        EXPECT_TRUE(MediaProbe::hasAudioTrack(path)) << c.name.toStdString();
        EXPECT_NEAR(MediaProbe::duration(path), 3.0, 0.1) << c.name.toStdString();
        const QString slice = QDir(dir).filePath(c.name + QStringLiteral(".slice.m4a"));
        // From 1.0 to 2.5 s, 1.5 s must remain; the margin of 0.1 s leaves room for whole codec
        // frames.
        MediaProbe::exportM4A(path, slice, 1.0, 2.5);
        EXPECT_NEAR(MediaProbe::duration(slice), 1.5, 0.1) << c.name.toStdString();
    }
    // Proper media without audio gives false, while the broken files below throw, so a caller can
    // tell the two apart.
    const QString silentVideo = QDir(dir).filePath("picture.mp4");
    ASSERT_EQ(runProgram("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "color=size=32x32:duration=1", "-c:v", "mpeg4", silentVideo}),
              0);
    EXPECT_FALSE(MediaProbe::hasAudioTrack(silentVideo));

    QFile mp4(QDir(dir).filePath("a.mp4"));
    ASSERT_TRUE(mp4.open(QIODevice::ReadOnly));
    // ffmpeg puts an MP4's index at the end unless told otherwise, so the first half holds media
    // data without the index needed to read it.
    const QString truncated = write(dir, "truncated.mp4", mp4.read(mp4.size() / 2));
    const QString empty = write(dir, "empty.wav", {});
    for (const QString &broken : {truncated, empty})
        EXPECT_THROW(MediaProbe::hasAudioTrack(broken), MediaError) << broken.toStdString();
}

// The codec of a file's first audio stream, as ffprobe names it.
QString audioCodecOf(const QString &path)
{
    QProcess p;
    // The csv=p=0 format prints the bare value without a section name, so after trimming the
    // newline it compares directly with a codec name. If ffprobe does not run, the text is empty
    // and matches no codec.
    p.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                        QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                                        QStringLiteral("stream=codec_name"), QStringLiteral("-of"),
                                        QStringLiteral("csv=p=0"), path});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A slice is the recording itself where it is a whole AAC recording (its packets
// copied, nothing decoded), else ALAC, which the recogniser's reading road decodes
// to exactly the samples of the source.
TEST(Media, slicesAreTheRecordingItselfOrLosslessAndReadBackExactly)
{
    BRINTOVALE_REQUIRE_SERVICE("ffmpeg program", haveFfmpeg());
    const QString dir = makeTempDir(QStringLiteral("lossless"));
    const QString wav = ffmpegFile(dir, "voice.wav", {"-c:a", "pcm_s16le"}, 20);
    const QString stereo = QDir(dir).filePath("stereo.wav");
    ASSERT_EQ(runProgram("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "anoisesrc=d=12:c=pink:r=44100:a=0.3", "-ac", "2", "-c:a", "pcm_s24le", stereo},
                         120000),
              0);
    const QString aac = ffmpegFile(dir, "phone.m4a", {"-c:a", "aac"}, 20);
    const QString adts = ffmpegFile(dir, "raw.aac", {"-c:a", "aac"}, 20);
    // Samples at 16 kHz, which lets the stretch case find its place as seconds times 16000.
    const std::vector<float> source = AudioFileReader::readMono(wav);

    struct Case {
        const char *what;
        QString path;
        double start, end;
        const char *codec;
    };
    // The codec aac is expected just where the source is AAC and the range covers all of it. A cut
    // at a given time can fall inside an AAC packet, which copying whole packets cannot honour, so
    // the stretch from 5 to 12.5 s becomes ALAC.
    const Case cases[] = {
        {"a whole WAV", wav, 0, MediaProbe::duration(wav), "alac"},
        {"a stretch of a WAV", wav, 5, 12.5, "alac"},
        {"24-bit stereo", stereo, 0, MediaProbe::duration(stereo), "alac"},
        {"a whole AAC recording", aac, 0, MediaProbe::duration(aac), "aac"},
        {"a stretch of an AAC recording", aac, 5, 12.5, "alac"},
        {"a whole ADTS stream", adts, 0, MediaProbe::duration(adts), "aac"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The case's words form the file name, so each case writes a slice of its own.
        const QString slice = QDir(dir).filePath(QString::fromUtf8(c.what).replace(' ', '_') + ".m4a");
        MediaProbe::exportM4A(c.path, slice, c.start, c.end);
        EXPECT_EQ(audioCodecOf(slice), QString::fromUtf8(c.codec));
        // (An ADTS stream announces an estimate; its M4A holds the packets' own length.)
        EXPECT_NEAR(MediaProbe::duration(slice), c.end - c.start, 0.1);
        const std::vector<float> back = AudioFileReader::readMono(slice);
        // Comparing doubles exactly works because the table took its end value from the same
        // duration call.
        if (c.start == 0 && c.end == MediaProbe::duration(c.path)) {
            // Lossless, or the same packets: the reading road gives the source's samples.
            EXPECT_EQ(back, AudioFileReader::readMono(c.path));
        } else if (c.path == wav) {
            // The very samples of the source's stretch.
            const auto from = source.begin() + qsizetype(c.start * 16000);
            // From 5 to 12.5 s this is 7.5 * 16000 = 120000 samples, taken from sample 80000 of
            // the source on.
            ASSERT_EQ(back.size(), size_t(std::llround((c.end - c.start) * 16000)));
            EXPECT_TRUE(std::equal(back.begin(), back.end(), from));
        } else {
            // For the AAC stretch just the length is compared, to within 0.05 s or 800 samples.
            EXPECT_NEAR(double(back.size()), (c.end - c.start) * 16000, 16000 * 0.05);
        }
    }
}

TEST(Media, playlistsAndConcatListsNamedLikeMediaAreRefused)
{
    const QString dir = makeTempDir(QStringLiteral("lists"));
    const QString secret = write(dir, "secret.wav", {});
    // Replaces the empty file by a real one-second recording. The concat list then points at audio
    // that can be read, so its refusal cannot come from a bad target.
    writeFloatWav(secret, tone(1));
    const QString playlist = write(dir, "list.mp4", "#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:1.0,\nhttp://127.0.0.1:9/a.ts\n#EXT-X-ENDLIST\n");
    const QString concat = write(dir, "concat.mp4", ("ffconcat version 1.0\nfile '" + secret + "'\n").toUtf8());
    for (const QString &path : {playlist, concat})
        EXPECT_THROW(MediaProbe::hasAudioTrack(path), MediaError) << path.toStdString();

    // The playlist, the concat list, the directory and the web address count as one skipped item
    // each; the import returns normally instead of throwing.
    AudioCopier copier;
    const auto result = copier.importAudioContainingFiles({playlist, concat, dir, QStringLiteral("https://example.com/a.mp3")},
                                                          makeTempDir(QStringLiteral("cache")), {}, {});
    EXPECT_TRUE(result.importedFiles.isEmpty());
    EXPECT_EQ(result.skippedItems.size(), 4);
}

// Frames that change their channel count on the way crashed the converter made once
// from the announced stream; every frame gets a converter of its own shape now.
TEST(Media, aStreamThatSwitchesChannelsIsProbedAndSliced)
{
    const QString dir = makeTempDir(QStringLiteral("switch"));
    const QString path = write(dir, "switch.w64", channelSwitchingWave64());
    EXPECT_TRUE(MediaProbe::hasAudioTrack(path));
    EXPECT_GT(MediaProbe::duration(path), 0.1);
    const QString slice = QDir(dir).filePath("switch.m4a");
    // The asked end of 10 s lies far past the audio, and the slice ends where the audio does: 18 *
    // 384 / 32000 = 0.216 s.
    MediaProbe::exportM4A(path, slice, 0.0, 10.0);
    EXPECT_TRUE(MediaProbe::hasAudioTrack(slice));
    EXPECT_NEAR(MediaProbe::duration(slice), 18 * 384 / 32000.0, 0.05);
    const QString middle = QDir(dir).filePath("middle.m4a");
    // Starts and ends inside the stream, so the export has to leave out frames on both sides; 0.15
    // - 0.05 leaves 0.1 s.
    MediaProbe::exportM4A(path, middle, 0.05, 0.15);
    EXPECT_NEAR(MediaProbe::duration(middle), 0.1, 0.05);
}

// Every probe ends within its deadline: a WAV padded with 2 GiB of zeros is refused up
// front, a FIFO is refused without waiting for a writer, and a deadline that has passed
// stops any probe.
TEST(Media, probesAreBoundedWhateverTheFile)
{
    const QString dir = makeTempDir(QStringLiteral("bounded"));
    const QString padded = QDir(dir).filePath("padded.wav");
    writeZeroPaddedWav(padded, qint64(2) << 30);
    const QString fifo = QDir(dir).filePath("fifo.wav");
    // Opening a FIFO for reading blocks until someone opens it for writing, and here nobody does.
    // Mode 0600 lets this user read it, so the refusal cannot be a matter of permissions.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString normal = QDir(dir).filePath("normal.wav");
    writeFloatWav(normal, tone(1));

    for (const QString &path : {padded, fifo}) {
        QElapsedTimer clock;
        clock.start();
        try {
            MediaProbe::hasAudioTrack(path);
            ADD_FAILURE() << "accepted " << path.toStdString();
        } catch (const MediaError &e) {
            // For the FIFO some reason is enough. The padded file must name its padding, which
            // shows that it was recognised and did not merely run out of time.
            EXPECT_FALSE(e.reason().isEmpty());
            if (path == padded) {
                EXPECT_TRUE(e.reason().contains(QStringLiteral("zero padding"))) << e.reason().toStdString();
            }
        }
        EXPECT_LT(clock.elapsed(), 5000) << path.toStdString();
    }
    try {
        // With zero milliseconds the time is up at once, so even a good file is refused. The plain
        // call afterwards shows that this refusal does not stick to the path.
        MediaProbe::hasAudioTrack(normal, std::chrono::milliseconds(0));
        ADD_FAILURE() << "a probe past its deadline answered";
    } catch (const MediaError &e) {
        EXPECT_TRUE(e.reason().contains(QStringLiteral("no answer"))) << e.reason().toStdString();
    }
    EXPECT_TRUE(MediaProbe::hasAudioTrack(normal));

    // The file page's import answers as quickly: the padded recording is skipped.
    QElapsedTimer clock;
    clock.start();
    AudioCopier copier;
    const auto result = copier.importAudioContainingFiles({padded, normal}, makeTempDir(QStringLiteral("cache")), {}, {});
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(result.skippedItems, QStringList{QStringLiteral("padded.wav")});
    EXPECT_EQ(result.importedFiles.size(), 1);

    // Audio followed by a little padding, or by chunks, is a normal file.
    const QString slack = QDir(dir).filePath("slack.wav");
    // 512 KiB of zeros after the audio still pass here, whereas the smallest file refused below
    // for its padding is 24 MiB long.
    writeZeroPaddedWav(slack, 32044 + 512 * 1024);
    EXPECT_TRUE(MediaProbe::hasAudioTrack(slack));
    const QString streamedAudio = QDir(dir).filePath("streamed-audio.wav");
    writeZeroPaddedWav(streamedAudio, 32044, 0, true, true);
    EXPECT_TRUE(MediaProbe::hasAudioTrack(streamedAudio)) << "a streamed header with audio to the end";

    // Zeros behind many empty chunks, behind a streamed header (never written, or
    // written out), or behind an ID3 tag, and a walk of thousands of chunks: refused at once.
    constexpr qint64 twoGiB = qint64(2) << 30;
    // The says text pins the ground of each refusal. An empty chunk is just its 8-byte header, so
    // chunky.wav is a mere 32044 + 5000 * 8 = 72044 bytes and is refused for its number of chunks,
    // not its size. chunks.wav has 300 of them and is refused for its zeros.
    const struct {
        const char *name;
        std::function<void(const QString &)> write;
        const char *says;
    } refusals[] = {
        {"chunks.wav", [](const QString &p) { writeZeroPaddedWav(p, twoGiB, 300, false, true); }, "zero padding"},
        {"streamed.wav", [](const QString &p) { writeZeroPaddedWav(p, twoGiB, 0, true, true); }, "zero padding"},
        {"streamed-written.wav", [](const QString &p) { writeZeroPaddedWav(p, 24 << 20, 0, true, false); }, "zero padding"},
        {"tagged.mp3", [](const QString &p) { writeZeroPaddedTag(p, twoGiB); }, "zero padding"},
        {"chunky.wav", [](const QString &p) { writeZeroPaddedWav(p, 32044 + 5000 * 8, 5000, false, true); }, "chunks"},
    };
    for (const auto &refusal : refusals) {
        const QString path = QDir(dir).filePath(QString::fromLatin1(refusal.name));
        refusal.write(path);
        QElapsedTimer clock;
        clock.start();
        try {
            MediaProbe::hasAudioTrack(path);
            ADD_FAILURE() << "accepted " << refusal.name;
        } catch (const MediaError &e) {
            EXPECT_TRUE(e.reason().contains(QLatin1String(refusal.says))) << refusal.name << ": " << e.reason().toStdString();
        }
        EXPECT_LT(clock.elapsed(), 5000) << refusal.name;
    }
}

// Checks whose reads never return (FIFOs nobody writes, read as a hung mount's files
// would be) hold more threads than the checks run on, yet a later check runs at once;
// a stuck file checked again is refused without a thread, and once the reads return
// the stuck checks are let go.
TEST(Media, stuckFileChecksStarveNoLaterCheck)
{
    // Because these workers are shared, the exact stuckCount below also requires that no check
    // from an earlier test is still hanging.
    FileWorkers &threads = FileWorkers::shared();
    const QString dir = makeTempDir(QStringLiteral("stuck"));
    const auto blockingRead = [](const QString &fifo) {
        // The path is captured by value because the check goes on after its caller has stopped
        // waiting. The open blocks until a writer comes, and the read until there is a byte.
        return [fifo] {
            QFile hung(fifo);
            return hung.open(QIODevice::ReadOnly) && !hung.read(1).isEmpty();
        };
    };
    QStringList fifos;
    // Two more than kRunning, so the stuck checks would fill every place if they kept theirs. Each
    // wait ends after 200 ms with no value, which means no answer and differs from false.
    for (int i = 0; i < FileWorkers::kRunning + 2; ++i) {
        fifos << QDir(dir).filePath(QStringLiteral("hung-%1").arg(i));
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifos.last()).constData(), 0600), 0);
        EXPECT_EQ(threads.check(fifos.last(), std::chrono::milliseconds(200), blockingRead(fifos.last())), std::nullopt);
    }
    EXPECT_EQ(threads.stuckCount(), fifos.size());

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(threads.check(QStringLiteral("/a.wav"), std::chrono::seconds(5), [] { return true; }), true);
    bool ranAgain = false;
    // The first FIFO is still being read, so this call must come back without running its
    // function. Waiting out the 5 s would break the 2 s bound below.
    EXPECT_EQ(threads.check(fifos.first(), std::chrono::seconds(5), [&ranAgain] { return ranAgain = true; }),
              std::nullopt);
    EXPECT_FALSE(ranAgain);
    EXPECT_LT(clock.elapsed(), 2000);

    for (const QString &fifo : std::as_const(fifos)) {
        QFile writer(fifo);
        // This open meets the reader that is blocked in its own open, so both go on. The byte is
        // flushed when writer is destroyed at the end of the turn, and then the read returns.
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        writer.write("x");
    }
    EXPECT_TRUE(waitUntil([&] { return threads.stuckCount() == 0; }));
    // A plain false, not a missing value, shows that the function ran and that the path is free
    // again.
    EXPECT_EQ(threads.check(fifos.first(), std::chrono::seconds(5), [] { return false; }), false);
}

TEST(Media, copierDedupesIdenticalBytesAndKeepsDifferentContentApart)
{
    const QString dir = makeTempDir(QStringLiteral("copy"));
    const QString cache = makeTempDir(QStringLiteral("cache"));
    writeFloatWav(QDir(dir).filePath("b.wav"), tone(1));
    QFile::copy(QDir(dir).filePath("b.wav"), QDir(dir).filePath("a.wav"));
    QDir().mkpath(dir + "/other");
    writeFloatWav(QDir(dir).filePath("other/b.wav"), tone(1, 330));
    write(dir, "notes.txt", "plain text");
    QList<double> progress;
    AudioCopier copier;
    // a.wav is given twice but counted once: three distinct paths remain, hence steps of a third,
    // and the skipped text file takes one of them. b.wav is given first, yet the one copy bears
    // the name a.wav, so the order of the arguments does not decide which of two equal files gives
    // its name.
    const auto result = copier.importAudioContainingFiles(
        {dir + "/b.wav", dir + "/a.wav", dir + "/a.wav", dir + "/notes.txt"}, cache,
        [&](double f) { progress.append(f); }, {});
    ASSERT_EQ(result.importedFiles.size(), 1);
    EXPECT_EQ(QFileInfo(result.importedFiles.first()).fileName(), "a.wav");
    EXPECT_EQ(result.skippedItems, QStringList{"notes.txt"});
    EXPECT_EQ(progress, (QList<double>{1.0 / 3, 2.0 / 3, 1.0}));
    // Other bytes get a copy of their own. The name b.wav is still free in the cache, because the
    // first b.wav was covered by the a.wav copy.
    const auto second = copier.importAudioContainingFiles({dir + "/other/b.wav"}, cache, {}, {});
    EXPECT_EQ(QFileInfo(second.importedFiles.first()).fileName(), "b.wav");
    // The cache now holds a b.wav with other content. The match goes by bytes and not by name, so
    // the earlier a.wav copy comes back.
    const auto third = copier.importAudioContainingFiles({dir + "/b.wav"}, cache, {}, {});
    EXPECT_EQ(third.importedFiles, result.importedFiles) << "identical bytes reuse the first copy";
}

TEST(Media, slicesASixtyFiveMinuteFileIntoThreeAndReusesOnlyItsOwnSlices)
{
    const QString job = makeTempDir(QStringLiteral("slicing"));
    const QString original = job + "/original";
    QDir().mkpath(original);
    const QString source = original + "/long.wav";
    // 3900 s in slices of 30 minutes gives 0 to 1800, 1800 to 3600 and 3600 to 3900. The 8 kHz
    // rate keeps the long fixture at half the size it would have at 16 kHz.
    writeFloatWav(source, silence(65 * 60, 8000), 8000);
    // The ports are, in order, the slice length in minutes, the exporter and the duration reader.
    // An empty one leaves the slicer to its built-in way, so these slices are real files.
    AudioSlicer slicer(AudioSlicer::Ports{[] { return qint64(30); }, {}, {}});
    QList<double> progress;
    const auto slices = slicer.sliceAudioFiles({source}, [&](double f) { progress.append(f); }, {});
    ASSERT_EQ(slices.size(), 3);
    // Names count from 1, so index 2 is slice_3.
    EXPECT_EQ(QFileInfo(slices[2].url).fileName(), "long_30m_slice_3.m4a");
    EXPECT_DOUBLE_EQ(slices[1].startTime, 1800);
    EXPECT_DOUBLE_EQ(slices[2].endTime, 3900);
    EXPECT_EQ(progress, (QList<double>{1.0 / 3, 2.0 / 3, 1.0}));
    EXPECT_NEAR(MediaProbe::duration(slices[2].url), 300, 1);
    // Slices lie beside the original folder, under slices, and not among the sources.
    EXPECT_TRUE(slices[0].url.startsWith(job + "/slices/long_"));

    // A rerun exports nothing; a truncated leftover is exported again.
    int exports = 0;
    // Wraps the real export in a counter, so reuse shows as an export that did not happen.
    AudioSlicer counting(AudioSlicer::Ports{[] { return qint64(30); },
                                            [&](const QString &s, const QString &d, double a, double b,
                                                const std::function<bool()> &) {
                                                ++exports;
                                                MediaProbe::exportM4A(s, d, a, b);
                                            },
                                            {}});
    EXPECT_EQ(counting.sliceAudioFiles({source}, {}, {}).size(), 3);
    EXPECT_EQ(exports, 0);
    QFile third(slices[2].url);
    ASSERT_TRUE(third.open(QIODevice::ReadWrite));
    // The shortened slice stays in place under the right name, so reuse has to look at more than
    // existence. One new export means that the two whole slices were kept.
    third.resize(third.size() / 3);
    third.close();
    counting.sliceAudioFiles({source}, {}, {});
    EXPECT_EQ(exports, 1);
    EXPECT_NEAR(MediaProbe::duration(slices[2].url), 300, 1);

    // Another recording of the same name never picks up these slices.
    const QString otherJob = makeTempDir(QStringLiteral("slicing2"));
    QDir().mkpath(otherJob + "/original");
    // 61 minutes also makes three slices, of 1800, 1800 and 60 s. Their number therefore cannot
    // tell reuse from new work, but the export count can.
    writeFloatWav(otherJob + "/original/long.wav", silence(61 * 60, 8000), 8000);
    exports = 0;
    EXPECT_EQ(counting.sliceAudioFiles({otherJob + "/original/long.wav"}, {}, {}).size(), 3);
    EXPECT_EQ(exports, 3);

    // One more second leaves the path, the name and the number of slices as they were. Three new
    // exports show that reuse depends on more than the path.
    writeFloatWav(source, silence(65 * 60 + 1, 8000), 8000); // same path, new content
    exports = 0;
    counting.sliceAudioFiles({source}, {}, {});
    EXPECT_EQ(exports, 3);

    // A cancel stops the export under way, not only before the next slice; no half slice
    // stays. The cancel comes once the first export is writing (it asks whether to stop).
    QDir(AudioSlicer::sliceRoot(source)).removeRecursively();
    // The old slices had to go first: a slice that can be reused does not reach the exporter, and
    // the cancel is raised from inside it.
    CancellationSource stop;
    int started = 0;
    AudioSlicer cancelled(AudioSlicer::Ports{[] { return qint64(30); },
                                             [&](const QString &s, const QString &d, double a, double b,
                                                 const std::function<bool()> &stopRequested) {
                                                 ++started;
                                                 // Cancels at the first poll and then hands on the
                                                 // slicer's own answer, so the export stops only if
                                                 // stopRequested sees a cancel made after the export
                                                 // began.
                                                 MediaProbe::exportM4A(s, d, a, b, [&] {
                                                     stop.cancel();
                                                     return stopRequested();
                                                 });
                                             },
                                             {}});
    EXPECT_THROW(cancelled.sliceAudioFiles({source}, {}, stop.token()), CancellationError);
    EXPECT_EQ(started, 1) << "the first slice was exported to its end";
    QDirIterator left(AudioSlicer::sliceRoot(source), {"*.m4a"}, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(left.hasNext()) << left.next().toStdString();
}

// An MP3's announced duration runs past its last decoded sample (the last frame's
// padding): a silent minute cut into one-minute slices is one slice, not a failure on an
// empty tail. A source nothing decodes from is unreadable; a slice we cannot write is
// our failure, named without our working copy's name.
TEST(Media, aStreamEndingInsideItsAnnouncedDurationKeepsItsSlicesAndFailuresSayWhose)
{
    BRINTOVALE_REQUIRE_SERVICE("ffmpeg program", haveFfmpeg());
    const QString original = makeTempDir(QStringLiteral("tail")) + "/original";
    QDir().mkpath(original);
    const QString mp3 = QDir(original).filePath("quiet.mp3");
    ASSERT_EQ(runProgram("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "anullsrc=r=44100:cl=mono", "-t", "60", "-c:a", "libmp3lame", mp3},
                         120000),
              0);
    // A precondition: with slices of 60 s, an announced length above 60 calls for a second slice
    // from 60 s on, and that one would hold no samples.
    ASSERT_GT(MediaProbe::duration(mp3), 60.0) << "the fixture announces more than it holds";
    AudioSlicer slicer(AudioSlicer::Ports{[] { return qint64(1); }, {}, {}});
    const auto slices = slicer.sliceAudioFiles({mp3}, {}, {});
    ASSERT_EQ(slices.size(), 1);
    EXPECT_NEAR(MediaProbe::duration(slices[0].url), 60, 1);

    struct Case {
        const char *what;
        std::function<MediaError(const QString &source, const QString &slice)> error;
        // Counts from 0. When the very first range yields nothing, the source itself is at fault,
        // unlike the empty tail above, which is simply left out.
        int sliceThatFails;
        AudioErrorKind kind;
        const char *description; // empty: not compared
    };
    // The path inside the MediaError decides whose failure it is: an error that names the source
    // becomes invalidFormat, one that names the slice becomes slicingFailed.
    const Case cases[] = {
        {"no audio decodes at all", [](const QString &src, const QString &) { return MediaError::noAudioInRange(src); },
         0, AudioErrorKind::invalidFormat, ""},
        {"reading the source fails", [](const QString &src, const QString &) { return MediaError(src, "Invalid data"); },
         1, AudioErrorKind::invalidFormat, ""},
        {"writing the slice fails",
         [](const QString &, const QString &slice) { return MediaError(slice, "No space left on device"); }, 1,
         AudioErrorKind::slicingFailed, "音频切片失败: No space left on device"},
    };
    for (const Case &c : cases) {
        int exported = 0;
        AudioSlicer failing(AudioSlicer::Ports{[] { return qint64(1); },
                                               [&](const QString &src, const QString &slice, double, double,
                                                   const std::function<bool()> &) {
                                                   // Exports before the chosen one leave a one-byte
                                                   // file. The duration port gives 150 s for the
                                                   // source, so the ranges are 0 to 60, 60 to 120 and
                                                   // 120 to 150. For a slice it gives 0, so a leftover
                                                   // from an earlier case does not have the expected
                                                   // length.
                                                   if (exported++ == c.sliceThatFails)
                                                       throw c.error(src, slice);
                                                   write(QFileInfo(slice).absolutePath(), QFileInfo(slice).fileName(), "x");
                                               },
                                               [](const QString &path) { return path.endsWith(".m4a") ? 0.0 : 150.0; }});
        try {
            failing.sliceAudioFiles({mp3}, {}, {});
            ADD_FAILURE() << c.what;
        } catch (const AudioError &e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what;
            if (*c.description) {
                EXPECT_EQ(e.localizedDescription(), QString::fromUtf8(c.description)) << c.what;
            }
        }
    }
}

TEST(Media, sliceBoundariesAndZeroDuration)
{
    AudioSlicer::Ports ports{[] { return qint64(30); }, [](const QString &, const QString &d, double, double,
                                                          const std::function<bool()> &) {
                                 write(QFileInfo(d).absolutePath(), QFileInfo(d).fileName(), "x");
                             },
                             {}};
    double duration = 3600;
    // Reads the local variable by reference, so assigning it changes the source's length for the
    // next call on the same slicer.
    ports.duration = [&](const QString &path) { return path.endsWith(".m4a") ? 0.0 : duration; };
    AudioSlicer slicer(ports);
    const QString dir = makeTempDir(QStringLiteral("bounds")) + "/original";
    QDir().mkpath(dir);
    const QString src = write(dir, "s.wav", "x");
    // 3600 / 1800 is exactly 2: a boundary that falls on the end adds no empty third slice.
    EXPECT_EQ(slicer.sliceAudioFiles({src}, {}, {}).size(), 2);
    duration = 1800.5;
    const auto two = slicer.sliceAudioFiles({src}, {}, {});
    ASSERT_EQ(two.size(), 2);
    // Half a second past the boundary is kept as a slice of its own, from 1800 to 1800.5.
    EXPECT_DOUBLE_EQ(two[1].endTime - two[1].startTime, 0.5);
    duration = 0;
    // A source of length 0 is an error, whereas an empty list of sources gives an empty result.
    EXPECT_THROW(slicer.sliceAudioFiles({src}, {}, {}), AudioError);
    EXPECT_TRUE(slicer.sliceAudioFiles({}, {}, {}).isEmpty());

    duration = 120;
    // Each slice starts 55 - 0.8 = 54.2 s after the one before: at 0, 54.2 and 108.4. The third
    // would end at 163.4 and is cut to 120; a fourth would start at 162.6, past the end.
    const auto overlapping = slicer.sliceSingleAudioFile(src, 55, 0.8, {}, {});
    ASSERT_EQ(overlapping.size(), 3);
    EXPECT_NEAR(overlapping[1].startTime, 54.2, 1e-9);
    EXPECT_NEAR(overlapping[2].startTime, 108.4, 1e-9);
    EXPECT_DOUBLE_EQ(overlapping[2].endTime, 120);
    try {
        // With length and overlap both 0, each start would lie 0 s after the last and the end
        // would not be reached, so this length is refused.
        slicer.sliceSingleAudioFile(src, 0, 0, {}, {});
        FAIL();
    } catch (const AudioError &e) {
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("音频切片失败: 切片时长必须大于 0"));
    }
}

TEST(TranscriptStoreTest, rendersStampsOrdersSlicesAndPicksFreeNames)
{
    // Fractions are cut and not rounded, so 59.9 stays at 0:59. The hour appears from 3600 on, and
    // the minutes then take two digits: 3725 = 3600 + 2 * 60 + 5 gives 1:02:05.
    EXPECT_EQ(TranscriptStore::timestamp(59.9), "0:59");
    EXPECT_EQ(TranscriptStore::timestamp(60), "1:00");
    EXPECT_EQ(TranscriptStore::timestamp(3599), "59:59");
    EXPECT_EQ(TranscriptStore::timestamp(3600), "1:00:00");
    EXPECT_EQ(TranscriptStore::timestamp(3725), "1:02:05");

    // Neither deep nor out exists yet, so saving has to create both.
    const QString out = makeTempDir(QStringLiteral("store")) + "/deep/out";
    TranscriptStore store(out, TranscriptStore::Ports{{}, [] { return QStringLiteral("Qwen3-ASR 0.6B (4-bit)"); }});
    RecognitionResult first;
    first.language = QStringLiteral("zh");
    // The sequence indexes 7 and 3 do not fit the order, so the companion has to number the turns
    // anew. The second turn has no speaker and no words: it prints its stamp alone and a
    // placeholder. The blanks around the first text are trimmed.
    first.utterances = {RecognitionUtterance{QStringLiteral("A"), 0, 5, QStringLiteral(" 你好 "), 0.9, 7},
                        RecognitionUtterance{QString(), 65, 70, QStringLiteral(""), 0.8, 3}};
    RecognitionResult second = RecognitionResult::fromText(QStringLiteral("plain"));
    const QDateTime at(QDate(2025, 1, 31), QTime(8, 15));
    // Slice 1 is listed before slice 0, so the right order in the output must come from the slices
    // and not from the list.
    const QList<SliceResult> results{{AudioSlice{"/s2", "/o", 1, 1800, 1900}, second},
                                     {AudioSlice{"/s1", "/o", 0, 0, 1800}, first}};
    const QString md = store.saveImportedTranscript(results, {"/x/b.wav", "/y/a.wav"}, true, at, {});
    EXPECT_EQ(QFileInfo(md).fileName(), "2025-01-31_08-15-00.md");
    QFile f(md);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains("- Source Files:\n  - a.wav\n  - b.wav\n")) << text.toStdString();
    // The text plain came from fromText and is printed without a stamp, although its slice starts
    // at 1800 s.
    EXPECT_TRUE(text.contains("- Language: zh\n\n**[0:00] A:** 你好\n\n**[1:05]** [Empty transcript]\n\nplain\n\n"))
        << text.toStdString();
    QFile json(out + "/2025-01-31_08-15-00.json");
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const auto decoded = RecognitionResult::fromJson(QJsonDocument::fromJson(json.readAll()).object());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->utterances.size(), 3);
    // Two turns from slice 0 and one from slice 1 are numbered 0, 1, 2 through the whole
    // transcript.
    EXPECT_EQ(decoded->utterances[2].sequenceIndex, 2);
    EXPECT_EQ(decoded->language, "zh");

    // The same time makes the same name, which is taken, so Markdown and JSON move on to -2
    // together. A call without results or sources still writes both.
    const QString again = store.saveImportedTranscript({}, {}, false, at, {});
    EXPECT_EQ(QFileInfo(again).fileName(), "2025-01-31_08-15-00-2.md");
    EXPECT_TRUE(QFileInfo::exists(out + "/2025-01-31_08-15-00-2.json"));
}

// The companion of a speaker job counts the speakers of the whole transcript (labels
// are not reconciled across slices: the same label is the same name to its reader);
// a job that did not ask for speakers writes no count.
TEST(TranscriptStoreTest, theCompanionCountsTheSpeakersOfASpeakerJob)
{
    const QString out = makeTempDir(QStringLiteral("store-speakers"));
    TranscriptStore store(out, TranscriptStore::Ports{{}, [] { return QStringLiteral("m"); }});
    // An empty string stands for a turn without a label. With asked set, the slice carries a
    // speaker count, and its presence, not the labels, is what marks a speaker job.
    auto slice = [](std::initializer_list<const char *> labels, bool asked) {
        RecognitionResult r;
        for (const char *l : labels)
            r.utterances.append({*l ? std::optional<QString>(QString::fromLatin1(l)) : std::nullopt, 1, 2,
                                 QStringLiteral("words"), 0, 0});
        if (asked)
            r.speakerCount = RecognitionResult::countSpeakers(r.utterances);
        return r;
    };
    // Distinct labels are counted over all slices: two slices that know just spk_0 give 1, where
    // adding their counts would give 2. Zero differs from no value: a speaker job without labels
    // writes 0, while a job that did not ask writes no key, even if its turns have labels.
    const struct {
        const char *what;
        QList<RecognitionResult> slices;
        std::optional<int> count;
    } cases[] = {
        {"two slices, one label", {slice({"spk_0"}, true), slice({"spk_0", "spk_0"}, true)}, 1},
        {"two slices, two labels", {slice({"spk_0"}, true), slice({"spk_1"}, true)}, 2},
        {"fallback text, no label", {slice({""}, true)}, 0},
        {"silence", {slice({}, true)}, 0},
        {"speakers not asked", {slice({"spk_0"}, false)}, std::nullopt},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QList<SliceResult> results;
        for (const RecognitionResult &r : c.slices)
            results.append({AudioSlice{"/s", "/o", int(results.size()), 0, 10}, r});
        // The seconds grow by one per case, so the names run 09-00-00, 09-00-01 and so on, without
        // a -2 suffix. The third argument is the same for each case, so the difference in counts
        // comes from the slices alone.
        const QString md = store.saveImportedTranscript(results, {}, true, QDateTime(QDate(2025, 1, 31), QTime(9, 0, n++)), {});
        QFile json(QFileInfo(md).path() + u'/' + QFileInfo(md).completeBaseName() + ".json");
        ASSERT_TRUE(json.open(QIODevice::ReadOnly));
        const QByteArray bytes = json.readAll();
        const QJsonObject object = QJsonDocument::fromJson(bytes).object();
        EXPECT_EQ(RecognitionResult::fromJson(object)->speakerCount, c.count);
        EXPECT_EQ(object.contains(QStringLiteral("speakerCount")), c.count.has_value());
        // The file page reads only a long companion's head: the count comes before the turns.
        if (c.count) {
            // Looks at the raw bytes, because a parsed QJsonObject no longer tells in which order
            // the keys were written.
            EXPECT_LT(bytes.indexOf("\"speakerCount\":"), bytes.indexOf("\"utterances\":"));
        }
    }
}
