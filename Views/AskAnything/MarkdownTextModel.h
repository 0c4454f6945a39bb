#pragma once
#include "Views/AskAnything/AnswerImageFetcher.h"
#include "Views/AskAnything/MarkdownRenderer.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QVariantList>
#include <list>

namespace brintovale {

// The answer view's Markdown: the groups to draw (a text run as rich text, a code
// block as its code) and the images of the answer, fetched one after another and
// kept in a bounded cache that lives as long as the model. Main thread.
class MarkdownTextModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QVariantList groups READ groups NOTIFY groupsChanged)
    Q_PROPERTY(QString mutedColor READ mutedColor WRITE setMutedColor NOTIFY groupsChanged)
    Q_PROPERTY(QString accentColor READ accentColor WRITE setAccentColor NOTIFY groupsChanged)
public:
    struct Limits {
        int maxImagesPerText = 20;
        qint64 maxCachedBytes = 64 * 1024 * 1024;
    };
    explicit MarkdownTextModel(QObject *parent = nullptr);
    ~MarkdownTextModel() override;

    QString text() const { return m_text; }
    void setText(const QString &text);
    QVariantList groups() const { return m_groups; }
    QString mutedColor() const { return m_style.mutedColor; }
    void setMutedColor(const QString &c);
    QString accentColor() const { return m_style.accentColor; }
    void setAccentColor(const QString &c);

    AnswerImageFetcher &fetcher() { return *m_fetcher; }
    void setLimits(const Limits &limits) { m_limits = limits; }
    bool hasImage(const QUrl &url) const { return m_cache.contains(url); }
    int fetchCount() const { return m_fetches; }
    // True while a run of the loader is going.
    bool isLoading() const { return m_loading; }

    // Opens a link of the answer: only web and mail links.
    Q_INVOKABLE void openLink(const QString &link);

    static constexpr const char *imageProviderName = "answerimages";
    // Registers the provider through which the views draw the cached images.
    static void installImageProvider(class QQmlEngine &engine);

Q_SIGNALS:
    void textChanged();
    void groupsChanged();
    void loadingFinished();

private:
    void rebuild();
    QCoro::Task<void> loadAllImages(quint64 run, QList<QUrl> urls);
    void store(const QUrl &url, const QImage &image);

    QString m_text;
    MarkdownRenderer::Style m_style;
    QVariantList m_groups;
    QList<MarkdownBlock> m_blocks;
    AnswerImageFetcher *m_fetcher;
    Limits m_limits;
    struct Cached {
        QString key;
        QImage image;
    };
    QHash<QUrl, Cached> m_cache;
    std::list<QUrl> m_order; // oldest first
    qint64 m_cachedBytes = 0;
    quint64 m_run = 0;
    quint64 m_serial = 0;
    quint64 m_keys = 0;
    int m_fetches = 0;
    bool m_loading = false;
};

// Serves the decoded answer images to the text views ("image://answerimages/<key>").
class AnswerImageProvider : public QQuickImageProvider {
public:
    AnswerImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
    static void put(const QString &key, const QImage &image);
    static void remove(const QString &key);
};

} // namespace brintovale
