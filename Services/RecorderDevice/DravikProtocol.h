#pragma once
#include <QByteArray>
#include <QtGlobal>
#include <optional>
#include <vector>

namespace brintovale {

// One decoded "DRK1" frame. Frames that belong to no capture run carry runID 0.
struct DravikFrame {
    enum Type : quint8 {
        hello = 1,
        button = 2,
        beginCapture = 3,
        audio = 4,
        stop = 5,
        endOfRun = 6,
        status = 7,
        acceptedPrefix = 8,
        negotiate = 9,
        stopBoundary = 10,
        commitReceipt = 17,
        themeAck = 18,
        theme = 19,
    };

    quint8 type = 0;
    quint32 runID = 0;
    quint32 sequence = 0;
    quint32 sampleOffset = 0;
    QByteArray payload;

    bool operator==(const DravikFrame &) const = default;
};

// Encoder and checksum of the recorder's frame protocol (same on USB and Bluetooth).
struct DravikProtocol {
    static constexpr int headerLength = 20;
    static constexpr int trailerLength = 4;
    static constexpr int maximumPayload = 640;
    static constexpr int maximumFrame = maximumPayload + headerLength + trailerLength;

    // The wire bytes, or none when the payload is longer than 640 bytes.
    static std::optional<QByteArray> encode(const DravikFrame &frame);
    // CRC-32 of IEEE 802.3 (the zlib one).
    static quint32 crc32(const char *bytes, qsizetype length);
    static quint32 crc32(const QByteArray &bytes) { return crc32(bytes.constData(), bytes.size()); }
    // Little-endian 32-bit value at `index`; four bytes must be present.
    static quint32 get32(const QByteArray &bytes, qsizetype index);
};

// Finds frames in a byte stream of one connection, sliding a byte at a time past
// anything that is not an intact frame.
class DravikParser {
public:
    // The frames completed by these bytes, in stream order.
    std::vector<DravikFrame> append(const QByteArray &bytes);
    // Candidate frames dropped for a bad header or checksum; never reset.
    qint64 rejectedFrames() const { return m_rejectedFrames; }
    qsizetype bufferedBytes() const { return m_buffer.size() - m_start; }

private:
    void scan(std::vector<DravikFrame> &out);
    QByteArray m_buffer;
    qsizetype m_start = 0; // consumed prefix of m_buffer, compacted lazily
    qint64 m_rejectedFrames = 0;
};

} // namespace brintovale
