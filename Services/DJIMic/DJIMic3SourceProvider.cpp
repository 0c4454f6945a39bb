/*
 * Matches a mounted volume against the stored binding and lists the non-empty WAV files below its
 * audio folder as candidates. Discovery first asks sourceIdentity for a match and stops without
 * one; the identity it gets is copied into each candidate and goes into the candidate's id. The
 * only state is the UUID reader, which is called afresh for each check rather than cached. The
 * list comes back in natural path order.
 */
#include "Services/DJIMic/DJIMic3SourceProvider.h"
#include "Errors/DeviceError.h"
#include "Platform/Core/UtcZone.h"
#include <QCollator>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>

namespace brintovale {

DJIMic3SourceProvider::DJIMic3SourceProvider(VolumeUUIDReader uuidReader) : m_uuidReader(std::move(uuidReader)) {}

QDateTime DJIMic3SourceProvider::distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), utcZone());
}

std::optional<SourceIdentity> DJIMic3SourceProvider::sourceIdentity(const QString &volumePath,
                                                                    const DeviceBinding &binding) const
{
    // Without a reader, or with an empty reading, the volume's UUID counts as unknown and only the
    // name can still match.
    std::optional<QString> read = m_uuidReader ? m_uuidReader(volumePath) : std::nullopt;
    const QString volumeUUID = read && !read->isEmpty() ? *read : unknownUUID;
    // Two unknown UUIDs must not count as equal, or a binding stored as "Unknown" would match each
    // volume whose UUID cannot be read.
    const bool uuidMatch = binding.volumeUUID != unknownUUID && binding.volumeUUID == volumeUUID;
    // The name only stands in when one of the two UUIDs is unknown: another volume with
    // the same generic label (and its own UUID) is never taken for the bound one.
    const bool uuidsComparable = binding.volumeUUID != unknownUUID && volumeUUID != unknownUUID;
    // cleanPath drops a trailing slash, after which fileName() would be empty: "/media/NO NAME/"
    // gives "NO NAME".
    const bool nameMatch = QFileInfo(QDir::cleanPath(volumePath)).fileName() == binding.deviceName;
    if (uuidMatch)
        return SourceIdentity{providerID, sourceKind, volumeUUID, binding.deviceName};
    // Here the device name serves as the stable source ID, so the same file gets a different
    // candidate id than it would after a UUID match.
    if (nameMatch && !uuidsComparable)
        return SourceIdentity{providerID, sourceKind, binding.deviceName, binding.deviceName};
    return std::nullopt;
}

bool DJIMic3SourceProvider::carriesBoundNameOnly(const QString &volumePath, const DeviceBinding &binding) const
{
    // The name and binding are tested first, so the reader runs only when its answer can matter.
    if (QFileInfo(QDir::cleanPath(volumePath)).fileName() != binding.deviceName || binding.volumeUUID == unknownUUID)
        return false;
    const std::optional<QString> read = m_uuidReader ? m_uuidReader(volumePath) : std::nullopt;
    return read && !read->isEmpty() && *read != unknownUUID && *read != binding.volumeUUID;
}

QString DJIMic3SourceProvider::relativePath(const QString &folder, const QString &file)
{
    const QString f = QDir::cleanPath(folder);
    const QString p = QDir::cleanPath(file);
    // Folder "/m/REC/" and file "/m/REC/a/1.wav" give "a/1.wav"; a path that does not start with
    // the folder's text is reduced to its file name.
    if (!p.startsWith(f))
        return QFileInfo(p).fileName();
    QString rest = p.mid(f.size());
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    while (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    return rest;
}

std::optional<QList<RecordingCandidate>> DJIMic3SourceProvider::discoverCandidates(const QString &volumePath,
                                                                                   const DeviceBinding &binding) const
{
    const auto identity = sourceIdentity(volumePath, binding);
    if (!identity)
        return std::nullopt;
    const QString folder = binding.audioRelativePath.isEmpty()
        ? volumePath
        : QDir(volumePath).filePath(binding.audioRelativePath);
    const QFileInfo folderInfo(folder);
    if (!folderInfo.exists())
        throw DeviceError::accessDenied(binding.audioRelativePath.isEmpty() ? volumePath : binding.audioRelativePath);
    if (!folderInfo.isDir() || !folderInfo.isReadable())
        throw DeviceError::accessDenied(folder);

    QList<RecordingCandidate> found;
    // Subdirectories are walked, but symbolic links to directories are not followed, since
    // FollowSymlinks is not set.
    QDirIterator walk(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        if (info.suffix().toLower() != QLatin1String("wav"))
            continue;
        // isFile() follows links and is true for a link to a file, so links need their own test;
        // isFile() then drops a directory named like "x.wav".
        if (info.isSymLink() || !info.isFile())
            continue;
        const qint64 size = info.size();
        if (size < 1)
            continue;
        RecordingCandidate c;
        c.url = path;
        c.relativePath = relativePath(folder, path);
        QDateTime modified = info.lastModified().toUTC();
        c.modificationDate = modified.isValid() ? modified : distantPast();
        c.filename = info.fileName();
        c.fileSize = size;
        c.sourceIdentity = *identity;
        c.status = RecordingCandidateStatus::newRecording;
        // Size and modification time are part of the id, so a recording that grew since the last
        // scan gets a new one.
        c.id = RecordingCandidate::identityKey(c.sourceIdentity, c.relativePath, c.fileSize, c.modificationDate);
        found.append(c);
    }
    // The C locale has no collation rules (numeric mode is ignored there): fall back to English.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    // Numeric mode compares digit runs as numbers, which puts "REC2.wav" before "REC10.wav".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Paths that differ only in case compare equal here; the stable sort keeps them in the order
    // of the walk.
    std::stable_sort(found.begin(), found.end(), [&](const RecordingCandidate &a, const RecordingCandidate &b) {
        return collator.compare(a.relativePath, b.relativePath) < 0;
    });
    return found;
}

} // namespace brintovale
