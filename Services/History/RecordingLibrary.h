#pragma once
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// Finding a record's audio in the history folder, also after the folder was
// moved elsewhere below the root: the stored path first, then the recording's
// "record_id.txt". Stored paths never reach outside the root.
class RecordingLibrary {
public:
    // The file, links resolved, or nothing when it is gone; throws
    // AudioStorageService::Error when the history cannot be read.
    static std::optional<QString> resolveAudio(const QString &root, const QUuid &recordID, const QString &relativePath);
    // root/relativePath when it stays inside the root once ".." and links are
    // resolved; nothing otherwise.
    static std::optional<QString> containedPath(const QString &root, const QString &relativePath);
};

} // namespace brintovale
