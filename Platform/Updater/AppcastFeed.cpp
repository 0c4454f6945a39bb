/*
 * Reads a release feed into items and picks the one to offer. parse() walks the XML once, filling
 * one item at a time, and newestAfter() ranks the results with compareVersions(). The address rule
 * stands apart: parse() stores links without checking them, so callers apply isAcceptableURL()
 * themselves.
 */
#include "Platform/Updater/AppcastFeed.h"

#include <QHostAddress>
#include <QXmlStreamReader>

namespace brintovale {

std::optional<QList<AppcastItem>> AppcastFeed::parse(const QByteArray &xml)
{
    QXmlStreamReader r(xml);
    QList<AppcastItem> items;
    bool sawChannel = false;
    std::optional<AppcastItem> item;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            // name() leaves out the namespace prefix, so "version" also matches a sparkle:version
            // element.
            const QStringView name = r.name();
            if (name == QLatin1String("channel"))
                sawChannel = true;
            else if (name == QLatin1String("item"))
                item = AppcastItem{};
            else if (item && name == QLatin1String("title"))
                item->title = r.readElementText().trimmed();
            else if (item && name == QLatin1String("version"))
                item->version = r.readElementText().trimmed();
            else if (item && name == QLatin1String("shortVersionString"))
                item->displayVersion = r.readElementText().trimmed();
            else if (item && name == QLatin1String("link"))
                item->downloadPage = QUrl(r.readElementText().trimmed());
            else if (item && name == QLatin1String("enclosure")) {
                const auto a = r.attributes();
                // The enclosure's attributes fill gaps only, while the elements above assign
                // outright; a non-empty element therefore wins whether it stands before or after
                // the enclosure.
                if (item->version.isEmpty())
                    item->version = a.value(QLatin1String("sparkle:version")).toString();
                if (item->displayVersion.isEmpty())
                    item->displayVersion = a.value(QLatin1String("sparkle:shortVersionString")).toString();
                if (item->downloadPage.isEmpty())
                    item->downloadPage = QUrl(a.value(QLatin1String("url")).toString());
            }
        } else if (r.isEndElement() && r.name() == QLatin1String("item") && item) {
            if (item->displayVersion.isEmpty())
                item->displayVersion = item->version;
            // An item without a version cannot be ranked and is dropped.
            if (!item->version.isEmpty())
                items.append(*item);
            item.reset();
        }
    }
    // An XML error discards the items read so far; a channel without items is still a feed and
    // gives an empty list.
    if (r.hasError() || !sawChannel)
        return std::nullopt;
    return items;
}

int AppcastFeed::compareVersions(const QString &a, const QString &b)
{
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const QString x = i < pa.size() ? pa[i] : QStringLiteral("0");
        const QString y = i < pb.size() ? pb[i] : QStringLiteral("0");
        bool okX = false, okY = false;
        const qulonglong nx = x.toULongLong(&okX), ny = y.toULongLong(&okY);
        // "1.10" against "1.9": the first parts are equal, then 10 > 9 gives 1. "2" against "2.0"
        // pads with "0" and gives 0.
        if (okX && okY) {
            if (nx != ny)
                return nx < ny ? -1 : 1;
            continue;
        }
        // One non-numeric side is enough for a text comparison: "1.3b1" ranks above "1.3".
        if (const int c = x.compare(y); c != 0)
            return c < 0 ? -1 : 1;
    }
    return 0;
}

std::optional<AppcastItem> AppcastFeed::newestAfter(const QList<AppcastItem> &items, const QString &current)
{
    std::optional<AppcastItem> best;
    // The feed's order does not matter, except that the first of several equal versions is kept.
    for (const AppcastItem &i : items)
        if (compareVersions(i.version, current) > 0 && (!best || compareVersions(i.version, best->version) > 0))
            best = i;
    return best;
}

bool AppcastFeed::isAcceptableURL(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    return url.scheme() == QLatin1String("http") && QHostAddress(url.host()).isLoopback();
}

} // namespace brintovale
