#include "Services/RecorderDevice/DravikProtocol.h"

#include <array>
#include <cstring>

namespace brintovale {

namespace {

constexpr char magic[4] = {'D', 'R', 'K', '1'};

constexpr std::array<quint32, 256> makeCrcTable()
{
    std::array<quint32, 256> table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}
constexpr auto crcTable = makeCrcTable();

void put16(QByteArray &out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}
void put32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}
quint8 byteAt(const char *p, qsizetype i) { return static_cast<quint8>(p[i]); }

} // namespace

quint32 DravikProtocol::crc32(const char *bytes, qsizetype length)
{
    quint32 c = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < length; ++i)
        c = crcTable[(c ^ static_cast<quint8>(bytes[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

quint32 DravikProtocol::get32(const QByteArray &bytes, qsizetype index)
{
    const char *p = bytes.constData() + index;
    return quint32(byteAt(p, 0)) | quint32(byteAt(p, 1)) << 8 | quint32(byteAt(p, 2)) << 16 |
           quint32(byteAt(p, 3)) << 24;
}

std::optional<QByteArray> DravikProtocol::encode(const DravikFrame &frame)
{
    if (frame.payload.size() > maximumPayload)
        return std::nullopt;
    QByteArray out;
    out.reserve(frame.payload.size() + headerLength + trailerLength);
    out.append(magic, 4);
    out.append(char(frame.type));
    out.append(char(0));
    put16(out, quint16(frame.payload.size()));
    put32(out, frame.runID);
    put32(out, frame.sequence);
    put32(out, frame.sampleOffset);
    out.append(frame.payload);
    put32(out, crc32(out));
    return out;
}

std::vector<DravikFrame> DravikParser::append(const QByteArray &bytes)
{
    std::vector<DravikFrame> out;
    // Bytes are taken as one run: the scan below consumes exactly what a byte-at-a-time
    // feed would, because it only ever looks at complete candidates.
    m_buffer.append(bytes);
    scan(out);
    if (m_start > 0 && (m_start > 4096 || m_start == m_buffer.size())) {
        m_buffer.remove(0, m_start);
        m_start = 0;
    }
    return out;
}

void DravikParser::scan(std::vector<DravikFrame> &out)
{
    using P = DravikProtocol;
    for (;;) {
        const qsizetype avail = m_buffer.size() - m_start;
        if (avail < 4)
            return;
        const char *p = m_buffer.constData() + m_start;
        if (std::memcmp(p, magic, 4) != 0) {
            ++m_start;
            continue;
        }
        if (avail < P::headerLength)
            return;
        const int length = int(byteAt(p, 6)) | int(byteAt(p, 7)) << 8;
        if (byteAt(p, 5) != 0 || length > P::maximumPayload) {
            ++m_rejectedFrames;
            ++m_start;
            continue;
        }
        const qsizetype total = length + P::headerLength + P::trailerLength;
        if (avail < total)
            return;
        const quint32 stored = quint32(byteAt(p, length + 20)) | quint32(byteAt(p, length + 21)) << 8 |
                               quint32(byteAt(p, length + 22)) << 16 | quint32(byteAt(p, length + 23)) << 24;
        if (P::crc32(p, length + P::headerLength) != stored) {
            ++m_rejectedFrames;
            ++m_start;
            continue;
        }
        DravikFrame f;
        f.type = byteAt(p, 4);
        const QByteArray head(p, P::headerLength);
        f.runID = P::get32(head, 8);
        f.sequence = P::get32(head, 12);
        f.sampleOffset = P::get32(head, 16);
        f.payload = QByteArray(p + P::headerLength, length);
        out.push_back(std::move(f));
        m_start += total;
    }
}

} // namespace brintovale
