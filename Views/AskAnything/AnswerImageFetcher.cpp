/*
 * Downloads one picture for an answer and returns either the decoded image or the reason it was
 * refused. A fetch is a coroutine loop with one turn per hop: check the scheme, look up the host
 * through AnswerHostLookup, put its addresses to the policy, send the request, then either take
 * the Location header into the next turn or measure and decode the body. The generation counter
 * ties cancel to fetch: fetch notes it at the start and compares it after each wait.
 */
#include "Views/AskAnything/AnswerImageFetcher.h"

#include <QBuffer>
#include <QHostInfo>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <qcoro/qcorosignal.h>

namespace brintovale {

void AnswerHostLookup::start(const QString &host)
{
    result.setLookupId(-2); // pending
    QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) {
        result = info;
        // -2 is kept for "pending", so a finished lookup must not carry it: fetch would then wait
        // for a done() that has already been sent.
        if (result.lookupId() == -2)
            result.setLookupId(-1);
        Q_EMIT done();
    });
}

AnswerImageFetcher::AnswerImageFetcher(QObject *parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)), m_policy(&AnswerImageFetcher::isPublicAddress)
{
    // Redirects come back as plain replies, so that fetch can put the next host through the same
    // checks before contacting it.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

AnswerImageFetcher::~AnswerImageFetcher() { cancel(); }

bool AnswerImageFetcher::isPublicAddress(const QHostAddress &raw)
{
    QHostAddress address = raw;
    bool mapped = false;
    // The flag is also true for a plain IPv4 address, which is then rebuilt as itself.
    if (const quint32 v4 = address.toIPv4Address(&mapped); mapped)
        address = QHostAddress(v4); // ::ffff:a.b.c.d is judged as a.b.c.d
    if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isSiteLocal()
        || address.isUniqueLocalUnicast() || address.isMulticast() || address.isBroadcast()
        || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 a = address.toIPv4Address();
        const auto in = [a](quint32 net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        if (in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16)
            || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xF0000000, 4))
            return false;
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR b = address.toIPv6Address();
        if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8))
            return false; // unique local, link-local, documentation
    } else {
        return false;
    }
    return true;
}

void AnswerImageFetcher::cancel()
{
    // The count covers a fetch that is still in its lookup, where there is no reply to abort: it
    // sees the new number once the lookup reports.
    ++m_generation;
    if (m_current)
        m_current->abort();
}

QCoro::Task<AnswerImageFetcher::Result> AnswerImageFetcher::fetch(QUrl url)
{
    // Limits and policy are copied too, so a setter called during a wait does not change the rules
    // for a running fetch.
    const quint64 generation = m_generation;
    const Limits limits = m_limits;
    const AddressPolicy policy = m_policy;
    QPointer<AnswerImageFetcher> self(this);
    for (int hop = 0;; ++hop) {
        // Hop 0 is the original URL. With maxRedirects at 5, hops 0 to 5 may send a request and
        // hop 6 ends here, before its lookup.
        if (hop > limits.maxRedirects)
            co_return Result{Outcome::tooManyRedirects, {}};
        const QString scheme = url.scheme().toLower();
        if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
            co_return Result{Outcome::refusedScheme, {}};

        // Resolve first, so a name that points at a private address is refused too.
        const QString host = url.host();
        auto *lookup = new AnswerHostLookup(this);
        lookup->start(host);
        // Wait just while the result is pending; a done() sent during start() would not come
        // again.
        if (lookup->result.lookupId() == -2)
            co_await qCoro(lookup, &AnswerHostLookup::done);
        const QHostInfo info = lookup->result;
        lookup->deleteLater();
        if (!self || generation != m_generation)
            co_return Result{Outcome::cancelled, {}};
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
            co_return Result{Outcome::unresolved, {}};
        for (const QHostAddress &a : info.addresses())
            if (!policy(a))
                co_return Result{Outcome::refusedAddress, {}};

        QNetworkRequest request(url);
        request.setRawHeader("User-Agent", userAgent);
        request.setTransferTimeout(limits.timeoutMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = m_network->get(request);
        m_current = reply;
        bool tooLarge = false;
        auto checkSize = [reply, &tooLarge, limits](qint64 received) {
            const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            if (received > limits.maxBytes || declared > limits.maxBytes) {
                // Set before abort(), because aborting finishes the reply and the code after the
                // wait reads this flag to tell "too large" from a network error.
                tooLarge = true;
                reply->abort();
            }
        };
        // Refuses on the declared length as soon as the headers arrive. A missing header reads as
        // 0, and then the progress signal below does the counting.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [checkSize] { checkSize(0); });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [checkSize](qint64 got, qint64) { checkSize(got); });
        if (!reply->isFinished())
            co_await qCoro(reply, &QNetworkReply::finished);
        reply->deleteLater();
        if (!self || generation != m_generation)
            co_return Result{Outcome::cancelled, {}};
        if (tooLarge)
            co_return Result{Outcome::tooLarge, {}};
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400 && reply->hasRawHeader("Location")) {
            // Location may be relative, so it is resolved against the current URL.
            url = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
            continue;
        }
        if (reply->error() != QNetworkReply::NoError && (status < 200 || status > 299))
            co_return Result{status ? Outcome::badStatus : Outcome::networkError, {}};
        // A 3xx without a Location header ends up as badStatus as well.
        if (status < 200 || status > 299)
            co_return Result{Outcome::badStatus, {}};
        QByteArray body = reply->readAll();
        if (body.size() > limits.maxBytes)
            co_return Result{Outcome::tooLarge, {}};

        QBuffer buffer(&body);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        // A readable format that does not tell its size is refused as too many pixels, since the
        // cap cannot be checked before decoding.
        if (!size.isValid())
            co_return Result{reader.canRead() ? Outcome::tooManyPixels : Outcome::notAnImage, {}};
        // Widened before multiplying: 50000 x 50000 is 2,500,000,000, more than an int holds.
        if (qint64(size.width()) * size.height() > limits.maxPixels)
            co_return Result{Outcome::tooManyPixels, {}};
        // The limit is in megabytes at four bytes a pixel: 25,000,000 x 4 / 1,048,576 gives 95,
        // plus 1 for the lost fraction, so 96.
        reader.setAllocationLimit(int(qMax<qint64>(1, limits.maxPixels * 4 / (1024 * 1024) + 1)));
        QImage image = reader.read();
        if (image.isNull())
            co_return Result{Outcome::notAnImage, {}};
        co_return Result{Outcome::image, image};
    }
}

} // namespace brintovale
