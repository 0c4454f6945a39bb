#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace brintovale {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Looks a header up by name, case-insensitively (HTTP header names are).
QByteArray httpHeaderValue(const HttpHeaders &headers, const QByteArray &name);

// One HTTP request. Headers are sent with the spelling given.
struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // No byte received for this long (waiting for the answer included) fails the
    // request as an idle time-out.
    double idleTimeoutSeconds = 30.0;
    // The whole exchange may take at most this long (a total time-out).
    double totalTimeoutSeconds = 60.0;

    void setHeader(const QByteArray &name, const QByteArray &value);
    QByteArray header(const QByteArray &name) const { return httpHeaderValue(headers, name); }

    static HttpRequest get(const QUrl &url) { HttpRequest r; r.url = url; return r; }
    static HttpRequest postJson(const QUrl &url, const QByteArray &json,
                                const QByteArray &contentTypeHeaderName = "Content-Type");
    // base with the query items appended, percent-encoded.
    static QUrl urlWithQuery(const QUrl &base, const QList<QPair<QString, QString>> &items);
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    QByteArray header(const QByteArray &name) const { return httpHeaderValue(headers, name); }
};

} // namespace brintovale
