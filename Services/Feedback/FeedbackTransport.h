#pragma once
#include "Services/Feedback/FeedbackSubmission.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <exception>
#include <memory>

namespace brintovale {

class HttpTransport;

// An answer came back but did not confirm the delivery.
class FeedbackTransportError : public std::exception {
public:
    enum class Kind { unconfirmed };
    Kind kind() const { return Kind::unconfirmed; }
    const char *what() const noexcept override { return "feedback delivery not confirmed"; }
};

// A 2xx answer whose body is not the receipt object.
class FeedbackDecodingError : public std::exception {
public:
    explicit FeedbackDecodingError(QString detail);
    const QString &detail() const { return m_detail; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_detail;
    QByteArray m_what;
};

// Sends one submission and returns the backend's confirming receipt; anything
// else throws (the HTTP layer's error, FeedbackTransportError or FeedbackDecodingError).
class FeedbackTransport {
public:
    virtual ~FeedbackTransport();
    virtual QCoro::Task<FeedbackReceipt> submit(FeedbackSubmission submission) = 0;
};

// One POST of the submission's JSON to the backend's feedback function; no
// authorisation header, no retry, nothing kept.
class BackendFeedbackTransport final : public FeedbackTransport {
public:
    static inline const QString functionPath = QStringLiteral("/functions/v1/feedback");
    static constexpr double defaultTimeoutSeconds = 15.0;

    explicit BackendFeedbackTransport(QUrl endpointURL, double timeoutSeconds = defaultTimeoutSeconds);
    QCoro::Task<FeedbackReceipt> submit(FeedbackSubmission submission) override;

    const QUrl &endpointURL() const { return m_endpoint; }
    // The receipt rules applied to one answer.
    static FeedbackReceipt checkedReceipt(int status, const QByteArray &body);

private:
    QUrl m_endpoint;
    double m_timeout;
    std::shared_ptr<HttpTransport> m_session;
};

} // namespace brintovale
