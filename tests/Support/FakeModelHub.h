#pragma once
#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QString>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brintovale::test {

// A model hub on 127.0.0.1 for download tests, serving repositories from folders
// on disk in the hub's layout:
//   GET  <prefix>/api/models/<owner>/<name>/tree/main   the recursive tree listing
//   GET  <prefix>/<owner>/<name>/resolve/main/<path>    the file (Range: bytes=N- resumes)
//   HEAD <prefix>/<owner>/<name>/resolve/main/<path>    ETag, X-Linked-Etag, X-Linked-Size
// Faults can be set per repository path; every request is logged with its headers.
// Each connection is served on its own thread and closed after one answer.
class FakeModelHub {
public:
    struct Request {
        QByteArray method;
        QByteArray path; // decoded, without the query
        QByteArray query;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray header(const QByteArray &name) const; // case-insensitive
        bool hasHeader(const QByteArray &name) const;
    };

    struct FileFault {
        int status = 0;                      // answer with this status instead of the file
        qint64 holdAfterBytes = -1;          // send this many body bytes, then hold the connection open
        qint64 closeAfterBytes = -1;         // send this many body bytes, then drop the connection
        std::optional<qint64> listedSize;    // size the listing claims (the body stays the file)
        int bytesPerSecond = 0;              // throttle the body (0 = as fast as possible)
        int failCount = -1;                  // apply the fault to this many requests only (-1 = always)
    };

    explicit FakeModelHub(QByteArray pathPrefix = {});
    ~FakeModelHub();
    FakeModelHub(const FakeModelHub &) = delete;
    FakeModelHub &operator=(const FakeModelHub &) = delete;

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>" plus the path prefix: the endpoint to configure.
    QString endpoint() const;

    // Serves every file below folder (recursively) as repository repositoryId.
    void addRepository(const QString &repositoryId, const QString &folder);
    // Writes a file into a repository's folder (created under a temporary folder
    // when the repository was not added from one).
    void writeFile(const QString &repositoryId, const QString &path, const QByteArray &bytes);
    QString repositoryFolder(const QString &repositoryId) const;

    void setFault(const QString &repositoryId, const QString &path, const FileFault &fault);
    void clearFaults();
    // The listing answers with this status (0 = normal).
    void setListingStatus(const QString &repositoryId, int status);
    // Extra raw entries appended to the listing (unsafe paths and the like).
    void addListingEntry(const QString &repositoryId, const QJsonObject &entry);

    std::vector<Request> requests() const;
    void clearRequests();
    // Requests whose decoded path ends with suffix (and, when given, of this method).
    std::vector<Request> requestsFor(const QString &suffix, const QByteArray &method = {}) const;
    // Waits until a GET of the file has sent at least `bytes` body bytes.
    bool waitForBytesSent(const QString &repositoryId, const QString &path, qint64 bytes, int timeoutMs = 10000) const;
    // Releases every held connection (they then close).
    void releaseHeld();

private:
    struct Repository {
        QString folder;
        int listingStatus = 0;
        QJsonArray extraEntries;
    };
    void acceptLoop();
    void serve(int fd);
    void answerListing(int fd, const QString &repositoryId);
    void answerFile(int fd, const Request &request, const QString &repositoryId, const QString &path);
    bool findRepository(const QString &rest, QString *repositoryId, QString *remainder) const;

    QByteArray m_prefix;
    int m_listenFd = -1;
    quint16 m_port = 0;
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    int m_releaseGeneration = 0;
    std::map<QString, Repository> m_repositories;
    std::map<QString, FileFault> m_faults; // "<repo>\n<path>"
    std::map<QString, qint64> m_bytesSent;
    std::vector<Request> m_requests;
    std::vector<int> m_clientFds;
    std::vector<std::thread> m_clientThreads;
    std::vector<QString> m_ownedFolders;
};

} // namespace brintovale::test
