#pragma once
#include "Models/DictationMode.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QUuid>
#include <optional>

namespace brintovale {

// One entry of the recently delivered dictation texts.
struct RecentTranscription {
    static constexpr int maxStoredCount = 5;
    static constexpr int previewLength = 50;

    QUuid id;
    QString text;
    DictationMode mode = DictationMode::dictate;
    QDateTime date;

    bool operator==(const RecentTranscription &) const = default;

    // One line of at most 50 user-perceived characters, cut at a space with "…".
    QString preview() const;
    // "刚刚", "{0}分钟前", "{0}小时前" or the date as "MM/dd HH:mm", as seen at now.
    QString timeAgo(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

    static QString previewOf(const QString &text);

    // The stored list: a compact JSON array, newest first; any bad entry fails all.
    static QByteArray encodeList(const QList<RecentTranscription> &list);
    static std::optional<QList<RecentTranscription>> decodeList(const QByteArray &data);
    // Inserts at the front and keeps the newest five.
    static QList<RecentTranscription> inserting(QList<RecentTranscription> list, const RecentTranscription &entry);
};

} // namespace brintovale
