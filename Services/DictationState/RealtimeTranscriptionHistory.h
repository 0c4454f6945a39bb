#pragma once
#include "Models/DictationMode.h"
#include "Services/DictationState/RealtimeDictationDeliveryMethod.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// The history store, as the realtime projection writes a run's record.
class RealtimeTranscriptionHistory {
public:
    struct ArchivedRecording {
        QUuid id;
        QString url;
        QString folderURL;
        DictationMode mode = DictationMode::dictate;
        QDateTime timestamp;
        double durationSeconds = 0;
        bool shouldWriteRecordIDSidecar = true;
    };
    enum class RecordState { archived, transcribed, processed, pendingDelivery, delivered, failed, cancelled };
    struct RecordUpdate {
        RecordState state = RecordState::archived;
        std::optional<QString> rawTranscript;
        std::optional<QString> processedText;
        std::optional<QString> finalDeliveredText;
        std::optional<RealtimeDictationDeliveryMethod> deliveryMethod;
    };

    virtual ~RealtimeTranscriptionHistory() = default;
    // A new record in state archived, added to the loaded records and persisted; its identifier.
    virtual QUuid createRecord(const ArchivedRecording &audio, const QString &modelName) = 0;
    // Changes the loaded record in place and persists it; false when it is not loaded.
    virtual bool updateRecord(const QUuid &id, const RecordUpdate &update) = 0;
};

} // namespace brintovale
