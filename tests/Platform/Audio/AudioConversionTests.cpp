#include "Platform/Audio/AudioResampler.h"
#include "Platform/Audio/WavFileWriter.h"
#include "tests/Support/TestSupport.h"
#include <QFile>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace brintovale;

namespace {
std::vector<float> sine(double rate, quint32 channels, qint64 frames, qint64 offset = 0)
{
    std::vector<float> out(static_cast<size_t>(frames * channels));
    for (qint64 i = 0; i < frames; ++i)
        for (quint32 c = 0; c < channels; ++c)
            out[static_cast<size_t>(i * channels + c)] =
                0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i + offset) / rate));
    return out;
}
} // namespace

TEST(AudioResampler, StereoBufferBecomesAbout683MonoFrames)
{
    EXPECT_EQ(AudioResampler::outputCapacity(48000, 2048), 714);
    // The filter state carries across buffers: streamed output equals one-shot output.
    AudioResampler streamed(48000, 2);
    AudioResampler whole(48000, 2);
    ASSERT_TRUE(streamed.isValid());
    std::vector<float> a, b;
    const auto input = sine(48000, 2, 2048 * 20);
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(streamed.process(input.data() + k * 2048 * 2, 2048, a));
    ASSERT_TRUE(whole.process(input.data(), 2048 * 20, b));
    ASSERT_TRUE(streamed.drain(a));
    ASSERT_TRUE(whole.drain(b));
    EXPECT_NEAR(static_cast<double>(a.size()), 2048.0 * 20 / 3, 2);
    ASSERT_EQ(a.size(), b.size());
    float maxDiff = 0;
    for (size_t i = 0; i < a.size(); ++i) maxDiff = std::max(maxDiff, std::abs(a[i] - b[i]));
    EXPECT_LT(maxDiff, 1e-4f);

    AudioResampler one(48000, 2);
    std::vector<float> single;
    ASSERT_TRUE(one.process(input.data(), 2048, single));
    ASSERT_TRUE(one.drain(single));
    EXPECT_NEAR(static_cast<double>(single.size()), 683, 2);

    AudioResampler bad(0, 2);
    EXPECT_FALSE(bad.isValid());
}

TEST(WavFileWriter, FileCutOffMidWriteStaysReadableInTheRepairLayout)
{
    const QString dir = test::makeTempDir(QStringLiteral("wav"));
    const QString path = dir + QStringLiteral("/recording.wav");
    QString error;
    auto writer = WavFileWriter::create(path, &error);
    ASSERT_TRUE(writer) << error.toStdString();
    const auto samples = sine(16000, 1, 1000);
    ASSERT_TRUE(writer->write(samples.data(), 1000, &error));
    ASSERT_TRUE(writer->write(samples.data(), 600, &error));

    // Copy the file while still open, as a crash would leave it.
    QFile::copy(path, dir + QStringLiteral("/cut.wav"));
    QFile cut(dir + QStringLiteral("/cut.wav"));
    ASSERT_TRUE(cut.open(QIODevice::ReadOnly));
    const QByteArray bytes = cut.readAll();
    ASSERT_GE(bytes.size(), 4096 + 1600 * 4);
    EXPECT_EQ(bytes.mid(4088, 4), QByteArray("data"));

    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(dir + QStringLiteral("/cut.wav")).constData(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    EXPECT_EQ(info.frames, 1600);
    std::vector<float> back(1600);
    EXPECT_EQ(sf_read_float(f, back.data(), 1600), 1600);
    EXPECT_FLOAT_EQ(back[100], samples[100]);
    sf_close(f);
}

TEST(WavFileWriter, UnwritableFolderIsAnError)
{
    QString error;
    EXPECT_FALSE(WavFileWriter::create(QStringLiteral("/nonexistent-dir/x/recording.wav"), &error));
    EXPECT_FALSE(error.isEmpty());
}
