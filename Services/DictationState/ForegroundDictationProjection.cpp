/*
 * Turns the events and results of dictation runs into what the user sees: the status model, the
 * HUD capsule, the recovery rows and the Ask Anything surface. Progress and ends of runs go
 * through applyVisual, which lets one run at a time own the status, and a terminal event gives
 * that ownership back through processingEnded. While a capture is showing, run updates are parked
 * in m_suppressedVisual and written once the capture ends with a run still processing. Failures of
 * a capture or of preserving a busy-time recording write to the status model directly.
 */
#include "Services/DictationState/ForegroundDictationProjection.h"
#include "Models/L10n.h"

#include "Platform/Core/UserDefaults.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationRecoveryRows.h"
#include "Services/DictationState/DictationStatusModel.h"
#include "Services/DictationState/ForegroundDictationResultSurface.h"
#include "Services/DictationState/RecoveryRowPaths.h"
#include "Platform/Core/UnicodeText.h"

#include <QDir>
#include <utility>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <algorithm>

namespace brintovale {

namespace {

// Holds a list of file paths; projectBusyPreservedRecovery takes a path out again when its file
// has to be seen.
const QString kDismissedRecoveryPathsKey = QStringLiteral("com.brintovale.dismissedRecoveryPaths");

QString folderOf(const QString &path) { return QFileInfo(path).path(); }

// A lookup key: the renderer shows it in the interface language.
QString stageLabel(DictationStage s)
{
    // The label fills a placeholder in the failure templates of projectTerminal, so a new stage
    // needs a case here or the template receives an empty string.
    switch (s) {
    case DictationStage::archive: return QStringLiteral("归档");
    case DictationStage::model: return QStringLiteral("模型");
    case DictationStage::asr: return QStringLiteral("语音识别");
    case DictationStage::skill: return QStringLiteral("技能处理");
    case DictationStage::agent: return QStringLiteral("Agent");
    case DictationStage::delivery: return QStringLiteral("交付");
    }
    return {};
}

// Translated on the spot, as the result goes to setLastProcessedFile without passing through
// render. An unconfirmed delivery shares the clipboard label; only a confirmed one is called
// delivered.
QString lastProcessedLabel(DictationDeliveryOutcome o)
{
    switch (o) {
    case DictationDeliveryOutcome::confirmedDelivery: return L10n::translated(QStringLiteral("已交付"));
    case DictationDeliveryOutcome::unconfirmedDelivery: return L10n::translated(QStringLiteral("剪贴板"));
    case DictationDeliveryOutcome::clipboardAvailable: return L10n::translated(QStringLiteral("剪贴板"));
    case DictationDeliveryOutcome::presented: return QStringLiteral("Ask Anything");
    case DictationDeliveryOutcome::dispatchAccepted: return QStringLiteral("Agent");
    }
    return {};
}

// With a known reason the capsule says which step failed and why.
QString fallbackLabel(const DictationCompleted &c, bool translate, bool pasted,
                      const std::function<QString(const QString &, const QStringList &)> &render)
{
    if (!c.fallbackReason) {
        if (translate)
            return pasted ? QStringLiteral("翻译失败，已粘贴原文") : QStringLiteral("翻译失败，已复制原文");
        return pasted ? QStringLiteral("已粘贴原始转写") : QStringLiteral("已完成");
    }
    const QString key = translate ? (pasted ? QStringLiteral("翻译失败（{0}），已粘贴原文")
                                            : QStringLiteral("翻译失败（{0}），已复制原文"))
                                  : (pasted ? QStringLiteral("改写失败（{0}），已粘贴原始转写")
                                            : QStringLiteral("改写失败（{0}），已复制原始转写"));
    // The reason is itself a lookup key, so it is rendered first and then put into {0}. With
    // defaultRender, a pasted translation whose reason is 超时 gives 翻译失败（超时），已粘贴原文.
    return render(key, {render(*c.fallbackReason, {})});
}

QString successLabel(const DictationCompleted &c, DictationMode mode,
                     const std::function<QString(const QString &, const QStringList &)> &render)
{
    const bool translate = mode == DictationMode::translate;
    switch (c.delivery) {
    case DictationDeliveryOutcome::confirmedDelivery:
        if (!c.usedRawFallback)
            return render(QStringLiteral("已粘贴"), {});
        return fallbackLabel(c, translate, true, render);
    case DictationDeliveryOutcome::unconfirmedDelivery:
    case DictationDeliveryOutcome::clipboardAvailable:
        // Not confirmed in the field: say where the text is, and why when known.
        if (c.usedRawFallback && (translate || c.fallbackReason)) return fallbackLabel(c, translate, false, render);
        // Order decides the wording: a raw fallback comes first, then the delivery note, the
        // secure field, a recovery needing attention, and the plain clipboard text when none of
        // these apply. A result with both a note and secureField therefore shows the note. A raw
        // fallback without a reason, outside translate mode, also falls through to these checks.
        if (c.deliveryNote) return render(*c.deliveryNote, {});
        if (c.secureField) return render(QStringLiteral("密码输入框不接受听写，已复制到剪贴板"), {});
        if (c.recoveryDisposition == RecoveryDisposition::attention && c.recovery)
            return render(QStringLiteral("未能粘贴，文本在恢复列表中"), {});
        return render(QStringLiteral("已复制到剪贴板"), {});
    case DictationDeliveryOutcome::presented: return render(QStringLiteral("已生成回答"), {});
    case DictationDeliveryOutcome::dispatchAccepted: return render(QStringLiteral("已发送"), {});
    }
    return {};
}

// Raw text sets the fallback tone only where text was handed to the user through a field or the
// clipboard. A presented or dispatched result gets the pasted tone even when usedRawFallback is
// set, since neither test below matches it.
DictationHUDState::Tone successTone(const DictationCompleted &c)
{
    if (c.usedRawFallback && c.delivery != DictationDeliveryOutcome::presented
        && c.delivery != DictationDeliveryOutcome::dispatchAccepted)
        return DictationHUDState::Tone::fellBack;
    if (c.delivery == DictationDeliveryOutcome::unconfirmedDelivery
        || c.delivery == DictationDeliveryOutcome::clipboardAvailable)
        return DictationHUDState::Tone::copied;
    return DictationHUDState::Tone::pasted;
}

QString completedDescription(const DictationCompleted &c, DictationMode mode,
                             const std::function<QString(const QString &, const QStringList &)> &render)
{
    // The text went out raw: the status line names the step that failed, not a success.
    if (c.usedRawFallback && mode != DictationMode::askAnything) {
        // The delivery outcome plays no part here: a dictation pasted successfully but with
        // fallback reason X still reads 改写失败（X）.
        const bool translate = mode == DictationMode::translate;
        if (!c.fallbackReason)
            return render(translate ? QStringLiteral("翻译失败") : QStringLiteral("改写失败"), {});
        return render(translate ? QStringLiteral("翻译失败（{0}）") : QStringLiteral("改写失败（{0}）"), {*c.fallbackReason});
    }
    switch (mode) {
    case DictationMode::dictate: return render(QStringLiteral("转写完成"), {});
    case DictationMode::translate: return render(QStringLiteral("翻译完成"), {});
    case DictationMode::askAnything:
        return render(c.delivery == DictationDeliveryOutcome::dispatchAccepted ? QStringLiteral("已发送")
                                                                                : QStringLiteral("回答完成"),
                      {});
    }
    return {};
}

// Replaces {0}, {1} and so on with the arguments in order: {0}失败：{1} with 交付 and 超时 becomes
// 交付失败：超时. A placeholder without a matching argument stays in the text.
QString defaultRender(const QString &key, const QStringList &args)
{
    QString out = key;
    for (int i = 0; i < args.size(); ++i)
        out.replace(QLatin1Char('{') + QString::number(i) + QLatin1Char('}'), args.at(i));
    return out;
}

} // namespace

// The status model, recovery service and HUD are required and are used later without a null check;
// the assertion covers them in debug builds only. The other dependencies are optional: defaults
// gets a fallback here, and the callbacks and the result surface are tested before each use.
ForegroundDictationProjection::ForegroundDictationProjection(Dependencies deps, QObject *parent)
    : QObject(parent), m_deps(std::move(deps))
{
    Q_ASSERT(m_deps.appState && m_deps.audioRecoveryService && m_deps.hud);
    if (!m_deps.defaults)
        m_deps.defaults = UserDefaults::standard();
}

ForegroundDictationProjection::~ForegroundDictationProjection() = default;

QString ForegroundDictationProjection::render(const QString &key, const QStringList &args) const
{
    return m_deps.render ? m_deps.render(key, args) : defaultRender(key, args);
}

// processing is true only with the transcribing and waiting states, where a run is still going;
// the finished states pass false.
void ForegroundDictationProjection::showHUD(const DictationHUDState &state, bool processing)
{
    m_deps.hud->present(state, processing);
}

// ---- the ownership rule ----

void ForegroundDictationProjection::applyVisual(const QUuid &owner, std::optional<PipelineStatus> status,
                                                std::optional<QString> description, std::optional<double> progress,
                                                std::optional<std::optional<QString>> error)
{
    // While a run holds the processing ownership, updates from other runs are dropped, not queued.
    // If A holds it, progress from B changes nothing until processingEnded(A); the next update
    // from B then takes the ownership.
    if (m_processingOwnerID && *m_processingOwnerID != owner)
        return;
    m_queuedOwnerIDs.remove(owner);

    DictationStatusModel &app = *m_deps.appState;
    // Each field is resolved to a full value: the caller's, else the parked one, else what the
    // model shows. If 0.65 is parked and an update brings only a description, the parked visual
    // keeps 0.65 and does not go back to the older progress in the model.
    Visual resolved;
    resolved.status = status ? *status : m_suppressedVisual ? m_suppressedVisual->status : app.currentStatus();
    resolved.description = description ? *description
                           : m_suppressedVisual ? m_suppressedVisual->description
                                                : app.currentTaskDescription();
    resolved.progress = progress ? *progress : m_suppressedVisual ? m_suppressedVisual->progress : app.progress();
    // The error has two levels: an empty outer optional means the caller has nothing to say about
    // it, while a filled outer with an empty inner one clears the message.
    if (error)
        resolved.error = *error;
    else if (m_suppressedVisual && m_suppressedVisual->error)
        resolved.error = m_suppressedVisual->error;
    else
        resolved.error = app.errorMessage();

    // Ownership is recorded before the capture check, so a run whose updates are being parked
    // still counts as processing. captureEnded and captureAbandoned depend on this to decide
    // whether there is a run to return to.
    m_visualOwnerID = owner;
    m_processingOwnerID = owner;

    if (m_captureVisualActive) {
        m_suppressedVisual = resolved;
        m_suppressedOwnerID = owner;
        return;
    }
    // With no capture showing, only the fields the caller gave are written; the resolved copy is
    // needed just for parking.
    if (status)
        app.setCurrentStatus(*status);
    if (description)
        app.setCurrentTaskDescription(*description);
    if (progress)
        app.setProgress(*progress);
    if (error)
        app.setErrorMessage(*error);
}

void ForegroundDictationProjection::setCaptureVisualActive(bool active)
{
    // Only the change from active to inactive restores the parked visual. Switching on, or
    // switching off twice, just records the flag.
    if (active || !m_captureVisualActive) {
        m_captureVisualActive = active;
        return;
    }
    m_captureVisualActive = false;
    if (m_suppressedVisual) {
        const Visual v = *m_suppressedVisual;
        // The parked visual is used up here, but m_suppressedOwnerID stays set, because
        // captureEnded and captureAbandoned read it after this call.
        m_suppressedVisual.reset();
        DictationStatusModel &app = *m_deps.appState;
        app.setCurrentStatus(v.status);
        app.setCurrentTaskDescription(v.description);
        app.setProgress(v.progress);
        app.setErrorMessage(v.error);
    }
}

// ---- capture lifecycle ----

void ForegroundDictationProjection::capturePending(const QUuid &requestID)
{
    // The capture look starts with the request, before a generation exists, so run updates are
    // parked from this moment on.
    m_pendingStartRequestID = requestID;
    m_captureVisualActive = true;
}

// An end for an older request is ignored by the identifier check. If captureStarted has already
// set a generation, the capture visual stays up and is taken down by captureEnded or
// captureAbandoned instead.
void ForegroundDictationProjection::capturePendingEnded(const QUuid &requestID)
{
    if (m_pendingStartRequestID != requestID)
        return;
    m_pendingStartRequestID.reset();
    if (!m_captureOwnerGeneration)
        setCaptureVisualActive(false);
}

void ForegroundDictationProjection::captureStarted(quint64 generation)
{
    m_captureOwnerGeneration = generation;
    m_captureVisualActive = true;
}

// Returns true when a run is still processing behind the capture and the capsule has gone back to
// it, false for a stale generation or when nothing processes. With generation 4 active, an end for
// generation 3 changes nothing.
bool ForegroundDictationProjection::captureEnded(quint64 generation)
{
    if (!m_captureOwnerGeneration || *m_captureOwnerGeneration != generation)
        return false;
    m_captureOwnerGeneration.reset();
    if (!m_processingOwnerID) {
        // Nothing processes: the parked visual is dropped, not shown.
        m_suppressedVisual.reset();
        m_suppressedOwnerID.reset();
        // Both parked values must be gone before this call, which would otherwise write the parked
        // visual into the status model.
        setCaptureVisualActive(false);
        return false;
    }
    setCaptureVisualActive(false);
    // The status shows the parked run again, so that run becomes the visual owner; otherwise its
    // delayed idle reset would not recognise the status as its own.
    if (m_suppressedOwnerID)
        m_visualOwnerID = m_suppressedOwnerID;
    showHUD(DictationHUDState::transcribing(), true);
    return true;
}

// Returns true when the cancelled state was shown, false when the generation is stale or another
// run keeps the status. Unlike captureEnded it also goes ahead when no generation is set, which
// covers a capture given up before captureStarted.
bool ForegroundDictationProjection::captureAbandoned(quint64 generation, const QUuid &sourceEventID)
{
    if (m_captureOwnerGeneration && *m_captureOwnerGeneration != generation)
        return false;
    if (!m_processingOwnerID) {
        m_captureOwnerGeneration.reset();
        // The flag is cleared directly and not through setCaptureVisualActive, because the parked
        // visual is thrown away and the cancelled state takes its place.
        m_captureVisualActive = false;
        m_suppressedVisual.reset();
        m_suppressedOwnerID.reset();
        m_queuedOwnerIDs.remove(sourceEventID);
        m_visualOwnerID = sourceEventID;
        DictationStatusModel &app = *m_deps.appState;
        app.setCurrentStatus(PipelineStatus::idle);
        app.setCurrentTaskDescription(render(QStringLiteral("已取消")));
        app.setProgress(0);
        app.setErrorMessage(std::nullopt);
        showHUD(DictationHUDState::cancelled(), false);
        return true;
    }
    // A run is still processing, so its parked visual comes back and the capsule returns to
    // transcribing; no cancelled message is shown over it.
    m_captureOwnerGeneration.reset();
    setCaptureVisualActive(false);
    m_queuedOwnerIDs.remove(sourceEventID);
    if (m_suppressedOwnerID)
        m_visualOwnerID = m_suppressedOwnerID;
    showHUD(DictationHUDState::transcribing(), true);
    return false;
}

void ForegroundDictationProjection::processingEnded(const QUuid &sourceEventID)
{
    // Only the holder can release the ownership. m_visualOwnerID is left as it is, so the delayed
    // idle reset can still tell whose result the status shows.
    if (m_processingOwnerID != sourceEventID)
        return;
    m_processingOwnerID.reset();
    m_queuedOwnerIDs.remove(sourceEventID);
}

void ForegroundDictationProjection::speechModelArrived()
{
    // The remembered text is taken out first, so a second call finds nothing to do. The status is
    // cleared only if it still shows an error with exactly this text; a newer failure or a running
    // capture is left alone.
    const std::optional<QString> shown = std::exchange(m_shownModelGapError, std::nullopt);
    DictationStatusModel &app = *m_deps.appState;
    if (!shown || m_captureVisualActive || app.currentStatus() != PipelineStatus::error || app.errorMessage() != shown)
        return;
    m_log.info(QStringLiteral("speech model installed: the failure shown for its absence is taken down"));
    app.setCurrentStatus(PipelineStatus::idle);
    app.setCurrentTaskDescription(QString());
    app.setProgress(0);
    app.setErrorMessage(std::nullopt);
}

void ForegroundDictationProjection::resetToIdleIfStillComplete(const std::optional<QUuid> &expected)
{
    // An empty expected skips the owner check. With an owner given, a status that has since passed
    // to another run is not touched, and the conditions below also spare a status that has moved
    // on from complete.
    if (expected && m_visualOwnerID != expected)
        return;
    DictationStatusModel &app = *m_deps.appState;
    if (!m_captureVisualActive && m_queuedOwnerIDs.isEmpty() && app.currentStatus() == PipelineStatus::complete) {
        app.setCurrentStatus(PipelineStatus::idle);
        app.setCurrentTaskDescription(QString());
    }
}

// ---- recovery and failures ----

void ForegroundDictationProjection::projectRetainedCaptureFailure(const DictationRecovery &recovery,
                                                                  const QString &message)
{
    m_deps.audioRecoveryService->projectRecovery(recovery, recovery.url);
    DictationStatusModel &app = *m_deps.appState;
    // These writes bypass applyVisual: they neither check nor take ownership and are not parked
    // behind a capture. The slice and stall fields are reset too, so that no counts from an
    // earlier run stay beside the error.
    app.setCurrentStatus(PipelineStatus::error);
    app.setCurrentTaskDescription(QStringLiteral("音频无法验证"));
    app.setProgress(0);
    app.setErrorMessage(message);
    app.setLastProcessedFile(std::nullopt);
    app.setCurrentSliceNumber(std::nullopt);
    app.setCurrentSliceFile(std::nullopt);
    app.setPipelineStallMessage(std::nullopt);
    app.setTotalSlices(0);
    app.setCurrentCompletedSlices(0);
    app.setIsPipelineStalled(false);
    showHUD(DictationHUDState::error(message), false);
    if (recovery.mode == DictationMode::askAnything && m_deps.resultSurface)
        m_deps.resultSurface->askShowFailure(message, recovery.sourceEventID, false);
}

void ForegroundDictationProjection::projectBusyPreservedRecovery(const QString &url, const QString &modeLabel,
                                                                 const std::optional<QUuid> &sourceEventID)
{
    const QString canonical = canonicalPath(url);

    // A file the user had dismissed becomes visible again.
    QSet<QString> dismissed;
    for (const QString &entry : m_deps.defaults->optStringArray(kDismissedRecoveryPathsKey).value_or(QStringList()))
        dismissed.insert(RecoveryRowPaths::canonical(entry));
    // The stored list is rewritten only when this path was in it. Its entries go back in canonical
    // form, without duplicates, and sorted because a QSet has no fixed order.
    if (dismissed.remove(canonical)) {
        QStringList remaining(dismissed.begin(), dismissed.end());
        std::sort(remaining.begin(), remaining.end());
        m_deps.defaults->set(kDismissedRecoveryPathsKey, remaining);
    }

    // Rows are compared by canonical path, so a second call for the same file adds no row and
    // leaves the existing row's date and mode as they were.
    QList<RecoveryRecording> rows = m_deps.appState->recoveryRecordings();
    for (const auto &row : rows)
        if (RecoveryRowPaths::canonical(row.url) == canonical)
            return;
    RecoveryRecording row;
    row.id = QUuid::createUuid();
    row.url = url;
    row.date = QDateTime::currentDateTimeUtc();
    row.mode = modeLabel;
    row.sourceEventID = sourceEventID;
    row.hasAudio = true;
    rows.append(row);
    // Newest first; the stable sort keeps rows with equal dates in their present order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.date > b.date; });
    m_deps.appState->setRecoveryRecordings(rows);
}

void ForegroundDictationProjection::projectBusyPreservationFailure(const QString &message,
                                                                   const std::optional<QUuid> &sourceEventID)
{
    // With an identifier the failure is shown only while that event owns the visual; without one
    // it is shown whoever owns it.
    if (sourceEventID && m_visualOwnerID != sourceEventID)
        return;
    DictationStatusModel &app = *m_deps.appState;
    app.setCurrentStatus(PipelineStatus::error);
    app.setCurrentTaskDescription(QStringLiteral("录音保全失败"));
    app.setErrorMessage(message);
    showHUD(DictationHUDState::error(message), false);
}

// ---- events and results ----

void ForegroundDictationProjection::project(const DictationEvent &event, const RecordingArtifact &artifact,
                                            const QString &inputPath, DictationMode mode,
                                            const DictationRequest::Origin &origin,
                                            DictationRequest::Execution execution)
{
    const QUuid owner = artifact.sourceEventID;
    using E = DictationEvent;
    // The bar follows the stages: 0 when archived, 0.65 once transcribed, 0.85 once processed, 0.9
    // while delivering and 1 when delivered. Progress events write their fraction as it comes,
    // with no check that it grows. The last argument stays empty throughout, so these events do
    // not replace the error message.
    if (event.as<E::Archived>()) {
        applyVisual(owner, PipelineStatus::transcribing, QStringLiteral("正在准备录音..."), 0.0, std::nullopt);
    } else if (event.as<E::Transcribed>()) {
        applyVisual(owner, PipelineStatus::saving, QStringLiteral("正在整理转写..."), 0.65, std::nullopt);
    } else if (event.as<E::Processed>()) {
        applyVisual(owner, PipelineStatus::saving, QStringLiteral("正在准备交付..."), 0.85, std::nullopt);
    } else if (event.as<E::Delivering>()) {
        applyVisual(owner, PipelineStatus::saving, QStringLiteral("正在交付转写..."), 0.9, std::nullopt);
    } else if (event.as<E::Delivered>()) {
        applyVisual(owner, std::nullopt, std::nullopt, 1.0, std::nullopt);
    } else if (auto p = event.as<E::Progress>()) {
        applyVisual(owner, std::nullopt, std::nullopt, p->fraction, std::nullopt);
    } else if (auto w = event.as<E::Waiting>()) {
        // The spinner alone looks like work going on: say the provider is silent.
        applyVisual(owner, std::nullopt, w->text, std::nullopt, std::nullopt);
        // applyVisual may have turned this run away, so ownership is checked again before the
        // capsule changes.
        if (m_processingOwnerID == owner && !m_captureVisualActive && m_queuedOwnerIDs.isEmpty())
            showHUD(DictationHUDState::waiting(w->text), true);
    } else if (auto a = event.as<E::AgentOutput>()) {
        // Agent text arriving during the run passes false as the last argument; projectTerminal
        // passes true with the completed answer.
        if (mode == DictationMode::askAnything && m_deps.resultSurface)
            m_deps.resultSurface->askShowSuccess(a->text, owner, false);
    } else if (auto r = event.as<E::Recovery>()) {
        // Not tied to visual ownership: the recovery is projected even while another run holds the
        // status.
        m_deps.audioRecoveryService->projectRecovery(r->recovery, artifact.url);
    } else if (auto t = event.as<E::Terminal>()) {
        // A headless run shows none of its end, but it gives back the
        // processing ownership its progress took, so later runs are not shut out.
        if (execution != DictationRequest::Execution::headless)
            projectTerminal(t->result, artifact, inputPath, mode, origin);
        // Must come after projectTerminal, whose applyVisual takes the ownership for this run.
        // Released earlier, it would be taken again at once and later runs would be shut out.
        processingEnded(owner);
    }
}

void ForegroundDictationProjection::settleRecoveryAfterRetry(const DictationCompleted &c,
                                                             const RecordingArtifact &artifact)
{
    const QUuid owner = artifact.sourceEventID;
    // The result may name its own source event, which then takes precedence over the artifact's.
    // Rows are matched by that event or by file, so a row without an event identifier is still
    // found through its path.
    const QUuid key = c.sourceEventID.value_or(owner);
    const QString artifactCanonical = canonicalPath(artifact.url);

    QList<RecoveryRecording> rows = m_deps.appState->recoveryRecordings();
    QList<RecoveryRecording> collected;
    for (const auto &row : rows)
        if (row.sourceEventID == key || RecoveryRowPaths::canonical(row.url) == artifactCanonical)
            collected.append(row);

    auto lookup = [this](const QUuid &id, const QString &folder) {
        // With no lookup supplied the answer is yes, which keeps the rows: removing them needs an
        // explicit no.
        return m_deps.markerLookup ? m_deps.markerLookup(id, folder) : true;
    };
    // The artifact's folder is asked first, then the folders of the matching rows until one says
    // yes, since a row's file may lie in another folder.
    bool marker = lookup(key, folderOf(artifact.url));
    for (int i = 0; !marker && i < collected.size(); ++i)
        marker = lookup(key, folderOf(collected.at(i).url));

    if (marker) {
        // The checkpoint still holds text: keep the rows, only their urgency may change.
        if (!c.recoveryDisposition)
            return;
        bool changed = false;
        // collected holds copies, so the change is made in rows, found again by canonical path.
        // The model is written only if a disposition really differs.
        for (const auto &kept : collected) {
            const QString canonical = RecoveryRowPaths::canonical(kept.url);
            for (auto &row : rows) {
                if (RecoveryRowPaths::canonical(row.url) == canonical && row.recoveryDisposition != c.recoveryDisposition) {
                    row.recoveryDisposition = c.recoveryDisposition;
                    changed = true;
                }
            }
        }
        if (changed)
            m_deps.appState->setRecoveryRecordings(rows);
        return;
    }
    m_deps.audioRecoveryService->removeRecoveryRows(artifact.url, key);
}

void ForegroundDictationProjection::scheduleIdleReset(const QUuid &owner)
{
    // When the timer fires, another run may own the visual or a capture may be showing, so the
    // reset goes through resetToIdleIfStillComplete, which checks both.
    QPointer<ForegroundDictationProjection> self(this);
    QTimer::singleShot(m_deps.idleResetDelayMs, this, [self, owner] {
        if (self)
            self->resetToIdleIfStillComplete(owner);
    });
}

void ForegroundDictationProjection::projectTerminal(const DictationResult &result, const RecordingArtifact &artifact,
                                                    const QString &inputPath, DictationMode mode,
                                                    const DictationRequest::Origin &origin)
{
    const QUuid owner = artifact.sourceEventID;
    DictationStatusModel &app = *m_deps.appState;
    const bool ask = mode == DictationMode::askAnything;

    if (auto c = result.as<DictationCompleted>()) {
        // An unconfirmed delivery or an accepted dispatch does not count as settled, so a retry
        // ending that way leaves the recovery rows untouched.
        const bool settledDelivery = c->delivery == DictationDeliveryOutcome::confirmedDelivery ||
                                     c->delivery == DictationDeliveryOutcome::clipboardAvailable ||
                                     c->delivery == DictationDeliveryOutcome::presented;
        // Matches a whole path segment: /a/Recovery/x.wav counts, /a/Recovery.wav does not.
        const bool fromRecovery = QDir::fromNativeSeparators(inputPath).split(QLatin1Char('/')).contains(
            QStringLiteral("Recovery"));
        if (settledDelivery && (origin.kind == DictationRequest::Origin::Kind::retry || fromRecovery) && !c->recovery)
            settleRecoveryAfterRetry(*c, artifact);

        // Must be computed before applyVisual, which makes this run the visual owner. If A owns
        // the visual, nothing processes and B completes, this is false: the status changes to B's
        // result, but the capsule is left alone.
        const bool mayUseHUD = !(m_visualOwnerID && *m_visualOwnerID != owner && m_processingOwnerID != owner);
        applyVisual(owner, PipelineStatus::complete,
                    completedDescription(*c, mode, [this](const QString &k, const QStringList &a) { return render(k, a); }),
                    1.0, std::optional<std::optional<QString>>(std::optional<QString>()));
        // Both calls run even when applyVisual refused the update, so the text of a run that does
        // not own the status still reaches the recent transcriptions.
        app.setLastProcessedFile(lastProcessedLabel(c->delivery));
        app.addRecentTranscription(c->text, mode);
        if (mayUseHUD && !m_captureVisualActive && m_queuedOwnerIDs.isEmpty())
            showHUD(DictationHUDState::success(successLabel(*c, mode, [this](const QString &k, const QStringList &a) {
                                                   return render(k, a);
                                               }),
                                               UnicodeText::characterCount(c->text), successTone(*c)),
                    false);
        // An accepted dispatch counts as an answer only when it brought agent output; otherwise
        // there is nothing to present and the surface is left alone.
        const bool answers = c->delivery == DictationDeliveryOutcome::presented ||
                             (c->delivery == DictationDeliveryOutcome::dispatchAccepted && c->agentOutput);
        if (answers && m_deps.resultSurface) {
            if (c->usedRawFallback)
                m_deps.resultSurface->askShowFailure(c->text, owner, false);
            else
                m_deps.resultSurface->askShowSuccess(c->text, owner, true);
        }
        scheduleIdleReset(owner);
        return;
    }

    if (auto n = result.as<DictationResult::NoContent>()) {
        if (ask && m_deps.resultSurface)
            m_deps.resultSurface->askCancel(owner);
        // Missing speech is not treated as an error: the status goes to idle, and the reason is
        // put in the error message field.
        applyVisual(owner, PipelineStatus::idle, QStringLiteral("未识别到有效语音"), 0.0,
                    std::optional<std::optional<QString>>(dictationNoContentReasonDescription(n->reason)));
        if (!m_captureVisualActive)
            showHUD(DictationHUDState::emptyResult(), false);
        return;
    }

    if (result.as<DictationResult::Cancelled>()) {
        if (ask && m_deps.resultSurface)
            m_deps.resultSurface->askCancel(owner);
        // The empty last argument leaves an error message already in the status where it is.
        applyVisual(owner, PipelineStatus::idle, render(QStringLiteral("已取消")), 0.0, std::nullopt);
        if (!m_captureVisualActive)
            showHUD(DictationHUDState::cancelled(), false);
        return;
    }

    if (auto f = result.as<DictationResult::Failed>()) {
        // After the transcript exists (the language model's or the agent's step, or the
        // delivery) the transcription did not fail: the capsule names the step and its cause.
        const bool afterTranscript = f->stage == DictationStage::skill || f->stage == DictationStage::agent
                                     || f->stage == DictationStage::delivery;
        const bool translation = afterTranscript && mode == DictationMode::translate && f->stage == DictationStage::skill;
        const QString label = stageLabel(f->stage);
        QString status;
        if (translation)
            status = render(QStringLiteral("翻译失败"), {});
        else if (afterTranscript && ask)
            status = render(QStringLiteral("Ask Anything 失败"), {});
        else
            status = render(afterTranscript ? QStringLiteral("处理失败（{0}）") : QStringLiteral("转录失败（{0}）"), {label});
        applyVisual(owner, PipelineStatus::error, status, std::nullopt, std::optional<std::optional<QString>>(f->error));
        // Looked up once for both the capsule and the Ask Anything surface. A row can exist
        // although the failure brought no recovery; the wording then says the file reference was
        // kept, not that the recording was saved.
        const auto row = m_deps.audioRecoveryService->recoveryRecording(artifact.url, owner);
        QString hudText;
        DictationHUDState::Action hudAction = DictationHUDState::Action::none;
        // The speech model is asked about only when the model stage failed; other stages use a
        // default SpeechModelGap.
        const auto gap = f->stage == DictationStage::model && m_deps.speechModelGap
                             ? m_deps.speechModelGap()
                             : Dependencies::SpeechModelGap{};
        // The branches run from specific to general, and past the afterTranscript ones only the
        // archive, model and asr stages remain. A dictation whose delivery fails with error E and
        // a recovery gives 交付失败：E — 录音已保存 under defaultRender.
        if (afterTranscript && ask)
            hudText = render(f->recovery ? QStringLiteral("Ask Anything 失败：{0} — 录音已保存")
                                         : QStringLiteral("Ask Anything 失败：{0}"),
                             {f->error});
        else if (translation)
            hudText = render(f->recovery ? QStringLiteral("翻译失败：{0} — 录音已保存") : QStringLiteral("翻译失败：{0}"),
                             {f->error});
        else if (afterTranscript)
            hudText = render(f->recovery ? QStringLiteral("{0}失败：{1} — 录音已保存") : QStringLiteral("{0}失败：{1}"),
                             {label, f->error});
        else if (gap.missing) { // nothing was transcribed for want of the model: name it and offer it
            hudText = render(f->recovery ? QStringLiteral("语音识别模型未下载 — 录音已保存")
                                         : QStringLiteral("语音识别模型未下载 — 录音未保存"));
            if (gap.downloadable)
                hudAction = DictationHUDState::Action::downloadSpeechModel;
        } else if (f->stage == DictationStage::model) // nothing was transcribed: the model is what failed
            hudText = render(f->recovery ? QStringLiteral("语音识别模型不可用 — 录音已保存")
                                         : QStringLiteral("语音识别模型不可用 — 录音未保存，请检查权限或磁盘后重试"));
        else if (f->recovery)
            hudText = render(QStringLiteral("转录失败 — 录音已保存"));
        else if (row)
            hudText = render(QStringLiteral("转录失败 — 原始文件引用已保留，音频无法验证，请检查或导出文件"));
        else
            hudText = render(QStringLiteral("转录失败 — 录音未保存，请检查权限或磁盘后重试"));

        // Keeps the same text that applyVisual received as the error, because speechModelArrived
        // compares the two to take down this failure and no other.
        if (gap.missing)
            m_shownModelGapError = f->error;
        std::optional<QString> noticeText;
        // The error text may describe a disconnected device. For a device named Mic on USB,
        // defaultRender gives Mic USB 已断开.
        if (m_deps.parseDeviceNotice) {
            if (const auto notice = m_deps.parseDeviceNotice(f->error)) {
                QString templ;
                switch (notice->transport) {
                case DeviceDisconnectNotice::Transport::bluetooth: templ = QStringLiteral("{0}蓝牙已断开"); break;
                case DeviceDisconnectNotice::Transport::usb: templ = QStringLiteral("{0} USB 已断开"); break;
                case DeviceDisconnectNotice::Transport::unspecified: templ = QStringLiteral("{0}已断开"); break;
                }
                noticeText = render(templ, {notice->deviceName});
            }
        }
        // A device notice replaces hudText and leaves hudAction out. Ownership is not checked
        // here, so the failure capsule appears even over another run's status, unless a capture is
        // showing.
        if (!m_captureVisualActive)
            showHUD(noticeText ? DictationHUDState::error(*noticeText) : DictationHUDState::error(hudText, hudAction),
                    false);

        if (ask && m_deps.resultSurface) {
            const bool agentFailure = f->stage == DictationStage::agent;
            // With a row but no recovery, the surface gets the raw error and the capsule's wording
            // on the next line. Otherwise the text is built from the device notice or the error,
            // with the saved file's url and the cause when a recovery exists; without
            // askFailureMessage the description is used alone.
            if (!f->recovery && row) {
                m_deps.resultSurface->askShowFailure(f->error + QLatin1Char('\n') + hudText, owner, agentFailure);
            } else {
                const QString description = noticeText.value_or(f->error);
                const std::optional<QString> saved = f->recovery ? std::optional<QString>(f->recovery->url)
                                                                 : std::nullopt;
                const QString text =
                    m_deps.askFailureMessage
                        ? m_deps.askFailureMessage(description, saved,
                                                   f->recovery ? f->recovery->reasonCause : std::nullopt, agentFailure)
                        : description;
                m_deps.resultSurface->askShowFailure(text, owner, agentFailure);
            }
        }
        // The log takes the raw error and the fixed stage name, so its wording does not depend on
        // the interface language chosen for the labels.
        m_log.error(QStringLiteral("Dictation session failed at ") + dictationStageName(f->stage) +
                    QStringLiteral(": ") + f->error);
        return;
    }
    // ignored: only the processing ownership ends.
}

} // namespace brintovale
