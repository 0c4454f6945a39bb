#pragma once
// A scripted recorder on the far side of a Bluetooth LE central, on the test's
// hand-advanced clock: every answer arrives `latency` seconds after its request.
// It greets once notifications are on, echoes the negotiation, answers a stop
// with its boundary, an acknowledgement with its receipt and a theme request
// with a report; the test streams audio and injects write errors, delays,
// service loss and power-off.
#include "Platform/Bluetooth/BleCentral.h"
#include "Services/Capture/FakeCaptureScheduler.h"
#include "Services/RecorderDevice/DravikProtocol.h"

#include <deque>

namespace brintovale::test {

class FakePeripheral {
public:
    explicit FakePeripheral(std::shared_ptr<FakeCaptureScheduler> clock) : clock(std::move(clock)) {}

    std::shared_ptr<FakeCaptureScheduler> clock;
    double latency = 0.01;
    BleRadioState radio = BleRadioState::poweredOn;
    bool known = true;
    int maximumWriteLength = 20; // the default ATT payload: frames are split
    int notifyChunk = 20;        // what one notification carries
    QByteArray identity = "AI-DRAVIK/BLE-IMA/3";
    bool echoNegotiation = true;
    bool answerStop = true;
    bool answerAck = true;
    std::optional<QByteArray> echoOverride;
    std::deque<std::optional<BleError>> writeErrors; // for the next writes, in order
    double writeDelay = 0;                          // added to each write's completion
    bool swallowWrites = false;                     // writes never complete

    std::vector<QByteArray> writes; // each write as it went out
    std::vector<DravikFrame> frames; // host frames reassembled from the writes
    quint32 audioFrames = 0, audioSamples = 0;
    BleCentral::Events events;
    bool closed = false, connectionCancelled = false;

    std::unique_ptr<BleCentral> makeCentral();

    // The recorder sends a frame (cut into notifications of `notifyChunk` bytes).
    void notify(const DravikFrame &frame);
    void notifyBytes(const QByteArray &bytes);
    // A 166-byte IMA block of a steady tone for run `runID`.
    void sendAudioBlock(quint32 runID);
    void powerOff();
    void later(std::function<void()> fn, double extra = 0);
    std::vector<DravikFrame> framesOfType(quint8 type) const;

private:
    friend class FakeCentral;
    void received(const QByteArray &bytes);
    DravikParser m_parser;
};

} // namespace brintovale::test
