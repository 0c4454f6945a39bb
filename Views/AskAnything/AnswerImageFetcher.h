#pragma once
#include <QHostAddress>
#include <QHostInfo>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkReply;

namespace brintovale {

// One name lookup, reported by a signal so that a coroutine can wait for it.
class AnswerHostLookup : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void start(const QString &host);
    QHostInfo result;
Q_SIGNALS:
    void done();
};

// Fetches one image named in an answer. Answer text comes from a model, an agent or a
// web search, so its URLs are outside input: only http(s) is fetched, the host is
// resolved first and refused when any of its addresses is loopback, link-local,
// private or otherwise not public (every redirect is checked the same way), and
// bytes and pixels are capped before anything is kept.
class AnswerImageFetcher : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 maxBytes = 10 * 1024 * 1024;
        qint64 maxPixels = 25'000'000;
        int maxRedirects = 5;
        int timeoutMs = 60000;
    };
    enum class Outcome { image, refusedScheme, refusedAddress, unresolved, badStatus, tooLarge, tooManyPixels, notAnImage, networkError, tooManyRedirects, cancelled };
    struct Result {
        Outcome outcome = Outcome::networkError;
        QImage image;
    };
    using AddressPolicy = std::function<bool(const QHostAddress &)>;

    explicit AnswerImageFetcher(QObject *parent = nullptr);
    ~AnswerImageFetcher() override;

    void setLimits(const Limits &limits) { m_limits = limits; }
    // The addresses that may be fetched; default: public unicast addresses only.
    void setAddressPolicy(AddressPolicy policy) { m_policy = std::move(policy); }
    static bool isPublicAddress(const QHostAddress &address);

    QCoro::Task<Result> fetch(QUrl url);
    // Aborts the transfer in flight (its fetch ends as cancelled).
    void cancel();

    static constexpr const char *userAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

private:
    QNetworkAccessManager *m_network;
    Limits m_limits;
    AddressPolicy m_policy;
    QPointer<QNetworkReply> m_current;
    quint64 m_generation = 0;
};

} // namespace brintovale
