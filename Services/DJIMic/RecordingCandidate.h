#pragma once
#include <QDateTime>
#include <QString>
#include <optional>

class QJsonObject;

namespace brintovale {

// The device a recording came from.
struct SourceIdentity {
    QString providerID;
    QString sourceKind;
    QString stableSourceID;
    QString displayName;

    bool operator==(const SourceIdentity &) const = default;
    QJsonObject toJson() const;
    // All four members are required.
    static std::optional<SourceIdentity> fromJson(const QJsonObject &object);
};

enum class RecordingCandidateStatus { newRecording, retryable, completed };
QString rawValue(RecordingCandidateStatus status);
std::optional<RecordingCandidateStatus> recordingCandidateStatus(const QString &raw);
// Rendered in the interface language at the moment of the call.
QString displayName(RecordingCandidateStatus status);

// One recording file on the bound device as one scan saw it. `id` names the recording
// version; equality compares every field, so a status change makes another value.
struct RecordingCandidate {
    QString id;
    QString url; // local path as the directory walk reported it
    SourceIdentity sourceIdentity;
    QString relativePath;
    QString filename;
    qint64 fileSize = 0;
    QDateTime modificationDate;
    RecordingCandidateStatus status = RecordingCandidateStatus::newRecording;

    bool operator==(const RecordingCandidate &) const = default;

    // provider|stable source|relative path|size|whole Unix seconds (truncated toward zero).
    static QString identityKey(const SourceIdentity &source, const QString &relativePath, qint64 fileSize,
                               const QDateTime &modificationDate);
    // Seconds since the Unix epoch with the fraction.
    static double unixSeconds(const QDateTime &date);
};

} // namespace brintovale
