#include "Platform/Updater/UpdateChecker.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <utility>

namespace brintovale {

namespace {
// Answers a failed check: its reason as a text key and the key's arguments.
auto failing(const UpdateChecker::Done &done)
{
    return [done](const QString &message, const QStringList &args = {}) {
        UpdateChecker::Outcome o;
        o.message = message;
        o.messageArgs = args;
        done(o);
    };
}
} // namespace

UpdateChecker::UpdateChecker(QObject *parent) : QObject(parent), m_network(new QNetworkAccessManager(this)) {}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::check(const QUrl &feed, const QString &currentVersion, Done done)
{
    const auto fail = failing(done);
    if (!AppcastFeed::isAcceptableURL(feed)) {
        QMetaObject::invokeMethod(this, [fail] { fail(QStringLiteral("更新源地址无效")); }, Qt::QueuedConnection);
        return;
    }
    // An https request loads the TLS library (some MB that stay for the process's life)
    // as soon as it is made, before the host's name is known to resolve. Offline the
    // check fails on the name anyway: looked up first, it fails without that load.
    // Through a proxy the name is the proxy's to resolve.
    const QString host = feed.host();
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(feed));
    const bool direct = proxies.isEmpty() || proxies.constFirst().type() == QNetworkProxy::NoProxy;
    if (feed.scheme() != QLatin1String("https") || !QHostAddress(host).isNull() || !direct) {
        fetch(feed, currentVersion, timeoutMs, done);
        return;
    }
    struct Lookup {
        bool answered = false;
        QElapsedTimer elapsed;
    };
    auto lookup = std::make_shared<Lookup>();
    lookup->elapsed.start();
    // The whole check keeps its time limit, the name's lookup included.
    QTimer::singleShot(timeoutMs, this, [lookup, fail] {
        if (std::exchange(lookup->answered, true))
            return;
        fail(QStringLiteral("更新服务器没有及时应答"));
    });
    QHostInfo::lookupHost(host, this, [this, lookup, feed, currentVersion, done, fail](const QHostInfo &info) {
        if (std::exchange(lookup->answered, true))
            return;
        if (info.error() == QHostInfo::HostNotFound) {
            fail(QStringLiteral("找不到更新服务器 {0}"), {feed.host()});
            return;
        }
        fetch(feed, currentVersion, std::max(1, timeoutMs - int(lookup->elapsed.elapsed())), done);
    });
}

void UpdateChecker::fetch(const QUrl &feed, const QString &currentVersion, int timeout, Done done)
{
    const auto fail = failing(done);
    QNetworkRequest request(feed);
    request.setTransferTimeout(timeout);
    // A feed that redirects must stay on https.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [reply, currentVersion, done, fail] {
        reply->deleteLater();
        switch (reply->error()) {
        case QNetworkReply::NoError: break;
        case QNetworkReply::HostNotFoundError:
            fail(QStringLiteral("找不到更新服务器 {0}"), {reply->url().host()});
            return;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError: // the transfer timeout ends a reply this way
            fail(QStringLiteral("更新服务器没有及时应答"));
            return;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
            fail(QStringLiteral("连不上更新服务器 {0}"), {reply->url().host()});
            return;
        case QNetworkReply::SslHandshakeFailedError:
            fail(QStringLiteral("更新服务器的证书无法验证"));
            return;
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
            fail(QStringLiteral("连不上网络代理，无法访问更新服务器"));
            return;
        default: {
            const QVariant http = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (http.isValid())
                fail(QStringLiteral("更新服务器返回 HTTP {0}"), {QString::number(http.toInt())});
            else // Qt's own error text is English only: the user reads its number.
                fail(QStringLiteral("更新服务器返回错误（{0}）"), {QString::number(int(reply->error()))});
            return;
        }
        }
        const auto items = AppcastFeed::parse(reply->read(4 * 1024 * 1024));
        if (!items) {
            fail(QStringLiteral("更新源内容无法读取"));
            return;
        }
        Outcome o;
        o.item = AppcastFeed::newestAfter(*items, currentVersion);
        if (o.item && !AppcastFeed::isAcceptableURL(o.item->downloadPage))
            o.item->downloadPage = QUrl();
        o.kind = o.item ? Outcome::Kind::available : Outcome::Kind::upToDate;
        done(o);
    });
}

} // namespace brintovale
