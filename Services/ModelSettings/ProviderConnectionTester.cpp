/*
 * Tries out a chat provider by posting a one-message request and judging the reply. The address is
 * checked first, then the request is built for the provider's kind and handed to a transport,
 * whose network version wraps Qt's asynchronous reply in a coroutine. Status 200 counts as
 * success, with the model name if the reply gives one. The other outcomes leave as exceptions,
 * which describe() can turn into display text.
 */
#include "Services/ModelSettings/ProviderConnectionTester.h"

#include "Models/L10n.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <qcoro/qcorosignal.h>

namespace brintovale {

// Translates when called, not when the error is thrown, so the text follows the interface language
// of that moment. The payload is the endpoint for an invalid URL and the server's text for an API
// error.
QString ProviderConnectionError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::invalidURL: return L10n::render(QStringLiteral("无效的 URL: {0}"), {m_payload});
    case Kind::apiError: return L10n::render(QStringLiteral("API 错误 ({0}): {1}"), {QString::number(m_status), m_payload});
    case Kind::timeout: return L10n::translated(QStringLiteral("API 请求超时"));
    case Kind::invalidResponse: return L10n::translated(QStringLiteral("API 返回格式无效"));
    }
    return {};
}

namespace {

// The network layer's own texts are English whatever the interface language: the
// common failures are named in the user's language, the rest by their code.
QString transportFailureText(QNetworkReply::NetworkError error, const QUrl &url)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        // The authority includes the port, which matters when a connection is refused; a failed
        // name lookup below concerns only the host.
        return L10n::render(QStringLiteral("无法连接 {0}：连接被拒绝"), {url.authority()});
    case QNetworkReply::HostNotFoundError:
        return L10n::render(QStringLiteral("找不到服务器 {0}"), {url.host()});
    case QNetworkReply::RemoteHostClosedError:
        return L10n::translated(QStringLiteral("服务器中断了连接"));
    case QNetworkReply::TimeoutError:
        return L10n::translated(QStringLiteral("API 请求超时"));
    case QNetworkReply::SslHandshakeFailedError:
        return L10n::translated(QStringLiteral("无法建立安全连接，服务器的证书未被接受"));
    case QNetworkReply::ProtocolUnknownError:
        return L10n::render(QStringLiteral("不支持的地址协议：{0}"), {url.scheme()});
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return L10n::translated(QStringLiteral("网络不可用，请检查网络连接"));
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return L10n::translated(QStringLiteral("无法通过代理连接服务器，请检查代理设置"));
    default:
        return L10n::render(QStringLiteral("无法连接服务器（网络错误 {0}）"), {QString::number(int(error))});
    }
}

class NetworkTransport final : public ProviderConnectionTransport {
public:
    QCoro::Task<Response> data(Request request) override
    {
        // Created on the first request and reused by later ones. The application object owns it,
        // so that object must exist before the first call.
        static QNetworkAccessManager *network = new QNetworkAccessManager(qApp);
        QNetworkRequest r(request.url);
        for (const auto &[name, value] : request.headers)
            r.setRawHeader(name, value);
        QNetworkReply *reply = network->post(r, request.body);
        bool timedOut = false;
        QTimer timer;
        timer.setSingleShot(true);
        // The lambda refers to a local of this coroutine, which stays valid during the wait
        // because it lives in the frame. With the reply as context, the connection ends if the
        // reply is destroyed.
        QObject::connect(&timer, &QTimer::timeout, reply, [reply, &timedOut] {
            // Set before abort(), which makes the reply emit finished() and so ends the wait; the
            // code after it must already see the flag.
            timedOut = true;
            reply->abort();
        });
        timer.start(request.timeoutMs);
        // A reply that has already finished will not emit the signal again, so waiting for it
        // would never end.
        if (!reply->isFinished())
            co_await qCoro(reply, &QNetworkReply::finished);
        timer.stop();
        // Deletion happens only once control is back in the event loop, so the attribute, error
        // and body can still be read below.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Tested before the status, because an aborted reply may already have received its headers
        // and would then pass for an answer.
        if (timedOut)
            throw ProviderTransportError(true, QStringLiteral("The request timed out."));
        // The presence of a status decides, not error(): Qt also sets an error for a reply such as
        // 401, yet that one must be returned so that its body can be shown. No status and no error
        // gives a non-HTTP response, which test() rejects.
        if (!status.isValid()) {
            if (reply->error() != QNetworkReply::NoError)
                throw ProviderTransportError(false, transportFailureText(reply->error(), request.url));
            co_return Response{false, 0, reply->readAll()};
        }
        co_return Response{true, status.toInt(), reply->readAll()};
    }
};

// Cuts at grapheme boundaries, so a surrogate pair or combined character is never split. Text with
// fewer than count characters comes back whole.
QString firstCharacters(const QString &text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int seen = 0; seen < count; ++seen) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
    }
    return text.left(end);
}

} // namespace

std::shared_ptr<ProviderConnectionTransport> ProviderConnectionTransport::network()
{
    return std::make_shared<NetworkTransport>();
}

ProviderConnectionTransport::Request ProviderConnectionTester::buildRequest(const ProviderConnectionRequest &request)
{
    ProviderConnectionTransport::Request r;
    r.url = QUrl(request.endpoint);
    // Seconds become whole milliseconds, with the remainder cut off: 2.5 gives 2500.
    r.timeoutMs = int(request.timeout * 1000);
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    QJsonObject body{{QStringLiteral("model"), request.model},
                     {QStringLiteral("messages"),
                      QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                             {QStringLiteral("content"), QStringLiteral("Hi")}}}}};
    if (request.kind == ProviderConnectionKind::openAICompatible) {
        // A local server that checks no key gets no credential header at all.
        if (!request.apiKey.isEmpty())
            r.headers.append(qMakePair(QByteArray("Authorization"), QByteArray("Bearer " + request.apiKey.toUtf8())));
    } else {
        r.headers.append(qMakePair(QByteArray("anthropic-version"), QByteArray("2023-06-01")));
        r.headers.append(qMakePair(QByteArray("x-api-key"), QByteArray(request.apiKey.toUtf8())));
        // The Anthropic messages API requires a token limit; 1 keeps the generated answer as short
        // as possible.
        body.insert(QStringLiteral("max_tokens"), 1);
    }
    r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return r;
}

QCoro::Task<std::optional<QString>> ProviderConnectionTester::test(ProviderConnectionRequest request) const
{
    // Strict parsing rejects malformed addresses before anything is sent. A well-formed address
    // with an unsupported scheme passes here and fails in the transport.
    const QUrl url(request.endpoint, QUrl::StrictMode);
    if (request.endpoint.isEmpty() || !url.isValid())
        throw ProviderConnectionError::invalidURL(request.endpoint);
    // The local share keeps the transport alive through the wait, even if the tester is destroyed
    // meanwhile; no member is used after that point.
    const std::shared_ptr<ProviderConnectionTransport> transport = m_transport;
    ProviderConnectionTransport::Response response;
    try {
        ProviderConnectionTransport::Request prepared = buildRequest(request);
        QCoro::Task<ProviderConnectionTransport::Response> sending = transport->data(std::move(prepared));
        response = co_await std::move(sending);
    } catch (const ProviderTransportError &e) {
        // Only a timeout is converted; other transport errors go on unchanged with their own text.
        if (e.timedOut())
            throw ProviderConnectionError::timeout();
        throw;
    }
    if (!response.isHTTP)
        throw ProviderConnectionError::invalidResponse();
    if (response.status == 200) {
        const QJsonDocument doc = QJsonDocument::fromJson(response.body);
        // The name is optional: a 200 reply that is not a JSON object, or whose "model" is missing
        // or not a string, still succeeds and returns none.
        const QJsonValue model = doc.isObject() ? doc.object().value(QStringLiteral("model")) : QJsonValue();
        if (model.isString())
            co_return model.toString();
        co_return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(response.body);
    // Meaningful only after the assignment above has run the conversion. One malformed UTF-8
    // sequence replaces the whole body text with "unknown".
    if (decoder.hasError())
        text = QStringLiteral("unknown");
    // The limit of 200 characters keeps a long error page from filling the message.
    throw ProviderConnectionError::apiError(response.status, firstCharacters(text, 200));
}

// Needs a non-null pointer. Handlers are tried in order, so the two types with localised text come
// before the general std::exception; anything else thrown ends as "unknown".
QString ProviderConnectionTester::describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ProviderConnectionError &e) {
        return e.localizedDescription();
    } catch (const ProviderTransportError &e) {
        return e.localizedDescription();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown");
}

} // namespace brintovale
