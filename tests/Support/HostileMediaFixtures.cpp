#include "tests/Support/HostileMediaFixtures.h"
#include <QFile>
#include <QtEndian>
#include <cmath>

namespace brintovale::test {

namespace {

QByteArray littleEndian(quint64 value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
    return out;
}

// The GUIDs of Wave64: "riff", "wave", "fmt ", "data".
QByteArray wave64Guid(const char *tag)
{
    static const QByteArray riffTail = QByteArray::fromHex("2e91cf11a5d628db04c10000");
    static const QByteArray waveTail = QByteArray::fromHex("f3acd3118cd100c04f8edb8a");
    return QByteArray(tag, 4) + (qstrcmp(tag, "riff") == 0 ? riffTail : waveTail);
}

QByteArray wave64Chunk(const char *tag, const QByteArray &body)
{
    QByteArray chunk = wave64Guid(tag) + littleEndian(quint64(24 + body.size()), 8) + body;
    while (chunk.size() % 8)
        chunk.append('\0');
    return chunk;
}

// One MPEG-1 layer I frame without CRC at 32 kbit/s and 32 kHz (48 bytes), all bit
// allocations zero: silence in the given channel mode.
QByteArray layerOneFrame(bool stereo)
{
    const quint32 mode = stereo ? 0 : 3;
    const quint32 header = (0xfffu << 20) | (1u << 19) | (3u << 17) | (1u << 16) | (1u << 12) | (2u << 10) | (mode << 6);
    QByteArray frame(4, '\0');
    qToBigEndian(header, frame.data());
    return frame + QByteArray(44, '\0');
}

} // namespace

QByteArray channelSwitchingWave64()
{
    QByteArray frames;
    for (int i = 0; i < 2; ++i)
        frames += layerOneFrame(true);
    for (int i = 0; i < 8; ++i)
        frames += layerOneFrame(false);
    for (int i = 0; i < 8; ++i)
        frames += layerOneFrame(true);
    // WAVEFORMATEX: MPEG (0x50), 2 channels, 32000 Hz, 4000 bytes/s, block 48, 0 bits.
    const QByteArray format = littleEndian(0x50, 2) + littleEndian(2, 2) + littleEndian(32000, 4)
                              + littleEndian(4000, 4) + littleEndian(48, 2) + littleEndian(0, 2) + littleEndian(0, 2);
    const QByteArray body = wave64Guid("wave") + wave64Chunk("fmt ", format) + wave64Chunk("data", frames);
    return wave64Guid("riff") + littleEndian(quint64(24 + body.size()), 8) + body;
}

QByteArray hugeFloatWav()
{
    QByteArray data;
    for (int frame = 0; frame < 132; ++frame) {
        for (int channel = 0; channel < 2; ++channel) {
            const float magnitude = (frame + channel) % 5 == 0 ? 1.27e38f : 9.0e37f;
            const float v = (frame / 7) % 2 ? magnitude : -magnitude;
            data += QByteArray(reinterpret_cast<const char *>(&v), 4);
        }
    }
    const QByteArray format = littleEndian(3, 2) + littleEndian(2, 2) + littleEndian(44100, 4)
                              + littleEndian(44100 * 8, 4) + littleEndian(8, 2) + littleEndian(32, 2);
    return "RIFF" + littleEndian(quint64(4 + 8 + format.size() + 8 + data.size()), 4) + "WAVE" + "fmt "
           + littleEndian(quint64(format.size()), 4) + format + "data" + littleEndian(quint64(data.size()), 4) + data;
}

void writeZeroPaddedWav(const QString &path, qint64 totalBytes) { writeZeroPaddedWav(path, totalBytes, 0, false, true); }

void writeZeroPaddedWav(const QString &path, qint64 totalBytes, int emptyChunks, bool streamed, bool sparse)
{
    QByteArray data;
    for (int i = 0; i < 16000; ++i) {
        const auto v = qint16(std::lround(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0)));
        data += littleEndian(quint16(v), 2);
    }
    const QByteArray format = littleEndian(1, 2) + littleEndian(1, 2) + littleEndian(16000, 4)
                              + littleEndian(32000, 4) + littleEndian(2, 2) + littleEndian(16, 2);
    // The RIFF size is what a preallocating writer leaves: the whole file.
    const QByteArray head = "RIFF" + littleEndian(quint64(totalBytes - 8), 4) + "WAVE" + "fmt "
                            + littleEndian(quint64(format.size()), 4) + format + "data"
                            + littleEndian(streamed ? 0xffffffffu : quint64(data.size()), 4);
    QByteArray chunks;
    for (int i = 0; i < emptyChunks; ++i)
        chunks += "JUNK" + littleEndian(0, 4);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(head + data + chunks);
    if (sparse) {
        file.resize(totalBytes); // the rest reads as zeros and takes no disk
        return;
    }
    const QByteArray zeros(1 << 20, '\0');
    while (file.size() < totalBytes)
        file.write(zeros.constData(), std::min<qint64>(zeros.size(), totalBytes - file.size()));
}

void writeZeroPaddedTag(const QString &path, qint64 totalBytes)
{
    const QByteArray frame = "TIT2" + QByteArray::fromHex("00000006") + QByteArray(2, '\0') + QByteArray("\x03Talk", 5);
    QByteArray tag = "ID3" + QByteArray::fromHex("0400") + QByteArray(1, '\0');
    const qint64 size = frame.size() + 256; // the frame and the tag's own padding
    for (int shift : {21, 14, 7, 0})
        tag += char((size >> shift) & 0x7f);
    tag += frame + QByteArray(256, '\0');
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(tag);
    file.resize(totalBytes);
}

} // namespace brintovale::test
