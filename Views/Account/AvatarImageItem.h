#pragma once
#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace brintovale {

// The account's remote picture, scaled to fill and clipped to a circle. It adds no
// cache, header, retry or time-out of its own; a picture that cannot be loaded
// leaves `ready` false, so the initials under it stay visible.
class AvatarImageItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
public:
    explicit AvatarImageItem(QQuickItem *parent = nullptr);
    ~AvatarImageItem() override;

    QUrl source() const { return m_source; }
    void setSource(const QUrl &url);
    bool ready() const { return !m_image.isNull(); }
    void paint(QPainter *painter) override;

    // Scales to cover a square of the given side, centred (a wide picture loses its sides).
    static QImage coverSquare(const QImage &image, int side);

Q_SIGNALS:
    void sourceChanged();
    void readyChanged();

private:
    void setImage(const QImage &image);

    QUrl m_source;
    QImage m_image;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
};

} // namespace brintovale
