#include "Platform/AudioFile/AudioFileError.h"
#include "Platform/AudioFile/AudioFileReader.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QStandardPaths>
#include <cmath>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

double rms(const std::vector<float> &v, size_t from, size_t to)
{
    double s = 0;
    for (size_t i = from; i < to; ++i)
        s += double(v[i]) * v[i];
    return std::sqrt(s / double(to - from));
}

AudioFileError::Kind errorKind(const QString &path)
{
    try {
        AudioFileReader::readMono(path);
    } catch (const AudioFileError &e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error for " << path.toStdString();
    return AudioFileError::Kind::readFailed;
}

} // namespace

TEST(AudioFileReaderTest, SixteenKilohertzMonoFloatComesBackBitForBit)
{
    const auto samples = concat({silence(0.25), tone(0.5, 300, 0.4f)});
    const QString path = makeTempDir() + QStringLiteral("/a.wav");
    writeFloatWav(path, samples);
    EXPECT_EQ(AudioFileReader::readMono(path), samples);

    const QString empty = makeTempDir() + QStringLiteral("/empty.wav");
    writeFloatWav(empty, {});
    EXPECT_TRUE(AudioFileReader::readMono(empty).empty());
}

TEST(AudioFileReaderTest, StereoAtFortyFourKilohertzIsAveragedAndResampled)
{
    const int rate = 44100;
    const auto left = tone(2.0, 440, 0.5f, rate);
    std::vector<float> interleaved;
    for (float s : left) {
        interleaved.push_back(s);
        interleaved.push_back(0.0f); // right channel silent: the average halves the level
    }
    const QString path = makeTempDir() + QStringLiteral("/stereo.wav");
    writeFloatWav(path, interleaved, rate, 2);
    const auto mono = AudioFileReader::readMono(path);
    EXPECT_NEAR(double(mono.size()), 2.0 * 16000, 4);
    EXPECT_NEAR(rms(mono, 4000, 28000), 0.25 / std::sqrt(2.0), 0.01);
}

TEST(AudioFileReaderTest, CompressedFormatsDecodeThroughTheRightLibrary)
{
    const QString sox = QStandardPaths::findExecutable(QStringLiteral("sox"));
    BRINTOVALE_REQUIRE_SERVICE("sox", !sox.isEmpty());
    const QString dir = makeTempDir();
    for (const char *ext : {"flac", "mp3", "ogg", "aiff"}) {
        SCOPED_TRACE(ext);
        const QString path = dir + QStringLiteral("/t.") + QLatin1String(ext);
        ASSERT_EQ(runProgram(sox, {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                   QStringLiteral("-c"), QStringLiteral("2"), path, QStringLiteral("synth"),
                                   QStringLiteral("1.5"), QStringLiteral("sine"), QStringLiteral("440"),
                                   QStringLiteral("vol"), QStringLiteral("0.5")}),
                  0);
        const auto mono = AudioFileReader::readMono(path);
        // Lossy codecs add priming samples; the length stays within a frame or two.
        EXPECT_NEAR(double(mono.size()), 1.5 * 16000, 0.08 * 16000);
        EXPECT_NEAR(rms(mono, 4000, 20000), 0.5 / std::sqrt(2.0), 0.05);
    }
}

TEST(AudioFileReaderTest, UnreadableFilesFailWithTheirKind)
{
    const QString dir = makeTempDir();
    EXPECT_EQ(errorKind(dir + QStringLiteral("/missing.wav")), AudioFileError::Kind::openFailed);
    writeFile(dir + QStringLiteral("/text.wav"), "this is not audio at all, just some words\n");
    EXPECT_EQ(errorKind(dir + QStringLiteral("/text.wav")), AudioFileError::Kind::openFailed);
    // A playlist is a container FFmpeg could follow to other files; it is refused.
    writeFile(dir + QStringLiteral("/list.m3u8"), "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n");
    EXPECT_EQ(errorKind(dir + QStringLiteral("/list.m3u8")), AudioFileError::Kind::openFailed);
}
