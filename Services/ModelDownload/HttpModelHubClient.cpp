/*
 * Lists, inspects and downloads a repository's files over HTTP into a folder below the download
 * base. snapshot reads the tree, keeps the files that match a pattern and works through them one
 * by one: fileMetadata supplies an etag that names the partial file, the bytes are appended there,
 * checked against the listed size and renamed into place. A failed call therefore leaves finished
 * files and partial bytes for the next one to build on. fileNames uses the same listing and filter
 * without downloading.
 */
#include "Services/ModelDownload/HttpModelHubClient.h"
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include "Platform/Http/HttpTransport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace brintovale {

std::unique_ptr<ModelHubClient> ModelHubClient::make(const ModelHubClientOptions &options)
{
    return std::make_unique<HttpModelHubClient>(options);
}

HttpModelHubClient::HttpModelHubClient(ModelHubClientOptions options) : m_options(std::move(options)) {}

QString HttpModelHubClient::repositoryLocation(const QString &repositoryId) const
{
    // Base "/data" and id "org/name" give "/data/models/org/name".
    return QDir(m_options.downloadBase).filePath(QStringLiteral("models/") + repositoryId);
}

QStringList HttpModelHubClient::fileNames(const QString &repositoryId, const QString &revision,
                                          const QStringList &patterns, const CancellationToken &cancel)
{
    Q_UNUSED(revision);
    if (m_options.offline)
        throw DownloadError::failedToDownload(repositoryId + QStringLiteral(": offline"));
    QStringList names;
    for (const RepoTreeEntry &entry :
         HuggingFaceDownloader::fetchRepoTreeEntries(repositoryId, m_options.endpoint, false, cancel)) {
        if (entry.type != QStringLiteral("file"))
            continue;
        for (const QString &pattern : patterns) {
            if (HuggingFaceDownloader::matchesPattern(entry.path, pattern)) {
                names << entry.path;
                // One match is enough; going on would list a file twice when two patterns fit it.
                break;
            }
        }
    }
    return names;
}

ModelHubClient::FileMetadata HttpModelHubClient::fileMetadata(const QUrl &url, const CancellationToken &cancel)
{
    HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    request.idleTimeoutSeconds = 20;
    request.totalTimeoutSeconds = 30;
    // The token sent is the one from the options. tokenFor acts as the gate and yields nothing for
    // another host or for plain http.
    if (m_options.token && HuggingFaceDownloader::tokenFor(url))
        request.setHeader("Authorization", "Bearer " + m_options.token->toUtf8());
    HttpTransport session;
    HttpResponse response;
    try {
        response = session.send(request, cancel);
    } catch (const HttpError &e) {
        // Cancellation gets its own type so that callers do not take it for a failed download.
        if (e.isCancelled())
            throw CancellationError();
        throw DownloadError::failedToDownload(url.path() + QStringLiteral(": ") + e.localizedDescription());
    }
    // A redirect to the content store still carries the hub's own headers.
    if (response.status < 200 || response.status >= 400)
        throw DownloadError::failedToDownload(url.path() + QStringLiteral(": metadata HTTP %1").arg(response.status));
    FileMetadata metadata;
    // The linked headers come first because on a redirect the plain ETag and Content-Length may
    // describe the redirect response and not the file.
    QByteArray etag = response.header("X-Linked-Etag");
    if (etag.isEmpty())
        etag = response.header("ETag");
    etag = etag.trimmed();
    // The weak marker and the quotes are stripped, so W/"abc" becomes abc, which fits into a file
    // name.
    if (etag.startsWith("W/"))
        etag = etag.mid(2);
    etag.replace('"', QByteArray());
    if (!etag.isEmpty())
        metadata.etag = QString::fromLatin1(etag);
    QByteArray size = response.header("X-Linked-Size");
    if (size.isEmpty())
        size = response.header("Content-Length");
    bool ok = false;
    const qint64 n = size.trimmed().toLongLong(&ok);
    // A missing or non-numeric length leaves the size unset, so callers can tell unknown from
    // zero.
    if (ok && n >= 0)
        metadata.size = n;
    return metadata;
}

QString HttpModelHubClient::snapshot(const QString &repositoryId, const QString &revision, const QStringList &patterns,
                                     const Progress &progress, const CancellationToken &cancel)
{
    Q_UNUSED(revision);
    if (m_options.offline)
        throw DownloadError::failedToDownload(repositoryId + QStringLiteral(": offline"));
    const QString root = repositoryLocation(repositoryId);
    QList<RepoTreeEntry> files;
    qint64 total = 0;
    for (const RepoTreeEntry &entry :
         HuggingFaceDownloader::fetchRepoTreeEntries(repositoryId, m_options.endpoint, false, cancel)) {
        if (entry.type != QStringLiteral("file"))
            continue;
        if (std::none_of(patterns.begin(), patterns.end(),
                         [&](const QString &p) { return HuggingFaceDownloader::matchesPattern(entry.path, p); }))
            continue;
        files << entry;
        // A file without a listed size adds nothing here, though its bytes are counted later. That
        // is why report caps the fraction: 150 bytes against a total of 100 gives 1.0.
        total += entry.size.value_or(0);
    }
    // Counts finished files; the file in progress is added on top through written.
    qint64 done = 0;
    auto report = [&](qint64 bytes) {
        if (progress)
            progress(total > 0 ? std::min(1.0, double(bytes) / double(total)) : 0.0);
    };
    report(0);
    HttpTransport session;
    for (const RepoTreeEntry &entry : files) {
        cancel.throwIfCancelled();
        // The path comes from the server's listing, so it goes through validation before it is
        // used on disk.
        const QString destination = HuggingFaceDownloader::validatedRelativeLocalPath(root, entry.path);
        // A file from an earlier run is accepted by its size; its content is not compared. Without
        // a listed size it is fetched again.
        if (entry.size && HuggingFaceDownloader::isNonEmptyRegularFile(destination)
            && QFileInfo(destination).size() == *entry.size) {
            done += *entry.size;
            report(done);
            continue;
        }
        const QUrl url = HuggingFaceDownloader::resolveDirectDownloadURL(repositoryId, entry.path, m_options.endpoint);
        const FileMetadata metadata = fileMetadata(url, cancel);
        // With the etag in the partial's name, changed remote content starts a new partial and is
        // not appended to old bytes.
        const QString etag = metadata.etag.value_or(QStringLiteral("noetag"));
        const QString incomplete = HuggingFaceDownloader::validatedRelativeLocalPath(
            root, QStringLiteral(".cache/huggingface/download/") + entry.path + QLatin1Char('.') + etag
                      + QStringLiteral(".incomplete"));
        QDir().mkpath(QFileInfo(incomplete).path());
        QDir().mkpath(QFileInfo(destination).path());
        QFile out(incomplete);
        // Append mode creates the file if needed and keeps what an earlier call wrote, so the size
        // read next is the resume offset. With 400 bytes present, the request asks for
        // "bytes=400-" and written starts at 400.
        if (!out.open(QIODevice::Append))
            throw DownloadFileSystemError(incomplete + QStringLiteral(": ") + out.errorString());
        const qint64 resumeFrom = out.size();
        HttpRequest request = HttpRequest::get(url);
        request.idleTimeoutSeconds = 60;
        request.totalTimeoutSeconds = 24 * 3600;
        if (resumeFrom > 0)
            request.setHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + "-");
        if (m_options.token && HuggingFaceDownloader::tokenFor(url))
            request.setHeader("Authorization", "Bearer " + m_options.token->toUtf8());
        qint64 written = resumeFrom;
        int status = 0;
        try {
            session.stream(
                request,
                [&](int s, const HttpHeaders &) {
                    status = s;
                    if (s == 200 && resumeFrom > 0) { // the server ignored the range: start over
                        // In append mode the next write goes to the new end, which is now offset
                        // 0.
                        out.resize(0);
                        written = 0;
                    }
                    // Other statuses are refused so that the body of an error page does not end up
                    // in the partial file.
                    return s == 200 || s == 206;
                },
                [&](QByteArrayView bytes) {
                    // A short write, for instance on a full disk, stops the transfer.
                    if (out.write(bytes.data(), bytes.size()) != bytes.size())
                        return false;
                    written += bytes.size();
                    // written includes the resumed bytes, so progress picks up from where the
                    // partial stood.
                    report(done + written);
                    return true;
                },
                cancel);
        } catch (const HttpError &e) {
            if (cancel.isCancelled())
                throw CancellationError();
            // A complete partial is not an error: 1000 bytes of a 1000-byte file ask for
            // "bytes=1000-", the server answers 416, and written already equals the size. Any
            // other failure is thrown, with the HTTP status if there was a bad one.
            if (!(status == 416 && entry.size && written == *entry.size))
                throw DownloadError::failedToDownload(entry.path + QStringLiteral(": ")
                                                      + (status && status != 200 && status != 206
                                                             ? QStringLiteral("HTTP %1").arg(status)
                                                             : e.localizedDescription()));
        }
        // Closing flushes buffered bytes, which has to happen before the file is renamed.
        out.close();
        // Checked before the destination is touched. If 900 of 1000 bytes arrived, the partial
        // stays, and a later call with the same etag resumes at 900.
        if (entry.size && written != *entry.size)
            throw DownloadError::failedToDownload(entry.path + QStringLiteral(": downloaded size mismatch (expected %1, got %2)")
                                                                   .arg(*entry.size)
                                                                   .arg(written));
        // QFile::rename does not overwrite, so an existing destination has to go first.
        QFile::remove(destination);
        if (!QFile::rename(incomplete, destination))
            throw DownloadFileSystemError(destination + QStringLiteral(": could not be put in place"));
        done += written;
        report(done);
    }
    // Ends at 1.0 when sizes were listed; with a total of 0 the fraction stays 0.0.
    report(total);
    return root;
}

} // namespace brintovale
