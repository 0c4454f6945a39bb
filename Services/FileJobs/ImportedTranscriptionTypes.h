/*
 * Defines the plain value types that describe a file job: what is submitted, how the file is
 * identified, and which status and phase the job is in. Each enum has a text name and a parser
 * that returns nullopt for text it does not know, so unknown input has to be handled by the
 * caller.
 */
#pragma once
#include <QDateTime>
#include <QMap>
#include <QString>
#include <optional>

// Declared only, to keep the JSON header out of this one; code that calls toJson or fromJson must
// include QJsonObject itself.
class QJsonObject;

namespace brintovale {

// Who submitted a job.
enum class ImportedTranscriptionSourceKind { manual, meeting, dji, agent };
QString rawValue(ImportedTranscriptionSourceKind kind);
std::optional<ImportedTranscriptionSourceKind> importedTranscriptionSourceKind(const QString &raw);

enum class ImportedTranscriptionJobStatus { queued, running, completed, failed, cancelled };
QString rawValue(ImportedTranscriptionJobStatus status);
std::optional<ImportedTranscriptionJobStatus> importedTranscriptionJobStatus(const QString &raw);
bool isTerminal(ImportedTranscriptionJobStatus status);
bool isActive(ImportedTranscriptionJobStatus status);

// Finer than the status: a running job moves through several phases, and admission and interrupted
// have no status of the same name.
enum class ImportedTranscriptionPhase {
    admission, queued, initializing, copying, slicing, transcribing, saving, completed, failed, cancelled, interrupted
};
QString rawValue(ImportedTranscriptionPhase phase);
std::optional<ImportedTranscriptionPhase> importedTranscriptionPhase(const QString &raw);

// The two per-job flags.
struct ImportedFileTranscriptionOptions {
    bool includeTimestamps = false;
    bool identifySpeakers = false;

    QJsonObject toJson() const;
    static std::optional<ImportedFileTranscriptionOptions> fromJson(const QJsonObject &object);
    bool operator==(const ImportedFileTranscriptionOptions &) const = default;
};

// Identity of a submitted file at admission; no content digest.
struct ImportedFileFingerprint {
    QString resolvedPath;
    // Empty means no value was recorded, which differs from a size of 0.
    std::optional<quint64> fileSize;
    std::optional<QDateTime> modificationTime;

    // Compares path, size and time together, so the same path with a new modification time is a
    // different fingerprint, and an empty field equals only another empty one.
    bool operator==(const ImportedFileFingerprint &) const = default;
};

// What a caller submits to the job manager. The source is a local path.
struct ImportedTranscriptionRequest {
    QString sourceURL;
    ImportedTranscriptionSourceKind sourceKind = ImportedTranscriptionSourceKind::manual;
    std::optional<QString> stableSourceKey;
    QMap<QString, QString> sourceMetadata;
    ImportedFileTranscriptionOptions options;
    std::optional<QString> idempotencyKey;

    // Covers every field, so two requests for the same file with different idempotency keys are
    // unequal.
    bool operator==(const ImportedTranscriptionRequest &) const = default;
};

} // namespace brintovale
