#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

namespace brintovale {

// A release feed in the appcast form (RSS items with a version, a display
// version and a link). Linux installs nothing from it: it tells whether a newer
// release exists and which page offers it.
struct AppcastItem {
    QString title;
    QString version;        // the build version compared
    QString displayVersion; // shown to the user (the build version when absent)
    QUrl downloadPage;      // the item's link, else its enclosure's address
};

class AppcastFeed {
public:
    // The items, or none when the text is not a feed.
    static std::optional<QList<AppcastItem>> parse(const QByteArray &xml);
    // Dotted numeric comparison ("1.10" > "1.9"; missing parts count as 0;
    // a non-numeric tail compares as text). <0, 0, >0.
    static int compareVersions(const QString &a, const QString &b);
    // The newest item newer than `current`, if any.
    static std::optional<AppcastItem> newestAfter(const QList<AppcastItem> &items, const QString &current);
    // Feeds and pages are taken over https only (plain http to this machine for tests).
    static bool isAcceptableURL(const QUrl &url);
};

} // namespace brintovale
