#pragma once
#include "Models/DictationMode.h"
#include "Services/DictationState/RecoveryDisposition.h"
#include "Services/DictationState/TerminalDeliveryResult.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// The history record of one archived recording, one JSON file per record.
struct TranscriptionRecord {
    enum class RecordState { archived, transcribed, processed, pendingDelivery, delivered, failed, cancelled };
    enum class DeliveryMethod { directTextField, pasteCGEvent, pasteAppleScript, clipboardOnly, notification };

    QUuid id;
    QDateTime timestamp;
    DictationMode mode = DictationMode::dictate;
    QString modelName;
    std::optional<QString> audioRelativePath;
    std::optional<double> audioDurationSeconds;
    std::optional<QString> rawTranscript;
    // Structured recognition result, kept in its shared JSON encoding.
    std::optional<QJsonArray> utterances;
    std::optional<QString> processedText;
    std::optional<QString> finalDeliveredText;
    RecordState state = RecordState::archived;
    std::optional<DeliveryMethod> deliveryMethod;
    std::optional<QString> errorMessage;
    qint64 retryCount = 0;
    std::optional<RecoveryDisposition> recoveryDisposition;
    // Why a run whose text went out is still kept (a failed rewrite, translation or
    // answer, a missing speech model), as the lookup keys its recovery row shows, so the
    // row reads the same after a restart. Not of the original format: a reader without
    // them shows the general failure text.
    std::optional<QString> recoveryReason;
    std::optional<QString> recoveryReasonCause;
    // What a terminal did with the text (pasted without a read-back, or refused and
    // why). Not of the original format either; records written before it was kept
    // as data carry it as the row's reason and read back with it all the same.
    std::optional<TerminalDeliveryResult> terminalDeliveryResult;

    // User-perceived characters of the first present text (delivered, processed, raw).
    qsizetype charCount() const;

    // Numbers that JSON cannot hold (NaN, infinities) are sanitised first, so a
    // record can always be written: a duration is left out, a confidence clamped
    // to 0…1, any other utterance number becomes 0.
    QJsonObject toJson() const;
    // Fails as a whole on a missing required key, a wrong type or an unknown raw value;
    // `error` then says why.
    static std::optional<TranscriptionRecord> fromJson(const QJsonObject &object, QString *error = nullptr);

    static QString rawValue(RecordState state);
    static QString rawValue(DeliveryMethod method);
    static std::optional<RecordState> recordStateFromRawValue(const QString &raw);
    static std::optional<DeliveryMethod> deliveryMethodFromRawValue(const QString &raw);

    friend bool operator==(const TranscriptionRecord &, const TranscriptionRecord &) = default;
};

QString recoveryDispositionRawValue(RecoveryDisposition disposition);
std::optional<RecoveryDisposition> recoveryDispositionFromRawValue(const QString &raw);
// The upper-case hyphenated form used in file names and JSON.
QString upperUUIDString(const QUuid &id);

} // namespace brintovale
