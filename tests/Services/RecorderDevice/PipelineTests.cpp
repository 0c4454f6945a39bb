/*
 * Checks the stages that recorder audio passes through: decoding an IMA block to 16-bit samples,
 * following the frame order of one run, writing samples to a WAV file, and the pipeline that takes
 * raw bytes through to a sink. The pipeline tests feed PCM payloads, so the decoder is exercised
 * apart from them. Frame offsets count samples, not bytes, at two bytes a sample. The sink and
 * pipeline tests write real files in a temporary directory and use recovery to ask what those
 * files hold.
 */
#include "Services/RecorderDevice/DravikPipeline.h"
#include "tests/Support/TestSupport.h"

#include <QFile>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace brintovale;

namespace {

// A plain IMA ADPCM encoder (the textbook DVI form), independent of the decoder
// under test: it tracks its own predictor exactly as a decoder must.
QByteArray encodeBlock(const std::vector<qint16> &samples, int index = 0)
{
    static const int steps[89] = {
        7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
        31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
        130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
        544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
        2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
        9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    static const int adjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
    QByteArray block(166, 0);
    // The first sample travels whole in the header, so 320 samples need just 319 codes; the input
    // must hold at least 320 values.
    int predictor = samples[0];
    block[0] = char(quint16(qint16(predictor)) & 0xFF);
    block[1] = char(quint16(qint16(predictor)) >> 8);
    block[2] = char(index);
    block[3] = 0x40;
    block[4] = 0x01;
    for (int i = 0; i < 319; ++i) {
        const int step = steps[index];
        // The difference is taken from the running predictor, not the previous sample, so later
        // codes correct rounding errors instead of letting them add up.
        int diff = samples[size_t(i + 1)] - predictor;
        int code = 0;
        if (diff < 0) {
            code = 8;
            diff = -diff;
        }
        // Worked at step 7 with a difference of 20: delta starts at 0, the three tests add 7, 3
        // and 1, and the result is code 7 with a delta of 11. The step index then rises by 8.
        int delta = step >> 3;
        if (diff >= step) { code |= 4; diff -= step; delta += step; }
        if (diff >= step >> 1) { code |= 2; diff -= step >> 1; delta += step >> 1; }
        if (diff >= step >> 2) { code |= 1; delta += step >> 2; }
        predictor = std::clamp(predictor + ((code & 8) ? -delta : delta), -32768, 32767);
        index = std::clamp(index + adjust[code], 0, 88);
        char &byte = block[6 + i / 2];
        // The earlier sample goes in the low nibble. With 319 codes the high nibble of byte 165
        // stays 0, which the decoder is expected to insist on.
        byte = char((i % 2 == 0) ? ((quint8(byte) & 0xF0) | code) : ((quint8(byte) & 0x0F) | (code << 4)));
    }
    return block;
}

std::vector<int> samplesOf(const QByteArray &pcm)
{
    std::vector<int> out;
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2)
        out.push_back(qint16(quint16(quint8(pcm[i])) | quint16(quint8(pcm[i + 1])) << 8));
    return out;
}

QByteArray block(qint16 predictor, quint8 index, QByteArray codes = QByteArray(160, 0))
{
    QByteArray b(6, 0);
    b[0] = char(quint16(predictor) & 0xFF);
    b[1] = char(quint16(predictor) >> 8);
    b[2] = char(index);
    b[3] = 0x40;
    b[4] = 0x01;
    return b + codes;
}

DravikFrame audio(quint32 run, quint32 seq, quint32 offset, QByteArray pcm)
{
    return DravikFrame{DravikFrame::audio, run, seq, offset, std::move(pcm)};
}

} // namespace

TEST(RecorderIMA, DecodesTheKnownBlocks)
{
    // Zero codes at index 0 add 7 >> 3 = 0, so the header's predictor repeats through the whole
    // block.
    EXPECT_EQ(samplesOf(DravikIMADecoder::decode(block(1000, 0))), std::vector<int>(320, 1000));

    QByteArray codes(160, 0);
    codes[0] = 0x07;
    // Code 7 at step 7 adds 11 and lifts the index to 8. The zero codes after it add step >> 3
    // while the index falls by one each time: 2 at step 16, 1 from step 14 down to step 8, then 0
    // at step 7, so the value settles at 20.
    std::vector<int> expected = {0, 11, 13, 14, 15, 16, 17, 18, 19, 20};
    expected.resize(320, 20);
    EXPECT_EQ(samplesOf(DravikIMADecoder::decode(block(0, 0, codes))), expected);

    // Code 7 at step 32767 would add 61436, so the second sample must stop at the 16-bit ceiling.
    const auto clamped = samplesOf(DravikIMADecoder::decode(block(32700, 88, codes)));
    EXPECT_EQ(clamped[0], 32700);
    EXPECT_EQ(clamped[1], 32767);
}

TEST(RecorderIMA, FollowsAReferenceEncoderOnASignal)
{
    std::vector<qint16> tone(320);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = qint16(9000 * std::sin(2 * M_PI * 440 * double(i) / 16000) + 3000 * std::sin(double(i) / 7));
    const auto decoded = samplesOf(DravikIMADecoder::decode(encodeBlock(tone)));
    ASSERT_EQ(decoded.size(), 320u);
    double error = 0;
    for (size_t i = 20; i < tone.size(); ++i) // past the step adaptation at the start
        error = std::max(error, std::abs(double(decoded[i] - tone[i])));
    EXPECT_LT(error, 1200) << "the decoder does not track the encoder's predictor";
    EXPECT_EQ(decoded[0], tone[0]);

    // Every code, at every step index, keeps the index in 0...88 (no exception, no wild jump).
    QByteArray wild(160, 0);
    for (int i = 0; i < 160; ++i)
        wild[i] = char(i % 2 ? 0x77 : 0xF8);
    // The last high nibble belongs to no sample, and a block with it set is refused, so the
    // pattern has to be cut here.
    wild[159] = 0x07;
    EXPECT_EQ(DravikIMADecoder::decode(block(0, 88, wild)).size(), 640);
}

TEST(RecorderIMA, RefusesMalformedBlocks)
{
    const QByteArray good = block(0, 0);
    auto with = [&](int at, char v) {
        QByteArray b = good;
        b[at] = v;
        return b;
    };
    // In order: one byte short, one byte long, an index past 88, sample counts of 321 and 576, a
    // non-zero byte 5, and a code in the unused last nibble.
    const QByteArray bad[] = {good.left(165), good + '\0', with(2, 89), with(3, 0x41), with(4, 0x02), with(5, 1),
                              with(165, 0x10)};
    for (const QByteArray &b : bad)
        EXPECT_THROW(DravikIMADecoder::decode(b), DravikIMAError) << b.size();
}

TEST(RecorderRun, ChecksRunOrderContinuityAndTerminal)
{
    using E = DravikRun::Event;
    auto kind = [](const E &e) { return int(e.index()); }; // 0 audio, 1 finished, 2 ignored, 3 invalid
    struct Case {
        const char *name;
        quint8 terminal;
        DravikFrame frame;
        int expected;
    };
    // Run 5 expects sequence 0 at offset 0 first. Another run's frame is ignored whatever its
    // position, which is why run 6 at 3 and 3 gives 2 rather than 3.
    const Case cases[] = {
        {"first audio", 6, audio(5, 0, 0, "ab"), 0},
        {"other run", 6, audio(6, 3, 3, "ab"), 2},
        {"sequence 1 first", 6, audio(5, 1, 0, "ab"), 3},
        {"odd payload", 6, audio(5, 0, 0, "abc"), 3},
        {"empty payload", 6, audio(5, 0, 0, ""), 3},
        {"usb takes endOfRun", 6, DravikFrame{6, 5, 0, 0, {}}, 1},
        {"usb refuses stopBoundary", 6, DravikFrame{10, 5, 0, 0, {}}, 3},
        {"ble refuses endOfRun", 10, DravikFrame{6, 5, 0, 0, {}}, 3},
        {"terminal with payload", 6, DravikFrame{6, 5, 0, 0, "x"}, 3},
        {"other type", 6, DravikFrame{DravikFrame::button, 5, 0, 0, {}}, 3},
    };
    for (const Case &c : cases) {
        // A fresh run for each row keeps a refused or terminal frame from affecting the next one.
        DravikRun run(5, c.terminal);
        EXPECT_EQ(kind(run.receive(c.frame)), c.expected) << c.name;
    }

    DravikRun run(5, 6);
    // Four bytes are two samples, so the run now expects sequence 1 at offset 2. The refused frame
    // at offset 3 must move nothing, or the terminal at 1 and 2 would not be accepted.
    EXPECT_EQ(kind(run.receive(audio(5, 0, 0, "abcd"))), 0);
    EXPECT_EQ(kind(run.receive(audio(5, 1, 3, "ab"))), 3); // skips one sample
    EXPECT_EQ(kind(run.receive(DravikFrame{6, 5, 1, 2, {}})), 1);
    EXPECT_EQ(kind(run.receive(audio(5, 1, 2, "ab"))), 3); // finished
    EXPECT_EQ(kind(run.receive(audio(4, 0, 0, "ab"))), 2);
}

TEST(RecorderSink, ConvertsWritesAndReportsWhatTheFileHolds)
{
    const QString dir = test::makeTempDir(QStringLiteral("sink"));
    const QString path = dir + QStringLiteral("/a.wav");
    DravikAudioSink sink(path, DravikAudioSink::FileIO::standard());
    EXPECT_EQ(sink.recovery(), CaptureFailure::Recovery::empty());
    // The explicit length keeps the leading zero byte from ending the literal. Read low byte
    // first, the samples are -32768 and 32767, both divided by 32768.
    const auto floats = sink.append(QByteArray("\x00\x80\xFF\x7F", 4));
    EXPECT_EQ(floats, (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
    // 642 bytes are 321 samples, one more than the append of 640 accepted below, and 3 bytes split
    // a sample. Neither may add to the file: 2 + 320 gives the 322 expected later.
    EXPECT_THROW(sink.append(QByteArray(642, 0)), DravikAudioSinkError);
    EXPECT_THROW(sink.append(QByteArray(3, 0)), DravikAudioSinkError);
    EXPECT_EQ(sink.append(QByteArray(640, 0)).size(), 320u);
    // Never closed, as after a crash: the header already says how long the file is.
    EXPECT_EQ(sink.recovery(), CaptureFailure::Recovery::audio(322));
    sink.close();
    EXPECT_THROW(sink.append(QByteArray(2, 0)), DravikAudioSinkError);

    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    sf_close(f);

    // A file cut short after the sink wrote: the last frame cannot be read.
    auto io = DravikAudioSink::FileIO::standard();
    struct Truncated : DravikAudioFileReader {
        qint64 length() const override { return 10; }
        bool readFrame(qint64 pos) override { return pos < 5; }
    };
    // Replaces reading alone; writing keeps the standard functions. The reader claims 10 frames
    // but can read just 0 to 4, so recovery must not vouch for a length.
    io.openForReading = [](const QString &) { return std::make_unique<Truncated>(); };
    DravikAudioSink cut(dir + QStringLiteral("/b.wav"), io);
    cut.append(QByteArray(4, 0));
    EXPECT_EQ(cut.recovery(), CaptureFailure::Recovery::unverifiedArtifact());
}

TEST(RecorderPipeline, WritesARunAndRefusesWhatBreaksIt)
{
    const QString dir = test::makeTempDir(QStringLiteral("pipe"));
    auto make = [&](const QString &name, std::vector<float> *seen = nullptr) {
        auto sink = std::make_unique<DravikAudioSink>(dir + name, DravikAudioSink::FileIO::standard());
        return std::make_unique<DravikPipeline>(5, DravikFrame::endOfRun, std::move(sink),
                                                [seen](const std::vector<float> &s) {
                                                    // The callback keeps a bare pointer, so the vector
                                                    // must outlive the pipeline.
                                                    if (seen) seen->insert(seen->end(), s.begin(), s.end());
                                                });
    };
    std::vector<float> seen;
    auto pipe = make(QStringLiteral("/ok.wav"), &seen);
    // 640 bytes are 320 samples, so the second frame starts at 320, and the end frame names the
    // next sequence, 2, and the total, 640. All four frames arrive in one call.
    QByteArray bytes = *DravikProtocol::encode(audio(5, 0, 0, QByteArray(640, 0))) +
                       *DravikProtocol::encode(audio(5, 1, 320, QByteArray(640, 0))) +
                       *DravikProtocol::encode(DravikFrame{DravikFrame::hello, 0, 0, 0, {}}) + // another run's: skipped
                       *DravikProtocol::encode(DravikFrame{DravikFrame::endOfRun, 5, 2, 640, {}});
    pipe->accept(bytes);
    EXPECT_TRUE(pipe->isFinished());
    EXPECT_EQ(seen.size(), 640u);
    EXPECT_EQ(pipe->sink().recovery(), CaptureFailure::Recovery::audio(640));
    // Once the run has finished even empty input is an error, while interrupt is still allowed.
    EXPECT_THROW(pipe->accept(QByteArray()), DravikPipelineError);
    EXPECT_NO_THROW(pipe->interrupt());

    // A bad checksum fails the call even though the same bytes complete a good frame.
    auto corrupt = make(QStringLiteral("/corrupt.wav"));
    QByteArray damaged = *DravikProtocol::encode(audio(5, 0, 0, "abcd"));
    damaged[21] = char(damaged[21] ^ 1);
    try {
        corrupt->accept(damaged + *DravikProtocol::encode(audio(5, 0, 0, "abcd")));
        ADD_FAILURE() << "no error";
    } catch (const DravikPipelineError &e) {
        EXPECT_EQ(e.errorCase, DravikPipelineError::Case::corruptFrame);
    }
    // Had the intact copy of sequence 0 been written, this would be 1.
    EXPECT_EQ(corrupt->writtenNextSequence(), 0u);

    auto invalid = make(QStringLiteral("/invalid.wav"));
    // Sequence 1 cannot open a run; after that refusal interrupt must still bring the pipeline to
    // its finished state.
    EXPECT_THROW(invalid->accept(*DravikProtocol::encode(audio(5, 1, 0, "ab"))), DravikPipelineError);
    invalid->interrupt();
    EXPECT_TRUE(invalid->isFinished());
}
