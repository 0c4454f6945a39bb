/*
 * Checks the recorder's wire format from both ends: encode against fixed byte strings, and
 * DravikParser against streams that are split, noisy, damaged or cut short. The helpers build
 * frames, encode turns them into bytes, and append must give back equal frames. A parser keeps
 * unfinished bytes between calls, so each scenario starts with a parser of its own.
 */
#include "Services/RecorderDevice/DravikProtocol.h"

#include <QStringBuilder>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

DravikFrame frame(quint8 type, quint32 run, quint32 seq, quint32 offset, QByteArray payload = {})
{
    return DravikFrame{type, run, seq, offset, std::move(payload)};
}

// Three frames of different shapes back to back.
QByteArray stream(std::vector<DravikFrame> &frames)
{
    frames = {frame(DravikFrame::hello, 0, 0, 0, "AI-DRAVIK/1"), frame(DravikFrame::audio, 9, 0, 0, QByteArray(640, 'x')),
              frame(DravikFrame::endOfRun, 9, 1, 320)};
    QByteArray bytes;
    for (const auto &f : frames)
        bytes += *DravikProtocol::encode(f);
    return bytes;
}

} // namespace

TEST(RecorderProtocol, EncodesTheKnownVectors)
{
    EXPECT_EQ(DravikProtocol::crc32(QByteArray("123456789")), 0xCBF43926u);
    EXPECT_EQ(DravikProtocol::crc32(QByteArray()), 0u);
    // Run 7 appears as 07 00 00 00, low byte first. With no payload the frame is its 20-byte
    // header plus a 4-byte CRC.
    EXPECT_EQ(*DravikProtocol::encode(frame(DravikFrame::beginCapture, 7, 0, 0)),
              hex("44 52 4B 31 03 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 A6 3F 60 FA"));
    EXPECT_EQ(*DravikProtocol::encode(frame(DravikFrame::status, 0, 0, 0, QByteArray(1, 2))),
              hex("44 52 4B 31 07 00 01 00 000000000000000000000000 02 3C 12 C3 B4"));
    // 640 payload bytes are the limit: 20 + 640 + 4 = 664. One byte more yields no frame.
    EXPECT_EQ(DravikProtocol::encode(frame(DravikFrame::audio, 1, 0, 0, QByteArray(640, 1)))->size(), 664);
    EXPECT_FALSE(DravikProtocol::encode(frame(DravikFrame::audio, 1, 0, 0, QByteArray(641, 1))));
}

TEST(RecorderProtocol, ByteAtATimeGivesTheSameFramesAsOneCall)
{
    std::vector<DravikFrame> expected;
    const QByteArray bytes = stream(expected);
    DravikParser whole;
    EXPECT_EQ(whole.append(bytes), expected);

    DravikParser single;
    std::vector<DravikFrame> got;
    for (char c : bytes) {
        for (auto &f : single.append(QByteArray(1, c)))
            got.push_back(f);
        // The largest frame has 664 bytes, so at most 663 can wait for the byte that completes it.
        EXPECT_LE(single.bufferedBytes(), 663);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(single.rejectedFrames(), 0);
}

TEST(RecorderProtocol, SkipsNoiseAndResynchronisesAfterDamage)
{
    const DravikFrame good = frame(DravikFrame::button, 0, 4, 0, QByteArray(1, 2));
    const QByteArray goodBytes = *DravikProtocol::encode(good);
    QByteArray reserved = *DravikProtocol::encode(frame(DravikFrame::audio, 1, 0, 0, "abcd"));
    reserved[5] = 1;
    QByteArray tooLong = *DravikProtocol::encode(frame(DravikFrame::audio, 1, 0, 0, "abcd"));
    // 641 is 0x0281, stored as 81 02. The parser must reject the header at once, as that much
    // payload never arrives.
    tooLong[6] = char(641 & 0xFF);
    tooLong[7] = char(641 >> 8);
    QByteArray flipped = *DravikProtocol::encode(frame(DravikFrame::audio, 1, 0, 0, "abcdefgh"));
    // Byte 22 is the third payload byte; the header stays valid, so the checksum has to reveal the
    // damage.
    flipped[22] = char(flipped[22] ^ 0x10);

    struct Case {
        const char *name;
        QByteArray before;
        int rejected;
    };
    // The noise ends in DRK, three of the four magic bytes, right before a real frame. Skipped
    // noise does not count as a rejected frame.
    const Case cases[] = {
        {"noise", QByteArray("\x00\xFFxyzDRK", 8), 0},
        {"reserved byte 1", reserved, 1},
        {"length 641", tooLong, 1},
        {"payload bit flip", flipped, 1},
    };
    for (const Case &c : cases) {
        DravikParser p;
        EXPECT_EQ(p.append(c.before + goodBytes), std::vector<DravikFrame>{good}) << c.name;
        EXPECT_EQ(p.rejectedFrames(), c.rejected) << c.name;
    }
}

TEST(RecorderProtocol, WaitsForACutFrameAndIgnoresTheMagicInsideAPayload)
{
    const DravikFrame f = frame(DravikFrame::audio, 3, 0, 0, QByteArray("xxDRK1DRK1yy"));
    const QByteArray bytes = *DravikProtocol::encode(f);
    DravikParser p;
    // The cut at 25 leaves the header and "xxDRK", so the parser has to wait inside the payload.
    EXPECT_TRUE(p.append(bytes.left(25)).empty());
    EXPECT_EQ(p.append(bytes.mid(25) + bytes), (std::vector<DravikFrame>{f, f}));
    EXPECT_EQ(p.rejectedFrames(), 0);
}
