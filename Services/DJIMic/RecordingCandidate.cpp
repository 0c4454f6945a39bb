/*
 * Converts a recording's source and status to and from stored text, and builds the key that
 * identifies a recording. Status has two texts: a fixed one that can be read back and a translated
 * one for display.
 */
#include "Services/DJIMic/RecordingCandidate.h"
#include "Models/L10n.h"
#include <QJsonObject>
#include <cmath>

namespace brintovale {

QJsonObject SourceIdentity::toJson() const
{
    return QJsonObject{{QStringLiteral("providerID"), providerID},
                       {QStringLiteral("sourceKind"), sourceKind},
                       {QStringLiteral("stableSourceID"), stableSourceID},
                       {QStringLiteral("displayName"), displayName}};
}

std::optional<SourceIdentity> SourceIdentity::fromJson(const QJsonObject &object)
{
    SourceIdentity s;
    // The two arrays are paired by index, so their order and the loop's count must change
    // together.
    QString *fields[] = {&s.providerID, &s.sourceKind, &s.stableSourceID, &s.displayName};
    const char *names[] = {"providerID", "sourceKind", "stableSourceID", "displayName"};
    for (int i = 0; i < 4; ++i) {
        const auto v = object.value(QLatin1String(names[i]));
        // A missing key yields an undefined value, which is not a string either, so one absent
        // field rejects the whole object; an empty string is accepted.
        if (!v.isString())
            return std::nullopt;
        *fields[i] = v.toString();
    }
    return s;
}

QString rawValue(RecordingCandidateStatus status)
{
    switch (status) {
    case RecordingCandidateStatus::newRecording: return QStringLiteral("new");
    case RecordingCandidateStatus::retryable: return QStringLiteral("retryable");
    case RecordingCandidateStatus::completed: return QStringLiteral("completed");
    }
    // Reached only for a value outside the enum, which gives an empty text.
    return {};
}

std::optional<RecordingCandidateStatus> recordingCandidateStatus(const QString &raw)
{
    // Reading searches with rawValue, so each text is spelled once; a new status must be added to
    // this list or its text will not be recognised.
    for (auto s : {RecordingCandidateStatus::newRecording, RecordingCandidateStatus::retryable,
                   RecordingCandidateStatus::completed})
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

QString displayName(RecordingCandidateStatus status)
{
    // These texts change with the language, so recordingCandidateStatus cannot read them back.
    switch (status) {
    case RecordingCandidateStatus::newRecording: return L10n::translated(QStringLiteral("新录音"));
    case RecordingCandidateStatus::retryable: return L10n::translated(QStringLiteral("未完成"));
    case RecordingCandidateStatus::completed: return L10n::translated(QStringLiteral("已转录"));
    }
    return {};
}

double RecordingCandidate::unixSeconds(const QDateTime &date)
{
    // Milliseconds survive as a fraction: 1500 ms gives 1.5, unlike the whole seconds in
    // identityKey.
    return double(date.toMSecsSinceEpoch()) / 1000.0;
}

QString RecordingCandidate::identityKey(const SourceIdentity &source, const QString &relativePath, qint64 fileSize,
                                        const QDateTime &modificationDate)
{
    // Whole seconds toward zero: -1.5 s gives -1, 1700000000.9 gives 1700000000.
    const qint64 ms = modificationDate.toMSecsSinceEpoch();
    const qint64 seconds = ms / 1000; // C++ division truncates toward zero
    // A key looks like "dji-mic-3|TX|a/1.wav|2048|1700000000". Changing the order, the separator
    // or the rounding would give existing recordings new keys.
    return source.providerID + QLatin1Char('|') + source.stableSourceID + QLatin1Char('|') + relativePath
        + QLatin1Char('|') + QString::number(fileSize) + QLatin1Char('|') + QString::number(seconds);
}

} // namespace brintovale
