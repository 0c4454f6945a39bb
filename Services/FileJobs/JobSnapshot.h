#pragma once
#include "Services/FileJobs/ImportedTranscriptionTypes.h"
#include "Services/Recognition/RecognitionResult.h"
#include <QByteArray>
#include <QHash>
#include <QUuid>
#include <optional>

class QJsonObject;

namespace brintovale {

// One file-transcription job as the manager holds it, observers read it, the agent API
// reports it and the job list file stores it.
struct JobSnapshot {
    QUuid operationID;
    QString sourceFilePath;
    QString preservedAudioPath;
    std::optional<QString> sourceDisplayName;
    ImportedTranscriptionSourceKind sourceKind = ImportedTranscriptionSourceKind::agent;
    std::optional<QString> stableSourceKey;
    QMap<QString, QString> sourceMetadata;
    std::optional<QString> idempotencyKey;
    ImportedFileFingerprint requestFingerprint;
    ImportedFileTranscriptionOptions options;
    QDateTime createdAt;
    ImportedTranscriptionJobStatus status = ImportedTranscriptionJobStatus::queued;
    ImportedTranscriptionPhase phase = ImportedTranscriptionPhase::queued;
    double progress = 0;
    std::optional<QString> progressDescription;
    std::optional<QString> agentMessage;
    std::optional<QDateTime> lastHeartbeatAt;
    std::optional<qint64> totalSlices;
    std::optional<qint64> completedSlices;
    std::optional<QString> outputMarkdownPath;
    std::optional<QString> outputJSONPath;
    std::optional<RecognitionResult> result;
    std::optional<QString> errorCode;
    std::optional<QString> error;
    std::optional<QString> recoverySuggestion;
    std::optional<QString> recoveryFilePath;
    std::optional<QDateTime> completedAt;

    QUuid id() const { return operationID; }
    bool operator==(const JobSnapshot &) const = default;
};

using JobMap = QHash<QUuid, JobSnapshot>;

// The JSON forms of the job record and of the job list file: an array alternating the
// upper-case identifier text and its record. Dates are ISO-8601 UTC with whole seconds;
// the reader falls back to numbers of seconds since 2001-01-01 for files of older writers.
class JobListCodec {
public:
    enum class DateForm { iso8601, referenceSeconds };

    static QJsonObject encode(const JobSnapshot &job);
    // Empty when the record is unreadable (a missing required key, a wrong type, a word
    // outside its list).
    static std::optional<JobSnapshot> decode(const QJsonObject &object, DateForm dates);

    static QByteArray encodeList(const JobMap &jobs);
    static std::optional<JobMap> decodeList(const QByteArray &bytes, DateForm dates);
    // ISO first, then numeric dates.
    static std::optional<JobMap> decodeListAnyDates(const QByteArray &bytes);

    static QString isoDate(const QDateTime &date);
    static std::optional<QDateTime> parseIsoDate(const QString &text);

    static QJsonObject encodeFingerprint(const ImportedFileFingerprint &fingerprint);
    static QString uuidText(const QUuid &id);
};

} // namespace brintovale
