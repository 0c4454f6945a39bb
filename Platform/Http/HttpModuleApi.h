#pragma once
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpRequest.h"

namespace brintovale {

// What one exchange tells its caller while it runs. Every hook is called on the
// thread that runs the exchange; a hook never throws (the caller keeps its own errors).
struct HttpModuleHooks {
    void *user = nullptr;
    // The status and headers, once, before any body byte; false stops the transfer.
    bool (*head)(void *user, int status, const HttpHeaders &headers) = nullptr;
    // A piece of the body; false stops the transfer.
    bool (*chunk)(void *user, const char *data, qsizetype size) = nullptr;
    bool (*cancelled)(void *user) = nullptr;
    // The exchange can be woken from any thread through wake(transfer) from attach
    // until detach returns.
    void (*attach)(void *user, void *transfer) = nullptr;
    void (*detach)(void *user) = nullptr;
};

// Why an exchange failed. The module reports failures here instead of throwing, so
// no exception crosses its boundary.
struct HttpModuleFailure {
    HttpErrorKind kind = HttpErrorKind::transport;
    QString message;
    bool stoppedByHook = false; // a hook returned false
};

// The entry points of the HTTP module (libcurl). A session is one connection, DNS and
// TLS session cache, shared by any number of exchanges running at once.
struct HttpModuleApi {
    // Changes with any change to this table, so a stale module is refused, not called.
    static constexpr int kVersion = 1;
    int version;
    void *(*openSession)();
    void (*closeSession)(void *session);
    // Runs one exchange to its end; false with the failure filled in.
    bool (*run)(void *session, const HttpRequest &request, const HttpModuleHooks &hooks, HttpModuleFailure &failure);
    // Wakes a running exchange's wait at once (it then looks at cancelled()).
    void (*wake)(void *transfer);
};

} // namespace brintovale

// The one symbol the module exports.
#define BRINTOVALE_HTTP_MODULE_ENTRY "brintovale_http_module"
extern "C" const brintovale::HttpModuleApi *brintovale_http_module();
