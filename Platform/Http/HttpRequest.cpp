#include "Platform/Http/HttpRequest.h"

#include <QUrlQuery>

namespace brintovale {

QByteArray httpHeaderValue(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

void HttpRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h = {name, value};
            return;
        }
    }
    headers.append({name, value});
}

HttpRequest HttpRequest::postJson(const QUrl &url, const QByteArray &json, const QByteArray &contentTypeHeaderName)
{
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = json;
    r.setHeader(contentTypeHeaderName, "application/json");
    return r;
}

QUrl HttpRequest::urlWithQuery(const QUrl &base, const QList<QPair<QString, QString>> &items)
{
    QUrl url = base;
    QUrlQuery query(url);
    for (const auto &item : items) {
        // QUrlQuery leaves "+" and "&" ambiguous; encode them explicitly.
        QString value = QString::fromLatin1(QUrl::toPercentEncoding(item.second));
        query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(item.first)), value);
    }
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url;
}

} // namespace brintovale
