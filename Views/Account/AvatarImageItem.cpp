#include "Views/Account/AvatarImageItem.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <cmath>

namespace brintovale {

AvatarImageItem::AvatarImageItem(QQuickItem *parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

AvatarImageItem::~AvatarImageItem()
{
    if (m_reply)
        m_reply->abort();
}

void AvatarImageItem::setSource(const QUrl &url)
{
    if (m_source == url)
        return;
    m_source = url;
    Q_EMIT sourceChanged();
    if (m_reply)
        m_reply->abort(); // a load in flight for the old address is abandoned
    setImage({});
    if (!url.isValid() || url.isEmpty())
        return;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return; // only web pictures; a profile field must not make us read local files
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkReply *reply = m_network->get(QNetworkRequest(url));
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        if (reply != m_reply)
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status >= 400)
            return;
        // Bounded: an avatar is small; a huge body is not decoded.
        const QByteArray data = reply->read(8 * 1024 * 1024);
        setImage(QImage::fromData(data));
    });
}

void AvatarImageItem::setImage(const QImage &image)
{
    const bool wasReady = ready();
    m_image = image;
    if (wasReady != ready())
        Q_EMIT readyChanged();
    update();
}

QImage AvatarImageItem::coverSquare(const QImage &image, int side)
{
    if (image.isNull() || side <= 0)
        return {};
    const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return scaled.copy((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side);
}

void AvatarImageItem::paint(QPainter *painter)
{
    if (m_image.isNull())
        return;
    const qreal side = std::min(width(), height());
    const int pixels = int(std::ceil(side * (window() ? window()->devicePixelRatio() : 1.0)));
    const QImage square = coverSquare(m_image, pixels);
    QPainterPath circle;
    const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
    circle.addEllipse(box);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(circle);
    painter->drawImage(box, square);
}

} // namespace brintovale
