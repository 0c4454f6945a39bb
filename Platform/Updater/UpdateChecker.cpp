#include "Platform/Updater/UpdateChecker.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace brintovale {

UpdateChecker::UpdateChecker(QObject *parent) : QObject(parent), m_network(new QNetworkAccessManager(this)) {}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::check(const QUrl &feed, const QString &currentVersion, Done done)
{
    auto fail = [done](const QString &message) {
        Outcome o;
        o.message = message;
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
        if (reply->error() != QNetworkReply::NoError) {
            fail(reply->errorString());
            return;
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
