#include "Platform/Updater/UpdateChecker.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace brintovale {

UpdateChecker::UpdateChecker(QObject *parent) : QObject(parent), m_network(new QNetworkAccessManager(this)) {}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::check(const QUrl &feed, const QString &currentVersion, Done done)
{
    auto fail = [done](const QString &message, const QStringList &args = {}) {
        Outcome o;
        o.message = message;
        o.messageArgs = args;
        done(o);
    };
    if (!AppcastFeed::isAcceptableURL(feed)) {
        QMetaObject::invokeMethod(this, [fail] { fail(QStringLiteral("更新源地址无效")); }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(feed);
    request.setTransferTimeout(timeoutMs);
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
