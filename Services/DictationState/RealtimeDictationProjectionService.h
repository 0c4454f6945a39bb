#pragma once
#include "Models/DictationMode.h"
#include "Services/DictationState/RealtimeDictationDeliveryMethod.h"
#include "Services/DictationState/RealtimeTranscriptionHistory.h"
#include "Platform/Logging/AppLog.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

class DictationStatusModel;
class DictationHUDPresenting;
class RecorderRunStoring;

// Does for a realtime dictation what the session and the foreground projection
// do for an ordinary one: writes its history record and transcript files, shows
// the result, and five seconds later returns the status to idle. Also shows a
// realtime failure. Applies no ownership rules. Main thread only.
class RealtimeDictationProjectionService : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        DictationStatusModel *appState = nullptr;
        DictationHUDPresenting *hud = nullptr;
        std::shared_ptr<RecorderRunStoring> runStore;
        std::shared_ptr<RealtimeTranscriptionHistory> history; // absent: nothing is recorded
        std::function<QString(const QString &key, const QStringList &args)> render;
        std::function<double(const QString &url)> audioDuration; // absent: 0
        // Writes the recognised text beside the recording (the archive's raw and final
        // transcript files); absent: nothing is written.
        std::function<void(const QString &text, const QString &recordingFolder)> saveTranscripts;
        QString realtimeModelName = QStringLiteral("Qwen3-ASR 0.6B (4-bit)");
        int idleResetDelayMs = 5000;
    };

    explicit RealtimeDictationProjectionService(Dependencies deps, QObject *parent = nullptr);

    void realtimeCompleted(const QString &text, DictationMode mode, RealtimeDictationDeliveryMethod delivery);
    void realtimeFailed(const QString &message);
    std::optional<QUuid> persistCompletionIfNeeded(const QString &text, DictationMode mode,
                                                   RealtimeDictationDeliveryMethod delivery,
                                                   const std::optional<QUuid> &archiveID,
                                                   const std::optional<QString> &recordingURL);

    // Awaited after a completion has been recorded.
    std::function<QCoro::Task<>()> onCompletion;

private:
    QCoro::Task<> completeRun(QString text, DictationMode mode, RealtimeDictationDeliveryMethod delivery,
                              std::optional<QUuid> archiveID, std::optional<QString> recordingURL);
    void update(const QUuid &id, const RealtimeTranscriptionHistory::RecordUpdate &u);
    QString render(const QString &key) const;

    Dependencies m_deps;
    AppLog m_historyLog{QStringLiteral("TranscriptionHistory")};
};

} // namespace brintovale
