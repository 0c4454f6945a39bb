/*
 * Builds the two kinds of download failure, pairing a readable description with the bare argument,
 * which stays available through message() without the prefix.
 */
#include "Services/ModelDownload/DownloadError.h"

namespace brintovale {

DownloadError DownloadError::failedToDownload(const QString &message)
{
    return {Kind::failedToDownload, QStringLiteral("Failed to download: ") + message, message};
}

DownloadError DownloadError::invalidRemoteFileName(const QString &name)
{
    return {Kind::invalidRemoteFileName, QStringLiteral("Refusing to write unsafe remote file name: ") + name, name};
}

} // namespace brintovale
