/*
 * Turns delivered dictation texts into short previews and relative times, and converts the recent
 * list to and from JSON. A new entry goes through inserting, which bounds the list, and encodeList
 * then gives the bytes to store; decodeList reverses this and rejects the whole input on one bad
 * entry. The functions keep no state, so storing the bytes is the caller's task.
 */
#include "Models/RecentTranscription.h"

#include "Models/L10n.h"
#include "Models/ReferenceDate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTextBoundaryFinder>

namespace brintovale {

QString RecentTranscription::previewOf(const QString &input)
{
    QString text = input;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // One left-to-right pass: three blanks become two, four become two.
    text.replace(QStringLiteral("  "), QStringLiteral(" "));
    // Trimming comes before counting, so outer blanks do not use up the limit and a blank found
    // later cannot be at index 0.
    text = text.trimmed();
    // Grapheme cluster boundaries: count user-perceived characters.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // Stays -1 when the text has fewer than 50 characters. The position is in UTF-16 units, so it
    // can exceed 50 when characters take several units.
    qsizetype cut = -1;
    while (finder.toNextBoundary() != -1) {
        ++count;
        if (count == previewLength) {
            cut = finder.position();
            break;
        }
    }
    // A text of exactly 50 characters has its cut at the end and is returned whole, without the
    // ellipsis.
    if (cut < 0 || cut >= text.size())
        return text;
    QString head = text.left(cut);
    // A 45-letter word, a blank and a 10-letter word are cut at 50, then back to the blank at
    // index 45, giving the first word and "…". Without a blank, all 50 characters stay.
    const qsizetype space = head.lastIndexOf(QLatin1Char(' '));
    if (space >= 0)
        head.truncate(space);
    return head + QChar(0x2026);
}

QString RecentTranscription::preview() const
{
    return previewOf(text);
}

QString RecentTranscription::timeAgo(const QDateTime &now) const
{
    // A date later than now gives a negative number and so falls into the first case.
    const double elapsed = double(date.msecsTo(now)) / 1000.0;
    if (elapsed < 60)
        return L10n::translated(QStringLiteral("刚刚"));
    // The cast drops the fraction: 119 seconds show as 1 minute and 7199 seconds as 1 hour.
    if (elapsed < 3600)
        return L10n::render(QStringLiteral("{0}分钟前"), {QString::number(qint64(elapsed / 60))});
    if (elapsed < 86400)
        return L10n::render(QStringLiteral("{0}小时前"), {QString::number(qint64(elapsed / 3600))});
    return QLocale().toString(date.toLocalTime(), QStringLiteral("MM/dd HH:mm"));
}

QByteArray RecentTranscription::encodeList(const QList<RecentTranscription> &list)
{
    QJsonArray array;
    // List order is kept, so newest first holds only if the caller's list has that order.
    for (const RecentTranscription &e : list)
        array.append(QJsonObject{{QStringLiteral("id"), e.id.toString(QUuid::WithoutBraces).toUpper()},
                                 {QStringLiteral("text"), e.text},
                                 {QStringLiteral("mode"), rawValue(e.mode)},
                                 {QStringLiteral("date"), ReferenceDate::secondsSinceReference(e.date)}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<RecentTranscription>> RecentTranscription::decodeList(const QByteArray &data)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<RecentTranscription> out;
    for (const QJsonValue &v : doc.array()) {
        // For a non-object this gives an empty object whose values are undefined, so the reads
        // below are harmless and the combined check rejects the entry.
        const QJsonObject o = v.toObject();
        const QJsonValue id = o.value(QStringLiteral("id"));
        const QJsonValue text = o.value(QStringLiteral("text"));
        const QJsonValue mode = o.value(QStringLiteral("mode"));
        const QJsonValue date = o.value(QStringLiteral("date"));
        // A non-number converts to 0, which is a valid date, so the isDouble test is needed
        // besides the range check.
        const auto when = ReferenceDate::fromStoredSeconds(date.toDouble());
        if (!v.isObject() || !id.isString() || !text.isString() || !mode.isString() || !date.isDouble() || !when)
            return std::nullopt;
        const QUuid uuid = QUuid::fromString(id.toString());
        auto m = dictationModeFromRawValue(mode.toString());
        // Text that is not a UUID parses to a null one, and an unknown mode gives no value; either
        // fails the whole list.
        if (uuid.isNull() || !m)
            return std::nullopt;
        out.append({uuid, text.toString(), *m, *when});
    }
    // An empty array gives an empty list, which differs from the nullopt of a failure.
    return out;
}

QList<RecentTranscription> RecentTranscription::inserting(QList<RecentTranscription> list,
                                                          const RecentTranscription &entry)
{
    // The list is a copy, so the caller must keep the result. Entries are not compared, so a
    // repeated id stays twice.
    list.prepend(entry);
    // A loop also shortens an oversized list: 8 entries become 9, then the oldest 4 are dropped
    // from the end.
    while (list.size() > maxStoredCount)
        list.removeLast();
    return list;
}

} // namespace brintovale
