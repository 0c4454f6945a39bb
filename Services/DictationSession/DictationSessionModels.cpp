/*
 * Checks a path against the disk at the moment of the call; empty paths and directories give
 * nothing.
 */
#include "Services/DictationSession/DictationSessionModels.h"

#include <QFileInfo>

namespace brintovale {

std::optional<QString> verifiedDurableURL(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    QFileInfo info(path);
    if (!info.exists() || !info.isFile() || !info.isReadable())
        return std::nullopt;
    return path;
}

} // namespace brintovale
