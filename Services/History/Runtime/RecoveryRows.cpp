/*
 * Adds entries to the list of recoverable recordings and looks them up by source event or file. An
 * addition is first checked against the dismissed paths in the user defaults, then merged into the
 * row of the same canonical path or appended as a new one. The whole list then goes back to the
 * status model, which holds the rows between calls.
 */
#include "Services/History/Runtime/RecoveryRows.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationStatusModel.h"
#include "Services/DictationState/RecoveryRowPaths.h"

#include <QSet>
#include <algorithm>

namespace brintovale {

QString RecoveryRows::rowMode(DictationMode mode)
{
    switch (mode) {
    case DictationMode::translate: return QStringLiteral("translate");
    case DictationMode::askAnything: return QStringLiteral("ask");
    case DictationMode::dictate: break;
    }
    return QStringLiteral("dictate");
}

void RecoveryRows::addRecoveryRecording(DictationStatusModel &app, const Addition &a, UserDefaults &defaults)
{
    const QString canonical = canonicalPath(a.url);
    QStringList storedDismissed = defaults.optStringArray(dismissedPathsKey).value_or(QStringList());
    QSet<QString> dismissed;
    for (const QString &entry : storedDismissed)
        dismissed.insert(RecoveryRowPaths::canonical(entry));
    if (a.isRestoring) {
        if (dismissed.contains(canonical) && !a.bypassDismissal)
            return;
    } else if (dismissed.remove(canonical)) {
        storedDismissed = QStringList(dismissed.begin(), dismissed.end());
        std::sort(storedDismissed.begin(), storedDismissed.end());
        defaults.set(dismissedPathsKey, storedDismissed);
    }
    QList<RecoveryRecording> rows = app.recoveryRecordings();
    const auto publish = [&] {
        app.setRecoveryRecordings(rows);
        RecoveryRowPaths::keepOnly(rows, storedDismissed);
    };
    for (auto &row : rows) {
        if (RecoveryRowPaths::canonical(row.url) != canonical)
            continue;
        // Only values the addition carries overwrite the row: its id, date, mode and source event
        // stay as first added, and an empty text cannot wipe a retained one.
        if (a.retainedText && !a.retainedText->isEmpty())
            row.retainedText = a.retainedText;
        if (a.recoveryDisposition)
            row.recoveryDisposition = a.recoveryDisposition;
        // The cause belongs to the reason, so it is replaced along with it, even by nothing.
        if (a.reason) {
            row.reason = a.reason;
            row.reasonCause = a.reasonCause;
        }
        publish();
        return;
    }
    RecoveryRecording row;
    row.id = QUuid::createUuid();
    row.url = a.url;
    row.date = a.date.value_or(QDateTime::currentDateTimeUtc());
    row.mode = a.mode;
    row.sourceEventID = a.sourceEventID;
    row.retainedText = a.retainedText;
    row.hasAudio = a.hasAudio;
    row.recoveryDisposition = a.recoveryDisposition;
    row.reason = a.reason;
    row.reasonCause = a.reasonCause;
    rows.append(row);
    // Newest first; the stable sort leaves rows of equal date in their earlier order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto &x, const auto &y) { return x.date > y.date; });
    publish();
}

std::optional<RecoveryRecording> RecoveryRows::find(const DictationStatusModel &app, const std::optional<QString> &url,
                                                    const std::optional<QUuid> &sourceEventID)
{
    const QString canonical = url ? canonicalPath(*url) : QString();
    // The first row matching either way wins, so an id match further down does not beat a path
    // match above it. With neither argument given, nothing matches.
    for (const auto &row : app.recoveryRecordings())
        if ((sourceEventID && row.sourceEventID == sourceEventID) || (url && RecoveryRowPaths::canonical(row.url) == canonical))
            return row;
    return std::nullopt;
}

} // namespace brintovale
