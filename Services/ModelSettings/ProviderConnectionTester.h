#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace brintovale {

enum class ProviderConnectionKind { anthropic, openAICompatible };

struct ProviderConnectionRequest {
    ProviderConnectionKind kind = ProviderConnectionKind::openAICompatible;
    QString apiKey; // already trimmed
    QString model;
    QString endpoint; // the whole operation address
    double timeout = 15;
};

// The failures the tester raises itself; its text is what the provider page shows.
class ProviderConnectionError : public std::exception {
public:
    enum class Kind { invalidURL, apiError, timeout, invalidResponse };
    static ProviderConnectionError invalidURL(const QString &endpoint) { return {Kind::invalidURL, 0, endpoint}; }
    static ProviderConnectionError apiError(int status, const QString &message) { return {Kind::apiError, status, message}; }
    static ProviderConnectionError timeout() { return {Kind::timeout, 0, {}}; }
    static ProviderConnectionError invalidResponse() { return {Kind::invalidResponse, 0, {}}; }

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    QString payload() const { return m_payload; }
    QString localizedDescription() const;
    const char *what() const noexcept override { return "provider connection error"; }
    bool operator==(const ProviderConnectionError &o) const
    {
        return m_kind == o.m_kind && m_status == o.m_status && m_payload == o.m_payload;
    }

private:
    ProviderConnectionError(Kind k, int status, QString payload) : m_kind(k), m_status(status), m_payload(std::move(payload)) {}
    Kind m_kind;
    int m_status;
    QString m_payload;
};

// A sending failure of the transport, passed on with the platform's own text.
class ProviderTransportError : public std::exception {
public:
    ProviderTransportError(bool timedOut, QString text) : m_timedOut(timedOut), m_text(std::move(text)) {}
    bool timedOut() const { return m_timedOut; }
    QString localizedDescription() const { return m_text; }
    const char *what() const noexcept override { return "provider transport error"; }

private:
    bool m_timedOut;
    QString m_text;
};

// The network seam: sends one prepared POST and returns the whole response.
class ProviderConnectionTransport {
public:
    struct Request {
        QUrl url;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int timeoutMs = 15000;
    };
    struct Response {
        bool isHTTP = true;
        int status = 0;
        QByteArray body;
    };
    virtual ~ProviderConnectionTransport() = default;
    // Throws ProviderTransportError.
    virtual QCoro::Task<Response> data(Request request) = 0;
    // The product's transport over the process's network access.
    static std::shared_ptr<ProviderConnectionTransport> network();
};

// Does this provider accept this key and model at this endpoint? One minimal
// request of the provider's wire format; the server's model name, or none.
class ProviderConnectionTester {
public:
    explicit ProviderConnectionTester(std::shared_ptr<ProviderConnectionTransport> transport)
        : m_transport(std::move(transport)) {}
    // Throws ProviderConnectionError, or a transport error unchanged.
    QCoro::Task<std::optional<QString>> test(ProviderConnectionRequest request) const;
    // The request it sends (for the test's own checks).
    static ProviderConnectionTransport::Request buildRequest(const ProviderConnectionRequest &request);
    // The text of whatever a test threw.
    static QString describe(const std::exception_ptr &error);

private:
    std::shared_ptr<ProviderConnectionTransport> m_transport;
};

} // namespace brintovale
