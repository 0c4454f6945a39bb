#include "Platform/Http/HttpTransport.h"

#include "Platform/Http/HttpLineSplitter.h"

#include <curl/curl.h>

#include <QElapsedTimer>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace brintovale {

namespace {

std::once_flag g_curlInit;

void ensureCurl()
{
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per transfer: what the libcurl callbacks share with the driving loop.
struct Transfer {
    const HttpTransport::HeadHandler *onHead = nullptr;
    const HttpTransport::ChunkHandler *onChunk = nullptr;
    CURL *easy = nullptr;
    HttpHeaders headers;
    bool headDelivered = false;
    bool stoppedByHandler = false;
    std::exception_ptr handlerError;
    qint64 lastActivityMs = 0;
    QElapsedTimer clock;

    bool deliverHead()
    {
        if (headDelivered)
            return true;
        headDelivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (onHead && *onHead) {
            try {
                if (!(*onHead)(int(status), headers)) {
                    stoppedByHandler = true;
                    return false;
                }
            } catch (...) {
                handlerError = std::current_exception();
                return false;
            }
        }
        return true;
    }
};

size_t headerCallback(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    t->lastActivityMs = t->clock.elapsed();
    QByteArray line(data, qsizetype(n));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        t->headers.clear(); // a new head (after "100 Continue" or a redirect answer)
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        t->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return n;
}

size_t writeCallback(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    t->lastActivityMs = t->clock.elapsed();
    if (!t->deliverHead())
        return 0;
    if (t->onChunk && *t->onChunk) {
        try {
            if (!(*t->onChunk)(QByteArrayView(data, qsizetype(n)))) {
                t->stoppedByHandler = true;
                return 0;
            }
        } catch (...) {
            t->handlerError = std::current_exception();
            return 0;
        }
    }
    return n;
}

QString curlMessage(CURLcode code, const char *errbuf)
{
    QString text = QString::fromUtf8(errbuf);
    if (text.isEmpty())
        text = QString::fromUtf8(curl_easy_strerror(code));
    return text;
}

} // namespace

struct HttpTransport::Session {
    CURLSH *share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Session()
    {
        ensureCurl();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Session::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Session::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Session() { curl_share_cleanup(share); }

    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *user)
    {
        static_cast<Session *>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *user)
    {
        static_cast<Session *>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    void run(const HttpRequest &request, const HeadHandler &onHead, const ChunkHandler &onChunk,
             const CancellationToken &token);
};

void HttpTransport::Session::run(const HttpRequest &request, const HeadHandler &onHead,
                                 const ChunkHandler &onChunk, const CancellationToken &token)
{
    const QString scheme = request.url.scheme().toLower();
    if (!request.url.isValid() || request.url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        throw HttpError(HttpErrorKind::invalidURL, QStringLiteral("Invalid URL: %1").arg(request.url.toDisplayString()));
    token.throwIfCancelled();

    Transfer t;
    t.onHead = &onHead;
    t.onChunk = &onChunk;
    t.clock.start();

    CURL *easy = curl_easy_init();
    CURLM *multi = curl_multi_init();
    t.easy = easy;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const QByteArray url = request.url.toEncoded();
    curl_slist *headerList = nullptr;
    for (const auto &h : request.headers)
        headerList = curl_slist_append(headerList, QByteArray(h.first + ": " + h.second).constData());
    // A server that never answers "100 Continue" would otherwise cost a second.
    headerList = curl_slist_append(headerList, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy from the environment never applies to the loopback interface.
    QByteArray noProxy = qgetenv("no_proxy");
    if (noProxy.isEmpty())
        noProxy = qgetenv("NO_PROXY");
    noProxy += noProxy.isEmpty() ? "localhost,127.0.0.1,::1" : ",localhost,127.0.0.1,::1";
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.constData());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(request.idleTimeoutSeconds * 1000));
    const QByteArray method = request.method.toUpper();
    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.constData());
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    }
    curl_multi_add_handle(multi, easy);

    // Cancellation wakes the poll at once, so a pending read ends without delay. The
    // callback may run late on the cancelling thread, so it reaches the handle only
    // through a guard that is cleared before the handle goes away.
    struct WakeGuard {
        std::mutex mutex;
        CURLM *multi = nullptr;
    };
    auto guard = std::make_shared<WakeGuard>();
    guard->multi = multi;
    const int cancelId = token.onCancel([guard] {
        std::lock_guard lock(guard->mutex);
        if (guard->multi)
            curl_multi_wakeup(guard->multi);
    });

    const qint64 idleMs = qint64(request.idleTimeoutSeconds * 1000);
    const qint64 totalMs = qint64(request.totalTimeoutSeconds * 1000);
    std::optional<HttpError> failure;
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished)
            break;
        const qint64 now = t.clock.elapsed();
        if (token.isCancelled()) {
            failure = HttpError(HttpErrorKind::cancelled, QStringLiteral("The request was cancelled"));
            break;
        }
        if (totalMs > 0 && now >= totalMs) {
            failure = HttpError(HttpErrorKind::totalTimeout,
                                QStringLiteral("The request timed out after %1 s").arg(request.totalTimeoutSeconds));
            break;
        }
        if (idleMs > 0 && now - t.lastActivityMs >= idleMs) {
            failure = HttpError(HttpErrorKind::idleTimeout,
                                QStringLiteral("The request timed out (no data for %1 s)").arg(request.idleTimeoutSeconds));
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    token.removeCallback(cancelId);
    {
        std::lock_guard lock(guard->mutex);
        guard->multi = nullptr;
    }

    if (!failure && finished) {
        if (t.handlerError) {
            // fall through to cleanup, then rethrow
        } else if (t.stoppedByHandler) {
            failure = HttpError(HttpErrorKind::cancelled, QStringLiteral("The transfer was stopped"));
        } else if (result == CURLE_OK) {
            t.deliverHead(); // an answer without a body
            if (t.handlerError == nullptr && t.stoppedByHandler)
                failure = HttpError(HttpErrorKind::cancelled, QStringLiteral("The transfer was stopped"));
        } else if (result == CURLE_OPERATION_TIMEDOUT) {
            failure = HttpError(HttpErrorKind::idleTimeout, curlMessage(result, errbuf));
        } else if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST
                   || result == CURLE_COULDNT_RESOLVE_PROXY) {
            failure = HttpError(HttpErrorKind::connectionFailed, curlMessage(result, errbuf));
        } else if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) {
            failure = HttpError(HttpErrorKind::invalidURL, curlMessage(result, errbuf));
        } else {
            failure = HttpError(HttpErrorKind::transport, curlMessage(result, errbuf));
        }
    }

    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);

    if (t.handlerError)
        std::rethrow_exception(t.handlerError);
    if (failure)
        throw *failure;
}

HttpTransport::HttpTransport() : m_session(std::make_unique<Session>()) {}
HttpTransport::~HttpTransport() = default;

HttpResponse HttpTransport::send(const HttpRequest &request, const CancellationToken &token)
{
    HttpResponse response;
    m_session->run(
        request,
        [&](int status, const HttpHeaders &headers) {
            response.status = status;
            response.headers = headers;
            return true;
        },
        [&](QByteArrayView bytes) {
            response.body.append(bytes);
            return true;
        },
        token);
    return response;
}

void HttpTransport::stream(const HttpRequest &request, const HeadHandler &onHead, const ChunkHandler &onChunk,
                           const CancellationToken &token)
{
    m_session->run(request, onHead, onChunk, token);
}

void HttpTransport::streamLines(const HttpRequest &request, const HeadHandler &onHead, const LineHandler &onLine,
                                const CancellationToken &token)
{
    HttpLineSplitter splitter;
    bool stopped = false;
    m_session->run(
        request, onHead,
        [&](QByteArrayView bytes) {
            if (!splitter.feed(bytes, onLine)) {
                stopped = true;
                return false;
            }
            return true;
        },
        token);
    if (!stopped && !splitter.finish(onLine))
        throw HttpError(HttpErrorKind::cancelled, QStringLiteral("The transfer was stopped"));
}

} // namespace brintovale
