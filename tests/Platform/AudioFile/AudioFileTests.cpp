#include "Platform/AudioFile/AudioFileError.h"
#include "Platform/AudioFile/AudioFileReader.h"
#include "tests/Support/HostileMediaFixtures.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cmath>
#include <limits>
#include <sys/resource.h>
#include <unistd.h>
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

QByteArray bytes(std::initializer_list<quint32> values)
{
    QByteArray out;
    for (quint32 v : values)
        out.append(char(v & 0xff));
    return out;
}
QByteArray be32(quint32 v) { return bytes({v >> 24, v >> 16, v >> 8, v}); }
QByteArray le32(quint32 v) { return bytes({v, v >> 8, v >> 16, v >> 24}); }
QByteArray le16(quint16 v) { return bytes({v, quint32(v) >> 8}); }

// Reads the file with the address space limited to 1 GB above what the process maps
// already; exits 0 when it comes back empty without an allocation failure.
[[noreturn]] void readUnderAddressLimit(const QString &path)
{
    QFile status(QStringLiteral("/proc/self/statm"));
    status.open(QIODevice::ReadOnly);
    const qint64 pages = status.readAll().split(' ').value(0).toLongLong();
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
    try {
        std::exit(AudioFileReader::readMono(path).empty() ? 0 : 1);
    } catch (...) {
        std::exit(2);
    }
}

// A mono 32-bit float WAV written byte by byte, whatever its header claims.
QByteArray floatWav(quint32 rate, const std::vector<float> &samples)
{
    QByteArray data(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
    const QByteArray fmt = le16(3) + le16(1) + le32(rate) + le32(rate * 4) + le16(4) + le16(32);
    return "RIFF" + le32(quint32(4 + 8 + fmt.size() + 8 + data.size())) + "WAVE" + "fmt " + le32(quint32(fmt.size()))
           + fmt + "data" + le32(quint32(data.size())) + data;
}

// A mono 16-bit AIFF at 1 Hz (the rate is an 80-bit extended float: 1.0).
QByteArray oneHertzAiff(quint32 frames)
{
    const QByteArray comm = QByteArray::fromHex("0001") + be32(frames) + QByteArray::fromHex("0010")
                            + QByteArray::fromHex("3fff8000000000000000");
    const QByteArray ssnd = be32(0) + be32(0) + QByteArray(qsizetype(frames) * 2, '\0');
    const QByteArray body = "AIFF" + QByteArray("COMM") + be32(quint32(comm.size())) + comm + "SSND"
                            + be32(quint32(ssnd.size())) + ssnd;
    return "FORM" + be32(quint32(body.size())) + body;
}

// A FLAC stream whose header claims 2^32 samples and that holds no audio frame at all.
QByteArray flacClaimingFourBillionSamples()
{
    // STREAMINFO: block sizes 4096, frame sizes unknown, 16000 Hz, mono, 16 bit, 2^32 samples, no MD5.
    const quint64 packed = (quint64(16000) << 44) | (quint64(0) << 41) | (quint64(15) << 36) | (quint64(1) << 32);
    QByteArray info = QByteArray::fromHex("10001000000000000000");
    for (int shift = 56; shift >= 0; shift -= 8)
        info.append(char(packed >> shift));
    info.append(QByteArray(16, '\0'));
    return "fLaC" + QByteArray::fromHex("80000022") + info;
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

TEST(AudioFileReaderTest, HostileRatesAreRefusedBeforeAnyRateChange)
{
    const QString dir = makeTempDir();
    writeFile(dir + QStringLiteral("/1hz.wav"), floatWav(1, std::vector<float>(16384, 0.25f)));
    writeFile(dir + QStringLiteral("/1hz.aiff"), oneHertzAiff(16384));
    writeFile(dir + QStringLiteral("/fast.wav"), floatWav(2000000000u, std::vector<float>(64, 0.25f)));
    for (const char *name : {"1hz.wav", "1hz.aiff", "fast.wav"}) {
        SCOPED_TRACE(name);
        try {
            AudioFileReader::readMono(dir + u'/' + QLatin1String(name));
            ADD_FAILURE() << "accepted";
        } catch (const AudioFileError &e) {
            EXPECT_EQ(e.kind(), AudioFileError::Kind::openFailed);
            EXPECT_TRUE(e.message().contains(QStringLiteral("不支持的采样率"))) << e.message().toStdString();
        }
    }
}

TEST(AudioFileReaderTest, NonFiniteSamplesBecomeSilence)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const QString path = makeTempDir() + QStringLiteral("/nan.wav");
    writeFile(path, floatWav(16000, {0.1f, nan, inf, -inf, 0.2f}));
    EXPECT_EQ(AudioFileReader::readMono(path), (std::vector<float>{0.1f, 0, 0, 0, 0.2f}));
    // Through the rate change too: nothing non-finite reaches the caller.
    const auto resampled = AudioFileReader::readMono(path, 8000);
    EXPECT_TRUE(std::all_of(resampled.begin(), resampled.end(), [](float v) { return std::isfinite(v); }));
}

// The claim of 2^32 samples must not become a 16 GB reservation: the read runs under an
// address-space limit of 1 GB above what the process already maps.
TEST(AudioFileReaderTest, HeaderClaimsDoNotDecideAllocations)
{
    const QString path = makeTempDir() + QStringLiteral("/claim.flac");
    writeFile(path, flacClaimingFourBillionSamples());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readUnderAddressLimit(path), ::testing::ExitedWithCode(0), "");
}

static bool everySampleFinite(const std::vector<float> &v)
{
    return std::all_of(v.begin(), v.end(), [](float s) { return std::isfinite(s); });
}

// Finite samples far beyond any real level overflowed the rate change into infinities.
TEST(AudioFileReaderTest, HugeFiniteFloatSamplesComeBackFinite)
{
    const QString path = makeTempDir() + QStringLiteral("/huge.wav");
    writeFile(path, hugeFloatWav());
    const auto mono = AudioFileReader::readMono(path);
    EXPECT_NEAR(double(mono.size()), 132.0 * 16000 / 44100, 2);
    EXPECT_FALSE(mono.empty());
    EXPECT_TRUE(everySampleFinite(mono));
    const auto native = AudioFileReader::readMono(path, 44100);
    ASSERT_EQ(native.size(), 132u);
    EXPECT_TRUE(std::all_of(native.begin(), native.end(),
                            [](float v) { return std::fabs(v) <= AudioFileReader::kSampleLimit; }));
    const std::vector<float> wild{3.0e38f, -3.0e38f, std::numeric_limits<float>::quiet_NaN(), 1.0e30f};
    EXPECT_TRUE(everySampleFinite(AudioFileReader::resample(wild, 44100, 16000)));
}

// A stream whose frames change their channel count crashed the converter that was made
// for the count the container announced.
TEST(AudioFileReaderTest, FramesThatChangeTheirChannelCountAreEachConverted)
{
    const QString path = makeTempDir() + QStringLiteral("/switch.w64");
    writeFile(path, channelSwitchingWave64());
    const auto mono = AudioFileReader::readMono(path);
    // 18 frames of 384 samples at 32 kHz, give or take the decoder's first frame.
    EXPECT_NEAR(double(mono.size()), 18 * 384 / 2.0, 400);
    EXPECT_TRUE(everySampleFinite(mono));
}

// A preallocated recording: one second of audio, then 2 GiB of zeros the demuxer would
// walk eight bytes at a time. The FFmpeg route refuses it at once.
TEST(AudioFileReaderTest, AZeroPaddedWaveIsAnsweredAtOnce)
{
    const QString path = makeTempDir() + QStringLiteral("/padded.wav");
    writeZeroPaddedWav(path, qint64(2) << 30);
    QElapsedTimer clock;
    clock.start();
    try {
        const auto mono = AudioFileReader::readMono(path);
        EXPECT_GE(mono.size(), 16000u); // libsndfile reads the data chunk it names
        EXPECT_TRUE(everySampleFinite(mono));
    } catch (const AudioFileError &e) {
        EXPECT_EQ(e.kind(), AudioFileError::Kind::openFailed) << e.message().toStdString();
    }
    EXPECT_LT(clock.elapsed(), 5000);
}
