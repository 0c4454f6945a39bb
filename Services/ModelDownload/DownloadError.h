#pragma once
#include "Errors/DescribedError.h"

#include <QString>
#include <stdexcept>

namespace brintovale {

enum class DownloadErrorKind { failedToDownload, invalidRemoteFileName };

// The download engine's own failures. Nothing matches on the case: callers record
// the description of whatever an attempt ended with.
class DownloadError : public DescribedError<DownloadErrorKind> {
public:
    // "Failed to download: " + message.
    static DownloadError failedToDownload(const QString &message);
    // "Refusing to write unsafe remote file name: " + the refused name or path.
    static DownloadError invalidRemoteFileName(const QString &name);

    const QString &message() const { return m_message; }

private:
    DownloadError(Kind kind, QString description, QString message)
        : DescribedError(kind, std::move(description)), m_message(std::move(message)) {}
    QString m_message;
};

// A file-system step that failed (a folder that cannot be made, a move that fails).
// Its text names the path and the system's reason.
class DownloadFileSystemError : public std::runtime_error {
public:
    explicit DownloadFileSystemError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString localizedDescription() const { return QString::fromStdString(what()); }
};

// The hub snapshot's staging folder could not be made: this ends the whole
// download, not just the attempt.
class DownloadStagingError : public DownloadFileSystemError {
public:
    using DownloadFileSystemError::DownloadFileSystemError;
};

} // namespace brintovale
