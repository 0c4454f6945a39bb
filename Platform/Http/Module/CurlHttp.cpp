// The HTTP module: exchanges through libcurl (see Platform/Http/HttpModuleApi.h).
#include "Platform/Http/HttpModuleApi.h"

#include <curl/curl.h>

#include <QElapsedTimer>
#include <array>
#include <mutex>

namespace brintovale {

namespace {

std::once_flag g_curlInit;

void ensureCurl()
{
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per transfer: what the libcurl callbacks share with the driving loop.
struct Transfer {
    const HttpModuleHooks *hooks = nullptr;
    CURL *easy = nullptr;
    HttpHeaders headers;
    bool headDelivered = false;
    bool stoppedByHook = false;
    qint64 lastActivityMs = 0;
    QElapsedTimer clock;

    bool deliverHead()
    {
        if (headDelivered)
            return true;
        headDelivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (hooks->head && !hooks->head(hooks->user, int(status), headers)) {
            stoppedByHook = true;
            return false;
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
    if (t->hooks->chunk && !t->hooks->chunk(t->hooks->user, data, qsizetype(n))) {
        t->stoppedByHook = true;
        return 0;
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

struct Session {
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
};

bool fail(HttpModuleFailure &failure, HttpErrorKind kind, QString message)
{
    failure.kind = kind;
    failure.message = std::move(message);
    return false;
}

bool run(void *sessionHandle, const HttpRequest &request, const HttpModuleHooks &hooks, HttpModuleFailure &failure)
{
    auto *session = static_cast<Session *>(sessionHandle);
    Transfer t;
    t.hooks = &hooks;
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
    curl_easy_setopt(easy, CURLOPT_SHARE, session->share);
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
    if (hooks.attach)
        hooks.attach(hooks.user, multi);

    const qint64 idleMs = qint64(request.idleTimeoutSeconds * 1000);
    const qint64 totalMs = qint64(request.totalTimeoutSeconds * 1000);
    bool ok = true;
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
        if (hooks.cancelled && hooks.cancelled(hooks.user)) {
            ok = fail(failure, HttpErrorKind::cancelled, QStringLiteral("The request was cancelled"));
            break;
        }
        if (totalMs > 0 && now >= totalMs) {
            ok = fail(failure, HttpErrorKind::totalTimeout,
                      QStringLiteral("The request timed out after %1 s").arg(request.totalTimeoutSeconds));
            break;
        }
        if (idleMs > 0 && now - t.lastActivityMs >= idleMs) {
            ok = fail(failure, HttpErrorKind::idleTimeout,
                      QStringLiteral("The request timed out (no data for %1 s)").arg(request.idleTimeoutSeconds));
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    if (hooks.detach)
        hooks.detach(hooks.user);

    if (ok && finished) {
        if (t.stoppedByHook) {
            failure.stoppedByHook = true;
            ok = fail(failure, HttpErrorKind::cancelled, QStringLiteral("The transfer was stopped"));
        } else if (result == CURLE_OK) {
            // An answer without a body.
            if (!t.deliverHead()) {
                failure.stoppedByHook = true;
                ok = fail(failure, HttpErrorKind::cancelled, QStringLiteral("The transfer was stopped"));
            }
        } else if (result == CURLE_OPERATION_TIMEDOUT) {
            ok = fail(failure, HttpErrorKind::idleTimeout, curlMessage(result, errbuf));
        } else if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST
                   || result == CURLE_COULDNT_RESOLVE_PROXY) {
            ok = fail(failure, HttpErrorKind::connectionFailed, curlMessage(result, errbuf));
        } else if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) {
            ok = fail(failure, HttpErrorKind::invalidURL, curlMessage(result, errbuf));
        } else {
            ok = fail(failure, HttpErrorKind::transport, curlMessage(result, errbuf));
        }
    }

    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
    return ok;
}

void *openSession() { return new Session; }
void closeSession(void *session) { delete static_cast<Session *>(session); }
void wake(void *transfer) { curl_multi_wakeup(static_cast<CURLM *>(transfer)); }

const HttpModuleApi kApi{HttpModuleApi::kVersion, &openSession, &closeSession, &run, &wake};

} // namespace

} // namespace brintovale

extern "C" __attribute__((visibility("default"))) const brintovale::HttpModuleApi *brintovale_http_module()
{
    return &brintovale::kApi;
}
