#pragma once
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpRequest.h"
#include "Platform/Core/CancellationToken.h"

#include <functional>
#include <memory>

namespace brintovale {

// The HTTP client every service uses. One instance is one session: its own
// connection and DNS cache, independent of every other instance. Calls block the
// calling thread (run them on a worker thread, never on the main thread in the
// application); any number of calls may run at once on one session.
//
// Failures are thrown as HttpError: idle and total time-outs are told apart from
// other failures, and a cancelled token aborts a pending read at once.
class HttpTransport {
public:
    HttpTransport();
    ~HttpTransport();
    HttpTransport(const HttpTransport &) = delete;
    HttpTransport &operator=(const HttpTransport &) = delete;

    // Sends the request and reads the whole body.
    HttpResponse send(const HttpRequest &request, const CancellationToken &token = {});

    // Sends the request and hands the body over as it arrives. onHead runs once
    // with the status and headers before any body byte; onChunk with every piece
    // of the body. Either returning false stops the transfer (HttpError cancelled).
    using HeadHandler = std::function<bool(int status, const HttpHeaders &headers)>;
    using ChunkHandler = std::function<bool(QByteArrayView bytes)>;
    void stream(const HttpRequest &request, const HeadHandler &onHead, const ChunkHandler &onChunk,
                const CancellationToken &token = {});

    // As stream(), with the body split into lines ("\r\n", "\n" or "\r").
    // A last line without an end is delivered when the body ends.
    using LineHandler = std::function<bool(const QByteArray &line)>;
    void streamLines(const HttpRequest &request, const HeadHandler &onHead, const LineHandler &onLine,
                     const CancellationToken &token = {});

private:
    struct Session;
    std::unique_ptr<Session> m_session;
};

} // namespace brintovale
