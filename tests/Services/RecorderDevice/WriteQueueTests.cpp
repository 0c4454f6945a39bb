/*
 * Drives the Bluetooth write queue by hand, without a radio. Frames enter through enqueue or
 * enqueueTheme, nextWrite hands out one chunk with an id, and didWrite or rejectThemeWrite settles
 * that chunk before the next can follow. The tests check the order, the limits on held frames and
 * when the outcome callbacks fire. The last test covers the capability parsed from an identity
 * string.
 */
#include "Services/RecorderDevice/DravikBLEWriteQueue.h"

#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// The sequence comes last here, after the payload, and the sample offset stays 0.
DravikFrame f(quint8 type, quint32 run = 0, QByteArray payload = {}, quint32 seq = 0)
{
    return DravikFrame{type, run, seq, 0, std::move(payload)};
}
DravikFrame status(quint8 s) { return f(DravikFrame::status, 0, QByteArray(1, char(s))); }
DravikFrame ack(quint32 run, char byte = 1) { return f(DravikFrame::acceptedPrefix, run, QByteArray(1, byte)); }

// Writes everything out in order and returns the frame types as they completed.
std::vector<quint8> drain(DravikBLEWriteQueue &q, int length = 1000)
{
    std::vector<quint8> out;
    // Each write is confirmed before the next is asked for, since the queue allows one in flight.
    // A frame sent in several chunks is listed once, at its last chunk.
    while (auto w = q.nextWrite(length)) {
        if (w->completesFrameIfSubmitted) out.push_back(w->frameType);
        q.didWrite(w->id, true);
    }
    return out;
}

} // namespace

TEST(RecorderWriteQueue, CoalescesHeartbeatsAndKeepsRoomForStopAndAck)
{
    DravikBLEWriteQueue q;
    // Each status replaces the one still waiting, so 20 calls leave one frame, holding the last
    // value: 19 % 6 = 1.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(q.enqueue(status(quint8(i % 6)), {}));
    EXPECT_EQ(q.held(), 1);
    auto w = q.nextWrite(100);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->completesFrameIfSubmitted->payload, QByteArray(1, char(19 % 6)));
    q.didWrite(w->id, true);

    ASSERT_TRUE(q.enqueue(status(1), {}));
    // Themes do not replace each other here: 15 of them and the heartbeat make 16, where ordinary
    // frames are refused.
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(q.enqueue(f(DravikFrame::theme, 0, {}, quint32(i)), {}));
    EXPECT_EQ(q.held(), 16);
    EXPECT_FALSE(q.enqueue(f(DravikFrame::beginCapture, 3), {}));
    EXPECT_TRUE(q.enqueue(f(DravikFrame::stop, 3), {})); // evicts the heartbeat
    EXPECT_EQ(q.held(), 16);
    // An ack and a stop may still enter above 16, up to 18; after that even a stop is refused.
    EXPECT_TRUE(q.enqueue(ack(3), {}));
    EXPECT_TRUE(q.enqueue(f(DravikFrame::stop, 4), {}));
    EXPECT_EQ(q.held(), 18);
    EXPECT_FALSE(q.enqueue(f(DravikFrame::stop, 5), {}));
    EXPECT_FALSE(q.enqueue(ack(9, 0), {}));
}

TEST(RecorderWriteQueue, OrdersAcksAndStopsButNeverAheadOfTheirRunsBegin)
{
    DravikBLEWriteQueue q;
    q.enqueue(status(2), {});
    q.enqueue(f(DravikFrame::beginCapture, 7), {});
    q.enqueue(f(DravikFrame::stop, 7), {});  // waits for its beginCapture
    q.enqueue(f(DravikFrame::stop, 6), {});  // another run's: goes first
    q.enqueue(ack(6), {});                   // behind the stop of its own run
    q.enqueue(ack(8), {});                   // overtakes everything
    // By run: ack 8, stop 6, ack 6, beginCapture 7, stop 7. The status was queued first and leaves
    // last.
    EXPECT_EQ(drain(q), (std::vector<quint8>{8, 5, 8, 3, 5, 7}));
}

TEST(RecorderWriteQueue, ChunksFramesAndFailsEverythingOnAFailedWrite)
{
    DravikBLEWriteQueue q;
    std::vector<bool> outcomes;
    // 16 payload bytes and 24 of framing make 40, exactly two writes of 20.
    ASSERT_TRUE(q.enqueue(f(DravikFrame::negotiate, 0, QByteArray(16, 'n')), [&](bool ok) { outcomes.push_back(ok); }));
    auto first = q.nextWrite(20);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data.size(), 20);
    EXPECT_FALSE(first->completesFrameIfSubmitted);
    EXPECT_FALSE(q.nextWrite(20)) << "one write in flight at a time";
    // An unknown id is refused and leaves the write in flight untouched, so the real id still
    // works next.
    EXPECT_FALSE(q.didWrite(QUuid::createUuid(), true));
    EXPECT_TRUE(q.didWrite(first->id, true));
    auto second = q.nextWrite(20);
    ASSERT_TRUE(second && second->completesFrameIfSubmitted);
    EXPECT_EQ(second->data.size(), 20);
    // Handing out the last chunk is not yet success; the callback waits for didWrite.
    EXPECT_TRUE(outcomes.empty());
    q.didWrite(second->id, true);
    EXPECT_EQ(outcomes, std::vector<bool>{true});

    outcomes.clear();
    q.enqueue(f(DravikFrame::stop, 1), [&](bool ok) { outcomes.push_back(ok); });
    q.enqueue(f(DravikFrame::beginCapture, 2), [&](bool ok) { outcomes.push_back(ok); });
    // The stop has 24 bytes, so this write is only part of it. Its failure fails both the stop and
    // the beginCapture still waiting, and closes the queue for good.
    auto w = q.nextWrite(10);
    q.didWrite(w->id, false);
    EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
    EXPECT_TRUE(q.isCancelled());
    EXPECT_FALSE(q.enqueue(status(0), {}));
}

TEST(RecorderWriteQueue, ThemeIsBestEffort)
{
    DravikBLEWriteQueue q;
    const DravikFrame theme = f(DravikFrame::theme, 0, QByteArray(10, 1), 1);
    EXPECT_FALSE(q.enqueueTheme(theme, 20, {})); // 34 bytes do not fit one write
    // Length is no obstacle here; this theme differs in having run 3 and sequence 0.
    EXPECT_FALSE(q.enqueueTheme(f(DravikFrame::theme, 3, QByteArray(10, 1)), 100, {}));
    q.enqueue(status(0), {});
    EXPECT_FALSE(q.enqueueTheme(theme, 100, {})) << "only into an idle queue";
    drain(q);

    std::vector<bool> outcomes;
    ASSERT_TRUE(q.enqueueTheme(theme, 100, [&](bool ok) { outcomes.push_back(ok); }));
    // A theme is not split: its 34 bytes exceed 20, so it is dropped and its callback gets false.
    // The queue stays usable, as the next enqueueTheme shows.
    EXPECT_FALSE(q.nextWrite(20)); // the radio's length shrank: dropped
    EXPECT_EQ(outcomes, std::vector<bool>{false});

    ASSERT_TRUE(q.enqueueTheme(theme, 100, [&](bool ok) { outcomes.push_back(ok); }));
    auto w = q.nextWrite(100);
    EXPECT_TRUE(w->bestEffortTheme);
    // Unlike didWrite with false, this gives up the theme alone. outcomes was not cleared, so it
    // now holds two failures.
    EXPECT_TRUE(q.rejectThemeWrite(w->id));
    EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
    EXPECT_FALSE(q.isCancelled()) << "a refused theme does not fail the link";
}

TEST(RecorderCapability, MapsIdentitiesAndTokens)
{
    using K = DravikBLERecordingCapability::Kind;
    const QByteArray v4("AI-DRAVIK/BLE-IMA/4");
    const QByteArray token = QByteArray::fromHex("0102030405060708090a0b0c");
    EXPECT_EQ(DravikBLERecordingCapability::fromIdentity("AI-DRAVIK/BLE-IMA/2")->kind, K::singleRun);
    EXPECT_EQ(DravikBLERecordingCapability::fromIdentity("AI-DRAVIK/BLE-IMA/3")->kind, K::guardedMultiRun);
    const auto r = DravikBLERecordingCapability::fromIdentity(v4 + token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->token, token);
    // The 12 token bytes follow a five-byte prefix; the singleRun payload below has a different
    // first byte and no token.
    EXPECT_EQ(r->payload(), QByteArray::fromHex("0602400100") + token);
    EXPECT_EQ(DravikBLERecordingCapability::fromIdentity("AI-DRAVIK/BLE-IMA/2")->payload(), QByteArray::fromHex("0402400100"));
    // Neither the first eight nor the last four token bytes may be all zero, the token must have
    // its full 12 bytes, and nothing may trail a version 2 identity.
    const QByteArray bads[] = {QByteArray(v4 + QByteArray(12, 0)), QByteArray(v4 + QByteArray(8, 0) + "\x01\x01\x01\x01"),
                               QByteArray(v4 + "\x01\x01\x01\x01\x01\x01\x01\x01" + QByteArray(4, 0)),
                               QByteArray(v4 + token.left(11)), QByteArray("AI-DRAVIK/BLE-IMA/2x"), QByteArray("AI-DRAVIK/1")};
    for (const QByteArray &bad : bads)
        EXPECT_FALSE(DravikBLERecordingCapability::fromIdentity(bad)) << bad.toHex().toStdString();
}
