/*
 * Carries a finished or failed realtime dictation to the status model, the HUD and the history
 * store. A completion copies the recorder's run metadata at once, then continues from a zero-delay
 * timer in a coroutine that creates the record, shows the result, marks the record delivered,
 * awaits the completion callback and starts the idle timer. A failure takes a single deferred step
 * and touches neither history nor the idle timer. The status model and HUD are raw pointers that
 * this class does not own, so they must stay alive while such work is pending.
 */
#include "Services/DictationState/RealtimeDictationProjectionService.h"

#include "Services/DictationState/DictationHUDState.h"
#include "Services/DictationState/DictationStatusModel.h"
#include "Services/DictationState/RecorderRunStoring.h"
#include "Platform/Core/UnicodeText.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace brintovale {

namespace {
// Serves the log lines of update only. The switch has no default, and the empty return covers a
// value outside the enum.
QString stateName(RealtimeTranscriptionHistory::RecordState s)
{
    using S = RealtimeTranscriptionHistory::RecordState;
    switch (s) {
    case S::archived: return QStringLiteral("archived");
    case S::transcribed: return QStringLiteral("transcribed");
    case S::processed: return QStringLiteral("processed");
    case S::pendingDelivery: return QStringLiteral("pendingDelivery");
    case S::delivered: return QStringLiteral("delivered");
    case S::failed: return QStringLiteral("failed");
    case S::cancelled: return QStringLiteral("cancelled");
    }
    return {};
}
} // namespace

RealtimeDictationProjectionService::RealtimeDictationProjectionService(Dependencies deps, QObject *parent)
    : QObject(parent), m_deps(std::move(deps))
{
    // Checks only what is used without a test later. The history, the functions and the completion
    // callback may be absent, and each is tested where it is used.
    Q_ASSERT(m_deps.appState && m_deps.hud && m_deps.runStore);
}

QString RealtimeDictationProjectionService::render(const QString &key) const
{
    // Without a render function the key itself is shown, which is readable because the keys are
    // the Chinese texts.
    return m_deps.render ? m_deps.render(key, {}) : key;
}

void RealtimeDictationProjectionService::realtimeCompleted(const QString &text, DictationMode mode,
                                                           RealtimeDictationDeliveryMethod delivery)
{
    // Copied before the deferral, since the store may describe a different run by the time the
    // timer fires.
    const RecordingRunMetadata meta = m_deps.runStore->currentRunMetadata();
    (void)m_deps.runStore->consumeVocabularySourceEventID(); // cleared, not used
    QPointer<RealtimeDictationProjectionService> self(this);
    // Lets the caller return before any state changes. The values are captured by copy because the
    // caller's references may be gone by then.
    QTimer::singleShot(0, this, [self, text, mode, delivery, meta] {
        if (self)
            self->completeRun(text, mode, delivery, meta.archiveID, meta.recordingURL);
    });
}

// Takes its parameters by value because they live in the coroutine frame, while references could
// dangle once the caller has gone on.
QCoro::Task<> RealtimeDictationProjectionService::completeRun(QString text, DictationMode mode,
                                                              RealtimeDictationDeliveryMethod delivery,
                                                              std::optional<QUuid> archiveID,
                                                              std::optional<QString> recordingURL)
{
    QPointer<RealtimeDictationProjectionService> self(this);
    // Empty when the run has no archive or there is no history; the result is still shown, and
    // only the delivered update below is skipped.
    const auto record = persistCompletionIfNeeded(text, mode, delivery, archiveID, recordingURL);

    DictationStatusModel &app = *m_deps.appState;
    app.setCurrentStatus(PipelineStatus::complete);
    app.setCurrentTaskDescription(render(QStringLiteral("转写完成")));
    app.setProgress(1.0);
    QString lastFile, label;
    switch (delivery) {
    case RealtimeDictationDeliveryMethod::directTextField:
        lastFile = QStringLiteral("当前光标位置");
        label = QStringLiteral("已实时写入");
        break;
    case RealtimeDictationDeliveryMethod::pasteCGEvent:
    case RealtimeDictationDeliveryMethod::pasteAppleScript:
        lastFile = QStringLiteral("剪贴板 (已粘贴)");
        label = QStringLiteral("已粘贴");
        break;
    case RealtimeDictationDeliveryMethod::clipboardOnly:
        lastFile = QStringLiteral("剪贴板");
        label = QStringLiteral("已完成");
        break;
    }
    app.setLastProcessedFile(lastFile);
    app.addRecentTranscription(text, mode);
    m_deps.hud->present(DictationHUDState::success(label, UnicodeText::characterCount(text)), false);

    // Delivered comes last, after the transcribed and processed updates made when the record was
    // created.
    if (record) {
        RealtimeTranscriptionHistory::RecordUpdate u;
        u.state = RealtimeTranscriptionHistory::RecordState::delivered;
        u.finalDeliveredText = text;
        u.deliveryMethod = delivery;
        update(*record, u);
    }
    if (onCompletion) {
        // The local copy keeps the callable and its captures alive across the wait, even if
        // onCompletion is replaced meanwhile.
        auto callback = onCompletion;
        auto waiting = callback();
        co_await std::move(waiting);
        // The service may have been destroyed during the wait, so no member may be touched before
        // this check.
        if (!self)
            co_return;
    }
    // Returns to idle whatever run has set the complete status meanwhile.
    QTimer::singleShot(m_deps.idleResetDelayMs, this, [self] {
        if (!self)
            return;
        DictationStatusModel &a = *self->m_deps.appState;
        // A status such as listening or error that was set during the delay is left alone.
        if (a.currentStatus() == PipelineStatus::complete) {
            a.setCurrentStatus(PipelineStatus::idle);
            a.setCurrentTaskDescription(self->render(QStringLiteral("等待设备连接...")));
        }
    });
}

// Creates the record and moves it through transcribed to processed, returning its identifier so
// that completeRun can mark it delivered. The delivery method is unnamed here because it is stored
// with that later update.
std::optional<QUuid> RealtimeDictationProjectionService::persistCompletionIfNeeded(
    const QString &text, DictationMode mode, RealtimeDictationDeliveryMethod, const std::optional<QUuid> &archiveID,
    const std::optional<QString> &recordingURL)
{
    if (!archiveID || !recordingURL || !m_deps.history)
        return std::nullopt;
    RealtimeTranscriptionHistory::ArchivedRecording audio;
    // The archive's identifier describes the audio; later updates must use the identifier that
    // createRecord returns.
    audio.id = *archiveID;
    audio.url = *recordingURL;
    // For "/rec/a/audio.wav" this gives "/rec/a", the folder the transcripts are also written to.
    audio.folderURL = QFileInfo(*recordingURL).path();
    audio.mode = mode;
    // The time of this call in UTC, not the start of the recording.
    audio.timestamp = QDateTime::currentDateTimeUtc();
    audio.durationSeconds = m_deps.audioDuration ? m_deps.audioDuration(*recordingURL) : 0.0;
    audio.shouldWriteRecordIDSidecar = true;
    const QUuid record = m_deps.history->createRecord(audio, m_deps.realtimeModelName);

    RealtimeTranscriptionHistory::RecordUpdate transcribed;
    transcribed.state = RealtimeTranscriptionHistory::RecordState::transcribed;
    transcribed.rawTranscript = text;
    update(record, transcribed);
    // No step here alters the recognised text, so the raw and processed fields hold the same
    // string.
    RealtimeTranscriptionHistory::RecordUpdate processed;
    processed.state = RealtimeTranscriptionHistory::RecordState::processed;
    processed.processedText = text;
    update(record, processed);

    if (m_deps.saveTranscripts)
        m_deps.saveTranscripts(text, audio.folderURL);
    return record;
}

void RealtimeDictationProjectionService::update(const QUuid &id, const RealtimeTranscriptionHistory::RecordUpdate &u)
{
    const QString idText = id.toString(QUuid::WithoutBraces);
    // An absent history ends in the same warning as a record that is not loaded.
    if (m_deps.history && m_deps.history->updateRecord(id, u))
        m_historyLog.debug(QStringLiteral("Record updated: ") + idText + QStringLiteral(" state=") + stateName(u.state));
    else
        m_historyLog.warning(QStringLiteral("updateRecord: record ") + idText + QStringLiteral(" not found"));
}

// Deferred like a completion, but no reset is scheduled, so the error stays until something else
// changes the status.
void RealtimeDictationProjectionService::realtimeFailed(const QString &message)
{
    QPointer<RealtimeDictationProjectionService> self(this);
    QTimer::singleShot(0, this, [self, message] {
        if (!self)
            return;
        DictationStatusModel &app = *self->m_deps.appState;
        app.setCurrentStatus(PipelineStatus::error);
        app.setCurrentTaskDescription(self->render(QStringLiteral("实时听写失败")));
        // Clears the file and slice fields so that values from an earlier run don't stand beside
        // the error.
        app.setLastProcessedFile(std::nullopt);
        app.setCurrentSliceNumber(std::nullopt);
        app.setCurrentSliceFile(std::nullopt);
        app.setTotalSlices(0);
        app.setCurrentCompletedSlices(0);
        app.setErrorMessage(message);
        app.setProgress(0);
        self->m_deps.hud->present(DictationHUDState::error(message), false);
    });
}

} // namespace brintovale
