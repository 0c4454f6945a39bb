#pragma once
#include "Services/DictationSession/DictationSessionDependencies.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/History/TranscriptionRecord.h"

#include <QSet>
#include <functional>
#include <memory>

namespace brintovale {

class AudioArchive;

// The session ports that touch files and history records: archiving, the
// record updates driven by the run's checkpoints, the record's disposition,
// retry counts and recovery copies. Every port it hands out keeps the bindings
// alive. Main thread only.
class DictationSessionBindings : public std::enable_shared_from_this<DictationSessionBindings> {
public:
    struct Config {
        // Folder that holds "Recovery" and "AudioHistory".
        QString applicationSupport;
        // Display name of a model raw value, as stored in the record.
        std::function<QString(const QString &model)> modelDisplayName;
    };
    static Config defaultConfig();

    static std::shared_ptr<DictationSessionBindings> make(TranscriptionHistory &history, AudioArchive &archive,
                                                          Config config = defaultConfig());

    // Fills the archive, record, disposition, retry and recovery ports.
    void bind(DictationSessionDependencies &deps);

    // The delivery binding tells which rung of the ladder actually delivered, so
    // a confirmed delivery records that method and not a guess from the outcome.
    void noteDeliveryMethod(std::optional<TranscriptionRecord::DeliveryMethod> method) { m_lastDeliveryMethod = method; }

    QString recoveryFolder() const;

    static QCoro::Task<std::optional<ArchivedAudio>> archiveRecording(AudioArchive &archive, RecordingArtifact artifact,
                                                                      DictationMode mode);
    std::optional<QUuid> createRecord(const ArchivedAudio &audio, const QString &model);
    void updateRecord(const QUuid &recordID, const DictationCheckpoint &checkpoint);
    void finalizeDelivery(const QUuid &recordID, const QString &text, DictationDeliveryOutcome outcome);
    // Both end once the record's write has landed, without holding the main thread
    // meanwhile; FileWriteUnknownError when it did not.
    QCoro::Task<> updateRecordDisposition(const QUuid &recordID, RecoveryDisposition disposition);
    QCoro::Task<> incrementRetryCount(const QUuid &recordID);
    std::optional<QString> preserveRecovery(const QString &source, DictationMode mode, const QUuid &sourceEventID);
    void removeRecovery(const QString &url);

private:
    DictationSessionBindings(TranscriptionHistory &history, AudioArchive &archive, Config config);
    // A write that did not reach disk: warn and keep the recording prominent.
    void noteFailedWrite(const QUuid &recordID, const QString &what);
    // What a queued write of the record tells the bindings when it has landed or failed.
    TranscriptionHistory::WriteDone writeReport(const QUuid &recordID, const QString &what);

    TranscriptionHistory &m_history;
    AudioArchive &m_archive;
    Config m_config;
    std::optional<TranscriptionRecord::DeliveryMethod> m_lastDeliveryMethod;
    QSet<QUuid> m_unwrittenRecords;
};

} // namespace brintovale
