/*
 * Simulates both the Bluetooth central that the code under test drives and the recorder beyond it.
 * FakeCentral keeps just a pointer to the peripheral, which owns the state and schedules events on
 * its clock through later. Host bytes pass from write to received, which parses them into frames
 * and answers through notify, cut into valueUpdated chunks. Closing clears the shared events, so
 * callbacks still queued find no handler to call.
 */
#include "tests/Services/RecorderDevice/FakePeripheral.h"

namespace brintovale::test {

class FakeCentral : public BleCentral {
public:
    explicit FakeCentral(FakePeripheral *p) : m_p(p) {}
    void start(Events events) override
    {
        m_p->events = std::move(events);
        // Captures the peripheral, not this, so a queued callback outlives the central; the
        // peripheral must still exist when it runs. The radio state is read at that moment, not
        // now.
        m_p->later([p = m_p] { if (p->events.radioStateChanged) p->events.radioStateChanged(p->radio); });
    }
    BleRadioState radioState() const override { return m_p->radio; }
    bool knowsPeripheral() const override { return m_p->known; }
    void connectPeripheral() override
    {
        m_p->later([p = m_p] { if (p->events.connected) p->events.connected(); });
    }
    void discoverService() override
    {
        m_p->later([p = m_p] { if (p->events.serviceDiscovered) p->events.serviceDiscovered(true, std::nullopt); });
    }
    void discoverCharacteristics() override
    {
        m_p->later([p = m_p] {
            if (p->events.characteristicsDiscovered) p->events.characteristicsDiscovered(true, true, std::nullopt);
        });
    }
    void enableNotifications() override
    {
        m_p->later([p = m_p] {
            if (p->events.notificationsChanged) p->events.notificationsChanged(true, std::nullopt);
            // The greeting goes through later again, so with a latency of 0.01 it arrives 0.02
            // after the request, behind the confirmation.
            if (!p->identity.isEmpty()) p->notify(DravikFrame{DravikFrame::hello, 0, 0, 0, p->identity});
        });
    }
    int maximumWriteLength() const override { return m_p->maximumWriteLength; }
    void write(const QByteArray &bytes) override
    {
        m_p->writes.push_back(bytes);
        std::optional<BleError> error;
        // One entry is consumed per write, even a swallowed one. An empty optional lets its write
        // succeed, so queueing an empty entry and then an error fails the second write.
        if (!m_p->writeErrors.empty()) {
            error = m_p->writeErrors.front();
            m_p->writeErrors.pop_front();
        }
        if (m_p->swallowWrites)
            return;
        m_p->later([p = m_p, bytes, error] {
            // Clearing events would stop the completion but not the parsing below, hence the
            // separate check.
            if (p->closed) return;
            if (p->events.writeCompleted) p->events.writeCompleted(error);
            if (!error) p->received(bytes);
        }, m_p->writeDelay);
    }
    void cancelConnection() override { m_p->connectionCancelled = true; }
    void close() override
    {
        m_p->closed = true;
        m_p->events = {};
    }

private:
    FakePeripheral *m_p;
};

std::unique_ptr<BleCentral> FakePeripheral::makeCentral()
{
    closed = false;
    return std::make_unique<FakeCentral>(this);
}

void FakePeripheral::later(std::function<void()> fn, double extra)
{
    clock->after(latency + extra, std::move(fn));
}

void FakePeripheral::notifyBytes(const QByteArray &bytes)
{
    // Pieces share one due time, so their order rests on the clock running equal times in
    // scheduling order. With a chunk of 20, 45 bytes go out as 20, 20 and 5; the chunk must be
    // positive or the loop would not end.
    for (qsizetype at = 0; at < bytes.size(); at += notifyChunk) {
        const QByteArray piece = bytes.mid(at, notifyChunk);
        later([this, piece] { if (events.valueUpdated) events.valueUpdated(piece, std::nullopt); });
    }
}

void FakePeripheral::notify(const DravikFrame &frame) { notifyBytes(*DravikProtocol::encode(frame)); }

void FakePeripheral::sendAudioBlock(quint32 runID)
{
    QByteArray block(166, 0);
    block[0] = char(0xE8); // predictor 1000
    block[1] = char(0x03);
    // Bytes 3 and 4 hold the sample count, 0x0140 or 320, low byte first. The zero codes at step
    // index 0 add 7 >> 3 = 0, which keeps the tone flat.
    block[3] = 0x40;
    block[4] = 0x01;
    // The counters advance after sending, so a frame carries its own start: 0 and 0, then 1 and
    // 320. A stop after those two blocks is answered with 2 and 640.
    notify(DravikFrame{DravikFrame::audio, runID, audioFrames, audioSamples, block});
    ++audioFrames;
    audioSamples += 320;
}

void FakePeripheral::powerOff()
{
    // Changed at once, so radioState reports the loss before the event arrives.
    radio = BleRadioState::poweredOff;
    later([this] {
        if (events.radioStateChanged) events.radioStateChanged(BleRadioState::poweredOff);
        if (events.disconnected) events.disconnected(std::nullopt);
    });
}

std::vector<DravikFrame> FakePeripheral::framesOfType(quint8 type) const
{
    std::vector<DravikFrame> out;
    for (const auto &f : frames)
        if (f.type == type) out.push_back(f);
    return out;
}

void FakePeripheral::received(const QByteArray &bytes)
{
    for (const DravikFrame &f : m_parser.append(bytes)) {
        frames.push_back(f);
        switch (f.type) {
        case DravikFrame::negotiate:
            if (echoNegotiation) notify(DravikFrame{DravikFrame::negotiate, 0, 0, 0, echoOverride.value_or(f.payload)});
            break;
        case DravikFrame::beginCapture:
            audioFrames = 0;
            audioSamples = 0;
            break;
        case DravikFrame::stop:
            if (answerStop) notify(DravikFrame{DravikFrame::stopBoundary, f.runID, audioFrames, audioSamples, {}});
            break;
        case DravikFrame::acceptedPrefix:
            if (answerAck) notify(DravikFrame{DravikFrame::commitReceipt, f.runID, f.sequence, f.sampleOffset, {}});
            break;
        case DravikFrame::theme: {
            QByteArray p;
            p.append(char(1));
            p.append(char(f.payload.at(1) == 2 ? 1 : 0));
            p.append(char(0));
            p.append(f.payload.mid(2, 8));
            // Without the explicit length the literal would end at its first zero byte.
            p.append(QByteArray("\x02\x00\x00\x00", 4));
            notify(DravikFrame{DravikFrame::themeAck, 0, f.sequence, 0, p});
            break;
        }
        default: break;
        }
    }
}

} // namespace brintovale::test
