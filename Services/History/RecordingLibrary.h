#pragma once
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>
#include <stdexcept>

namespace brintovale {

// Keeps the history folder tidy to browse and usable after it was tidied:
// older "MM-dd-yyyy" date folders merge into "yyyy-MM-dd" ones, long recording
// folder names (time_UUID_mode) shorten to the time with the mode kept beside
// the recording, and whatever moves leaves a relative link at its old path, so
// stored paths keep working. Hidden items are listed in the folder's ".hidden",
// which Linux file managers honour; no per-folder view files are written.
// Finding a record's audio: the stored path first, then the recording's
// "record_id.txt". Stored paths never reach outside the root. Stateless; file
// work on the caller's thread.
class RecordingLibrary {
public:
    class Error : public std::runtime_error {
    public:
        explicit Error(const QString &what) : std::runtime_error(what.toStdString()) {}
    };

    static inline const QString hiddenListFileName = QStringLiteral(".hidden");

    // The number of items whose organisation failed and was put off. With a valid
    // `changedSince` only date folders and recording folders modified since then are
    // looked at (what a dictation since added); the older layouts are always merged.
    static int organize(const QString &root, const QDateTime &changedSince = {});
    // The folder's location afterwards (unchanged when left alone); throws Error.
    static QString compactRecordingFolder(const QString &folder);
    // True when moved and linked; false when nothing was done; throws Error.
    static bool moveKeepingCompatibility(const QString &from, const QString &to);
    // "MM-dd-yyyy" gives "yyyy-MM-dd"; anything else nothing.
    static std::optional<QString> isoDateFolderName(const QString &name);
    // Adds the item's name to its folder's ".hidden" (once).
    static bool markHidden(const QString &path);

    // The file, links resolved, or nothing when it is gone; throws
    // AudioStorageService::Error when the history cannot be read.
    static std::optional<QString> resolveAudio(const QString &root, const QUuid &recordID, const QString &relativePath);
    // root/relativePath when it stays inside the root once ".." and links are
    // resolved; nothing otherwise.
    static std::optional<QString> containedPath(const QString &root, const QString &relativePath);
};

} // namespace brintovale
