#include "Views/AskAnything/MarkdownTextModel.h"

#include <QDesktopServices>
#include <QMutex>
#include <QQmlEngine>

namespace brintovale {

namespace {
QMutex &storeMutex()
{
    static QMutex m;
    return m;
}
QHash<QString, QImage> &imageStore()
{
    static QHash<QString, QImage> s;
    return s;
}
quint64 nextModelSerial()
{
    static quint64 n = 0;
    return ++n;
}
} // namespace

AnswerImageProvider::AnswerImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage AnswerImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QImage image;
    {
        QMutexLocker lock(&storeMutex());
        image = imageStore().value(id);
    }
    if (!image.isNull() && requestedSize.isValid() && requestedSize != image.size())
        image = image.scaled(requestedSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (size)
        *size = image.size();
    return image;
}

void AnswerImageProvider::put(const QString &key, const QImage &image)
{
    QMutexLocker lock(&storeMutex());
    imageStore().insert(key, image);
}

void AnswerImageProvider::remove(const QString &key)
{
    QMutexLocker lock(&storeMutex());
    imageStore().remove(key);
}

void MarkdownTextModel::installImageProvider(QQmlEngine &engine)
{
    if (!engine.imageProvider(QString::fromLatin1(imageProviderName)))
        engine.addImageProvider(QString::fromLatin1(imageProviderName), new AnswerImageProvider);
}

MarkdownTextModel::MarkdownTextModel(QObject *parent) : QObject(parent), m_fetcher(new AnswerImageFetcher(this))
{
    m_serial = nextModelSerial();
}

MarkdownTextModel::~MarkdownTextModel()
{
    ++m_run;
    for (const Cached &c : std::as_const(m_cache))
        AnswerImageProvider::remove(c.key);
}

void MarkdownTextModel::setText(const QString &text)
{
    if (text == m_text && !m_groups.isEmpty())
        return;
    m_text = text;
    Q_EMIT textChanged();
    rebuild();
    // A new text cancels the running loader; cached images stay.
    m_fetcher->cancel();
    QList<QUrl> urls;
    for (const MarkdownBlock &b : std::as_const(m_blocks))
        if (b.kind == MarkdownBlock::Kind::image && !urls.contains(b.url))
            urls.append(b.url);
    urls = urls.mid(0, m_limits.maxImagesPerText);
    const quint64 run = ++m_run;
    m_loading = true;
    loadAllImages(run, urls);
}

void MarkdownTextModel::setMutedColor(const QString &c)
{
    if (c == m_style.mutedColor)
        return;
    m_style.mutedColor = c;
    rebuild();
}

void MarkdownTextModel::setAccentColor(const QString &c)
{
    if (c == m_style.accentColor)
        return;
    m_style.accentColor = c;
    rebuild();
}

void MarkdownTextModel::rebuild()
{
    m_blocks = MarkdownBlocks::parseBlocks(m_text);
    const auto lookup = [this](const QUrl &url) -> std::optional<MarkdownRenderer::ShownImage> {
        const auto it = m_cache.constFind(url);
        if (it == m_cache.constEnd())
            return std::nullopt;
        return MarkdownRenderer::ShownImage{QStringLiteral("image://") + QString::fromLatin1(imageProviderName)
                                                + QLatin1Char('/') + it->key,
                                            it->image.size()};
    };
    QVariantList groups;
    for (const MarkdownBlockGroup &g : MarkdownBlocks::groupedRuns(m_blocks)) {
        if (g.kind == MarkdownBlockGroup::Kind::standalone)
            groups.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("code")},
                                      {QStringLiteral("code"), g.blocks.first().text}});
        else
            groups.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("text")},
                                      {QStringLiteral("html"), MarkdownRenderer::runHTML(g.blocks, m_style, lookup)}});
    }
    m_groups = groups;
    Q_EMIT groupsChanged();
}

QCoro::Task<void> MarkdownTextModel::loadAllImages(quint64 run, QList<QUrl> urls)
{
    QPointer<MarkdownTextModel> self(this);
    for (const QUrl &url : urls) {
        if (!self || run != m_run)
            co_return;
        if (m_cache.contains(url))
            continue;
        ++m_fetches;
        QCoro::Task<AnswerImageFetcher::Result> fetching = m_fetcher->fetch(url);
        const AnswerImageFetcher::Result result = co_await std::move(fetching);
        if (!self || run != m_run)
            co_return;
        if (result.outcome == AnswerImageFetcher::Outcome::image) {
            store(url, result.image);
            rebuild();
        }
    }
    m_loading = false;
    Q_EMIT loadingFinished();
}

void MarkdownTextModel::store(const QUrl &url, const QImage &image)
{
    const QString key = QStringLiteral("m%1-%2").arg(m_serial).arg(++m_keys);
    AnswerImageProvider::put(key, image);
    m_cache.insert(url, {key, image});
    m_order.push_back(url);
    m_cachedBytes += image.sizeInBytes();
    // Oldest images go first once the cache passes its bound; the newest always stays.
    while (m_cachedBytes > m_limits.maxCachedBytes && m_order.size() > 1) {
        const QUrl oldest = m_order.front();
        m_order.pop_front();
        const Cached gone = m_cache.take(oldest);
        m_cachedBytes -= gone.image.sizeInBytes();
        AnswerImageProvider::remove(gone.key);
    }
}

void MarkdownTextModel::openLink(const QString &link)
{
    const QUrl url(link);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"))
        QDesktopServices::openUrl(url);
}

} // namespace brintovale
