#include "Services/History/RecordingLibrary.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/AudioStorageService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>

namespace fs = std::filesystem;

namespace brintovale {

namespace {

QString canonical(const QString &path)
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(fs::path(QFile::encodeName(path).toStdString()), ec), ec);
    if (ec)
        return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(p.string())));
}

} // namespace

std::optional<QString> RecordingLibrary::containedPath(const QString &root, const QString &relativePath)
{
    if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath))
        return std::nullopt;
    const QString base = canonical(root);
    const QString resolved = canonical(root + u'/' + relativePath);
    if (!resolved.startsWith(base + u'/'))
        return std::nullopt;
    return resolved;
}

std::optional<QString> RecordingLibrary::resolveAudio(const QString &root, const QUuid &recordID, const QString &relativePath)
{
    const auto candidate = containedPath(root, relativePath);
    if (!candidate)
        return std::nullopt;
    if (QFileInfo(*candidate).exists())
        return *candidate;
    const QString folder = QFileInfo(root + u'/' + relativePath).path();
    if (AudioArchive::readRecordID(folder) == recordID)
        return std::nullopt; // its own folder is here and the audio is gone: no search
    const QString fileName = QFileInfo(relativePath).fileName();
    std::optional<QUuid> named;
    if (AudioStorageService::hasAudioExtension(fileName))
        named = AudioArchive::extractUUID(fileName);
    for (const auto &e : AudioStorageService::checkedEntries(root)) {
        const QFileInfo info(e.path);
        if (named == recordID && info.fileName() == fileName && e.isRegularFile && !e.isSymbolicLink)
            return e.path;
        if (info.fileName() == AudioArchive::recordIDFileName && !e.isSymbolicLink &&
            AudioArchive::readRecordID(info.path()) == recordID) {
            const QString sibling = info.path() + u'/' + fileName;
            if (QFileInfo(sibling).isFile() && !QFileInfo(sibling).isSymLink())
                return sibling;
        }
    }
    return std::nullopt;
}

} // namespace brintovale
