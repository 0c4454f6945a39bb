#pragma once
#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace brintovale {

// Writes a whole file through a private temporary file in the same folder (created with
// the final mode, so the bytes are never readable by others), fsync, rename, fsync of the
// folder. Throws std::runtime_error with the failing step.
class AtomicFile {
public:
    static void write(const QString &path, const QByteArray &bytes, mode_t mode = 0600);
    // Removes the temporary files that writes of path cut short by a crash left beside
    // it. Only while no write of path can be under way (at load).
    static void removeStaleTemporaries(const QString &path);
};

} // namespace brintovale
