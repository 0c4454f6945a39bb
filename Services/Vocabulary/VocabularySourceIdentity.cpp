/*
 * Works out a UUID for a recording by trying sources in a fixed order and stopping at the first
 * that answers. A known source event skips the search; otherwise the folder is consulted before
 * the file, and the path text comes last because it changes when the file moves. The content and
 * path steps share one hash, so equal input yields an equal UUID in every run, with no state kept
 * here.
 */
#include "Services/Vocabulary/VocabularySourceIdentity.h"

#include "Services/History/AudioArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

namespace brintovale {

namespace {
constexpr qint64 window = 65536;
} // namespace

QUuid VocabularySourceIdentity::retrySourceIdentity(const std::optional<QUuid> &sourceEventID,
                                                   const QString &recordingPath)
{
    return sourceEventID ? *sourceEventID : persistentAudioIdentity(recordingPath);
}

QUuid VocabularySourceIdentity::persistentAudioIdentity(const QString &recordingPath)
{
    const QString folder = QFileInfo(recordingPath).path();
    if (const auto id = AudioArchive::readRecordID(folder))
        return *id;
    if (const auto id = AudioArchive::extractUUID(folder))
        return *id;
    if (const auto id = AudioArchive::extractUUID(recordingPath))
        return *id;
    if (const auto id = contentFingerprint(recordingPath))
        return *id;
    // "." and ".." resolved, symbolic links kept.
    return deterministicUUID(QDir::cleanPath(QFileInfo(recordingPath).absoluteFilePath()));
}

std::optional<QUuid> VocabularySourceIdentity::contentFingerprint(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || QFileInfo(path).isDir())
        return std::nullopt;
    const qint64 size = file.size();
    if (size < 0)
        return std::nullopt;
    // The size leads the hashed bytes, so files with the same two ends but different lengths
    // differ. The two reads may overlap: at 100000 bytes the tail starts at 34464, and below 65536
    // the whole file is read twice.
    QByteArray bytes(8, '\0');
    qToBigEndian(quint64(size), bytes.data());
    file.seek(0);
    bytes += file.read(window);
    file.seek(size < window ? 0 : size - window);
    bytes += file.read(window);
    return deterministicUUID(bytes);
}

QUuid VocabularySourceIdentity::deterministicUUID(const QByteArray &bytes)
{
    quint64 h1 = 0xCBF29CE484222325ULL;
    quint64 h2 = 0x84222325CBF29CE4ULL;
    for (char ch : bytes) {
        const quint8 b = quint8(ch);
        h1 = (h1 ^ b) * 0x100000001B3ULL;
        // The added 31 wraps within a byte, so 250 is mixed in as 25. Changing any constant here
        // would give known recordings new identities.
        h2 = (h2 ^ quint8(b + 31)) * 0x100000001B3ULL;
    }
    QByteArray raw(16, '\0');
    // A fixed byte order keeps the UUID the same on every processor.
    qToBigEndian(h1, raw.data());
    qToBigEndian(h2, raw.data() + 8);
    return QUuid::fromRfc4122(raw);
}

} // namespace brintovale
