/*
 * Takes one dictation at a time from a recorded file to delivered text or an answer. start()
 * claims the session and hands a shared Run to execute(), which archives and recognises the audio
 * and goes on to postProcess() and deliverFinal(), or to askAnything(). Errors caught on the way
 * are turned into a result by failureExit(), and finish() writes the last record state, sends the
 * closing events and frees the session. The m_active fields describe the current run, and events
 * are held back once its operation ID no longer matches. Cancellation is a shared flag looked at
 * between steps at named points.
 */
#include "Services/DictationSession/DictationSession.h"

#include "Platform/Core/CancellationToken.h"
#include "Platform/Core/MainThread.h"
#include "Services/DictationSession/DictationBackgroundASRTranscriber.h"
#include "Services/DictationSession/DictationRecoveryPlanner.h"
#include "Services/DictationSession/DictationSessionError.h"
#include "Services/DictationSession/PreparedDictationFinish.h"
#include "Services/LanguageModels/CapturedDictationPostProcessing.h"
#include "Services/LanguageModels/TextPostProcessorError.h"
#include "Services/Delivery/DeliveryUnderway.h"
#include "Services/Delivery/PendingAskContext.h"
#include "Services/Delivery/PendingDeliveryCapture.h"
#include "Services/TwoStageDictation/TwoStageDictationContracts.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Logging/AppLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <coroutine>

namespace brintovale {

using Point = DictationRunMachine::CancellationPoint;

namespace {

const AppLog &sessionLog()
{
    static const AppLog log(QStringLiteral("DictationSession"));
    return log;
}

// Resumes the awaiting coroutine from the main loop: a run's first step starts
// only after start() has returned to its caller.
struct ResumeOnMainLoop {
    // Answering false forces a suspension each time, even when the caller is already on the main
    // thread.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        // A queued call runs from the event loop of the application object's thread, never inside
        // the current call.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

bool isRetry(const DictationRequest &r) { return r.origin.kind == DictationRequest::Origin::Kind::retry; }

// For delivery ports that answer an outcome without a disposition. An outcome that proves neither
// arrival nor availability of the text leaves the switch and asks for attention.
RecoveryDisposition derivedDisposition(DictationDeliveryOutcome o)
{
    switch (o) {
    case DictationDeliveryOutcome::confirmedDelivery:
    case DictationDeliveryOutcome::clipboardAvailable:
    case DictationDeliveryOutcome::presented: return RecoveryDisposition::background;
    case DictationDeliveryOutcome::unconfirmedDelivery:
    case DictationDeliveryOutcome::dispatchAccepted: break;
    }
    return RecoveryDisposition::attention;
}

QString upperUuid(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

} // namespace

// The working values of one run.
struct DictationSession::Run {
    // Owned by the run and changed on the way: late captures replace its target, application name
    // or selection. The stages hold references to it, so they see the new values.
    DictationRequest request;
    QUuid operationID;
    DictationSessionSettings settings;
    EventCallback onEvent;
    // Shared with callbacks that may outlast a stage, so they can still ask whether the run was
    // cancelled.
    std::shared_ptr<CancellationSource> cancellation;
    QString model;
    // Empty until a record exists: a retry brings its own, execute() may create one after
    // archiving, and failureExit() may create one for a failed run.
    std::optional<QUuid> recordID;
    // The source recording at first, the archived copy once that has been verified.
    QString audioURL;
    std::optional<ArchivedAudio> archived;
    double duration = 0;
    // Set when the sidecar check refuses the source itself. failureExit() then points the recovery
    // straight at the source instead of asking the planner, which could make another copy.
    bool refusedBeforeArchive = false;
    // Why the language model's answer failed, in a few words (a lookup key); none: not known.
    std::optional<QString> answerFailureCause;

    bool cancelled() const { return cancellation->isCancelled(); }
    std::optional<QString> targetLanguage() const
    {
        return request.targetLanguageOverride ? request.targetLanguageOverride : settings.targetLanguage;
    }
};

DictationSession::DictationSession(DictationSessionDependencies dependencies) : m_deps(std::move(dependencies)) {}

DictationSession::~DictationSession() = default;

// Runs one request to its end. A QCoro task starts at once, so everything up to the first co_await
// happens inside the caller's call: the session is claimed before a second start() on the main
// thread can look at m_active. A request that comes while a run is active is answered as ignored
// and leaves that run untouched.
QCoro::Task<DictationResult> DictationSession::start(DictationRequest request, std::optional<QUuid> operationID,
                                                     EventCallback onEvent)
{
    // The canonical path is the key, so one file reached by two spellings still counts as a
    // duplicate.
    const QString pathKey = canonicalPath(request.artifact.url);
    if (m_active) {
        const auto reason = (m_activePath && *m_activePath == pathKey) ? DictationIgnoredReason::duplicate
                                                                       : DictationIgnoredReason::busy;
        // The refusal waits for the event loop as well, so the callback does not run inside the
        // call to start().
        co_await ResumeOnMainLoop{};
        const DictationResult ignored = DictationResult::ignored(reason);
        if (onEvent)
            onEvent(DictationEvent::terminal(ignored));
        co_return ignored;
    }

    auto run = std::make_shared<Run>();
    run->operationID = operationID.value_or(QUuid::createUuid());
    // Settings are fixed here for the whole run; a change made by the user meanwhile applies to
    // the next one.
    run->settings = request.settingsSnapshot ? *request.settingsSnapshot : m_deps.settings();
    run->onEvent = std::move(onEvent);
    run->cancellation = std::make_shared<CancellationSource>();

    // From here to the next co_await the state of the previous run is overwritten. finish() does
    // not clear m_backgroundASRCancelled or m_cancelledForQuit, so without these resets a quit or
    // cancel of the last run would colour this one.
    m_active = true;
    m_activeID = run->operationID;
    m_activeOperationID = run->operationID;
    m_activePath = pathKey;
    m_activeSourceEventID = request.artifact.sourceEventID;
    // Only a retry starts with a known record; otherwise this is filled in when one is created.
    m_activeRecordID = isRetry(request) ? request.origin.recordID : std::nullopt;
    m_terminalGate.hasTerminated = false;
    m_backgroundASRCancelled = false;
    m_cancelledForQuit = false;
    m_pendingCancellationAfterArchive = false;
    m_archiveBarrierPassed = false;
    m_activePreparedDictation = request.preparedDictation;
    m_activeCancellation = run->cancellation;
    if (m_deps.activeRunCancellation)
        *m_deps.activeRunCancellation = run->cancellation->token();
    // Moved last, as the lines above still read the request.
    run->request = std::move(request);

    co_await ResumeOnMainLoop{};
    const DictationResult result = co_await execute(run);
    // Called before co_return, so the terminal event and onRunFinished come before the awaiting
    // caller gets the result.
    finish(run->operationID, result, run->onEvent);
    co_return result;
}

// The ID keeps a late cancel, meant for a run that has ended, from stopping the run that followed
// it.
bool DictationSession::cancelOperation(const std::optional<QUuid> &operationID)
{
    if (m_activeOperationID != operationID)
        return false;
    cancel();
    return true;
}

// Two roads. An ordinary run has its background recognition stopped and its flag set at once. A
// prepared dictation always has its handoff cancelled, but before the archive exists the run's own
// flag is left alone and the cancel is only noted, so that the recording is archived first;
// execute() acts on the note right after archiving.
void DictationSession::cancel()
{
    if (!m_active)
        return;
    if (m_activePreparedDictation) {
        m_activePreparedDictation->cancel();
        if (!m_archiveBarrierPassed) {
            m_pendingCancellationAfterArchive = true;
            return;
        }
        m_pendingCancellationAfterArchive = false;
    } else {
        m_pendingCancellationAfterArchive = false;
        // Repeated cancels reach the background recogniser once per run.
        if (!m_backgroundASRCancelled) {
            m_backgroundASRCancelled = true;
            if (m_deps.cancelBackgroundASR)
                m_deps.cancelBackgroundASR();
        }
    }
    if (m_activeCancellation)
        m_activeCancellation->cancel();
}

void DictationSession::cancelForQuit()
{
    if (!m_active)
        return;
    // Set before cancel(), as failureExit() reads it to choose between the "application quit" and
    // the "cancelled" reason.
    m_cancelledForQuit = true;
    cancel();
}

// Postpones the cancel for ordinary runs too, where cancel() would act at once. Once the archive
// exists it goes through cancel(), so the handoff of a prepared dictation gets its cancel() twice
// on that road.
void DictationSession::cancelAfterArchive()
{
    if (!m_active)
        return;
    if (m_activePreparedDictation)
        m_activePreparedDictation->cancel();
    if (m_archiveBarrierPassed)
        cancel();
    else
        m_pendingCancellationAfterArchive = true;
}

// Tells the user that the provider is slow, once, if the wait outlasts providerWaitHintMs. The
// returned timer works as a scope guard: callers keep it in a local, and leaving the scope, by
// result or by exception, destroys it and with it a hint not yet shown.
std::unique_ptr<QTimer> DictationSession::startProviderWaitHint(const std::shared_ptr<Run> &run)
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    // A weak pointer, so a running timer does not keep a finished run alive.
    std::weak_ptr<Run> weak = run;
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this, weak] {
        const auto r = weak.lock();
        if (!r)
            return;
        const QString key = QStringLiteral("服务商未回应，仍在等待…");
        emit(*r, DictationEvent::waiting(m_deps.localize ? m_deps.localize(key) : key));
    });
    timer->start(m_deps.providerWaitHintMs);
    return timer;
}

// Two gates stand before the callback: the run must still be the active one, and it must not be
// cancelled. allowCancelled lifts only the second; it is used for delivered events, since text
// that has gone out must be reported even if the user cancelled a moment later.
void DictationSession::emit(const Run &run, const DictationEvent &event, bool allowCancelled)
{
    if (!m_activeID || *m_activeID != run.operationID)
        return;
    if (!allowCancelled && run.cancelled())
        return;
    if (run.onEvent)
        run.onEvent(event);
}

DictationSessionDependencies::Progress DictationSession::readDeliveryTargetAhead(const Run &run) const
{
    // The recognizer's first progress report comes once it is at work on its own
    // thread: the captured field is read then, on this thread, while it decodes,
    // and the paste has only its focus left to ask. Once per run.
    // A capture that waited for the keyboard focus serves once it has run.
    const std::weak_ptr<PendingDeliveryCapture> pending =
        run.request.deliveryAdmission ? run.request.deliveryAdmission->pendingCapture : nullptr;
    // With no target, no capture under way or no port to read with, recognition still gets a
    // callable progress function, one that does nothing.
    if ((!run.request.deliveryTarget && pending.expired()) || !m_deps.readDeliveryTargetAhead)
        return [](const QString &) {};
    std::weak_ptr<PreparedDictationDeliveryTarget> target = run.request.deliveryTarget;
    // Atomic because progress is reported from the recogniser's thread; exchange() lets only the
    // first report through.
    auto asked = std::make_shared<std::atomic_bool>(false);
    return [target, pending, asked, read = m_deps.readDeliveryTargetAhead, cancellation = run.cancellation](const QString &) {
        if (asked->exchange(true))
            return;
        runOnMain([target, pending, read, cancellation] {
            auto t = target.lock();
            // Without a target from the start, a capture that has settled by now supplies one. If
            // it is still unsettled there is no early read for this run, as asked is already set.
            if (const auto p = pending.lock(); !t && p && p->isSettled())
                t = p->admission().target;
            if (t && !cancellation->isCancelled())
                read(t);
        });
    };
}

void DictationSession::check(const Run &run, Point point) const
{
    DictationRunMachine::checkCancellation(point, run.cancellation->token());
}

QCoro::Task<void> DictationSession::clearContext()
{
    if (m_deps.clearQwenContext)
        co_await m_deps.clearQwenContext();
}

// ---- preflight, archive, record, recognition ----

QCoro::Task<DictationResult> DictationSession::execute(std::shared_ptr<Run> run)
{
    // Order of the run: source check, archive, record, then either the handoff of a prepared
    // dictation or background result, duration, recognition and the next stage. The recording is
    // archived before anything is recognised, so later failures have a file to recover from.
    const DictationRequest &request = run->request;
    const bool twoStage = static_cast<bool>(request.preparedDictation);
    run->model = request.modelOverride ? *request.modelOverride : run->settings.model;
    run->audioURL = request.artifact.url;
    DictationRecoveryPlanner planner(m_deps);

    // C++ does not allow co_await inside a catch handler. The error is therefore stored and handed
    // to failureExit() after the block; the other stages use the same pattern.
    std::exception_ptr error;
    DictationStage stage = DictationStage::archive;
    std::optional<DictationBackgroundASRSnapshot> snapshot;
    try {
        // The retry is counted before the source is looked at, so an attempt whose file has
        // vanished counts as well.
        if (isRetry(request) && request.origin.recordID) {
            run->recordID = request.origin.recordID;
            if (m_deps.incrementRetryCount)
                co_await m_deps.incrementRetryCount(*run->recordID);
        }
        // A prepared dictation skips this check, as its recording is to be archived even when a
        // cancel has already come.
        if (!twoStage)
            check(*run, Point::sourcePreflight);
        const QString source = canonicalPath(request.artifact.url);
        if (!verifiedDurableURL(request.artifact.url))
            throw DictationSessionError::sourceUnavailable(source);
        if (!twoStage) {
            try {
                // First look at the sidecar, before a copy is made; only the source path is known
                // yet.
                DictationRecoveryPlanner::validateWholeRecordingRetry(request, QSet<QString>{source});
            } catch (...) {
                run->refusedBeforeArchive = true;
                throw;
            }
        }

        run->archived = co_await m_deps.archive(request.artifact, request.mode);
        // A returned archive is not enough: its file must verify too, since all later steps read
        // it in place of the source.
        if (!run->archived || !verifiedDurableURL(run->archived->url))
            throw DictationSessionError::archiveUnavailable();
        run->audioURL = run->archived->url;
        // From here cancel() sets the flag of a prepared dictation directly instead of noting it
        // for later.
        m_archiveBarrierPassed = true;

        // A run whose audio is not to be kept goes on without a record, unless it is two-stage or
        // archived directly. Later updateRecordIfPresent calls then get an empty ID.
        if (!run->recordID && (twoStage || request.artifact.directArchive || run->settings.preserveAudio)
            && m_deps.createRecord)
            run->recordID = m_deps.createRecord(*run->archived, run->model);
        if (run->recordID) {
            m_activeRecordID = run->recordID;
            m_deps.updateRecord(*run->recordID, DictationCheckpoint{DictationCheckpoint::Archived{run->recordID}});
        }
        emit(*run, DictationEvent::archived(run->recordID));
        // A cancel noted before the archive takes effect here, once the archive, its record state
        // and the archived event are done. The run's own flag may still be unset, hence the
        // explicit throw.
        if (m_pendingCancellationAfterArchive) {
            m_pendingCancellationAfterArchive = false;
            throw CancellationError();
        }

        if (twoStage) {
            stage = DictationStage::asr;
            auto handoff = request.preparedDictation;
            // The weak pointer tells the emitter whether the session still exists before it
            // touches this.
            std::weak_ptr<int> alive = m_lifetime;
            auto emitter = [this, alive, run](const DictationEvent &e) {
                if (alive.expired())
                    return;
                // After a cancel only a confirmed delivery is still reported; other outcomes are
                // dropped by emit().
                const auto *d = e.as<DictationEvent::Delivered>();
                emit(*run, e, d && d->outcome == DictationDeliveryOutcome::confirmedDelivery);
            };
            PreparedDictationFinish prepared(m_deps);
            // Awaited inside the try, so an error of the prepared road ends in failureExit() like
            // the others, under the recognition stage.
            co_return co_await prepared.finish(request, handoff, *run->archived, run->recordID, emitter,
                                               run->cancellation->token());
        }

        // Second look at the sidecar, now for source and archive together. A refusal here leaves
        // refusedBeforeArchive unset, so the recovery can point at the archived copy.
        DictationRecoveryPlanner::validateWholeRecordingRetry(request, *run->archived);
        if (m_deps.consumeBackgroundASR)
            snapshot = co_await m_deps.consumeBackgroundASR(request);
        // Cancellation is looked at before the failure message: a background run stopped by the
        // user's cancel should end as cancelled, not as a recognition failure.
        if (snapshot && snapshot->failureMessage) {
            check(*run, Point::afterBackgroundASRDrain);
            throw StageError(DictationStage::asr, *snapshot->failureMessage, true);
        }
        // Drops a context left in the engine by background recognition; the one for this run is
        // set below, when the duration is known.
        co_await clearContext();
        check(*run, Point::afterBackgroundASRDrain);
        stage = DictationStage::asr;
        run->duration = co_await m_deps.duration(run->audioURL);
        check(*run, Point::afterDurationMeasurement);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        co_return co_await failureExit(run, error, stage, false);

    // Less than half a second is not recognised: 0.49 s ends as too short, 0.5 s goes on. The
    // recording stays recoverable.
    if (run->duration < 0.5)
        co_return DictationResult::noContent(DictationNoContentReason::tooShort,
                                             planner.makeRecovery(&*run->archived, run->recordID, request, std::nullopt));

    if (m_deps.configureQwenContext)
        co_await m_deps.configureQwenContext(run->settings, request, run->model, run->duration);

    QString transcript;
    try {
        check(*run, Point::beforeASR);
        emit(*run, DictationEvent::progress(0.1));
        check(*run, Point::afterProgressStarted);
        // Held back so that the engine's context is cleared after success and failure alike,
        // before the error travels on.
        std::exception_ptr recognitionError;
        try {
            const DictationSessionDependencies::Progress recognizing = readDeliveryTargetAhead(*run);
            if (snapshot) {
                DictationBackgroundASRTranscriber transcriber(m_deps, [this, run](Point p) { check(*run, p); });
                // Lets the transcriber set the context again. A coroutine lambda reads its
                // captures from the lambda object, so restore is a named local that stays alive
                // until the await below has ended.
                auto restore = [this, run]() -> QCoro::Task<void> {
                    if (m_deps.configureQwenContext)
                        co_await m_deps.configureQwenContext(run->settings, run->request, run->model, run->duration);
                };
                transcript = co_await transcriber.transcribeBackgroundOrFallback(*snapshot, run->audioURL, run->model,
                                                                                 run->duration, recognizing, restore);
            } else if (run->duration > longRecordingThreshold(run->model)) {
                // The comparison is strict: a recording exactly as long as the model's threshold
                // still takes the one-pass road.
                transcript = co_await m_deps.transcribeLong(run->audioURL, run->model, recognizing);
            } else {
                transcript = co_await m_deps.transcribe(run->audioURL, run->model, recognizing);
            }
        } catch (...) {
            recognitionError = std::current_exception();
        }
        co_await clearContext();
        if (recognitionError)
            std::rethrow_exception(recognitionError);

        check(*run, Point::afterTranscription);
        transcript = UnicodeText::trimmedWhitespaceExceptTab(transcript);
        // The record gets the transcript before the event and the next cancellation check, so a
        // cancel at this point leaves the recognised words on record.
        m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Transcribed{transcript}});
        emit(*run, DictationEvent::transcribed(transcript));
        check(*run, Point::afterTranscriptCheckpoint);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        co_return co_await failureExit(run, error, DictationStage::asr, true);

    // A transcript judged to carry no content ends the run before any model is asked; the audio
    // stays recoverable.
    if (auto reason = DictationRunMachine::noContentReason(transcript, run->duration))
        co_return DictationResult::noContent(*reason,
                                             planner.makeRecovery(&*run->archived, run->recordID, request, std::nullopt));

    if (request.mode == DictationMode::askAnything)
        co_return co_await askAnything(run, transcript);
    co_return co_await postProcess(run, transcript);
}

// ---- dictate and translate: rewriting ----

QCoro::Task<DictationResult> DictationSession::postProcess(std::shared_ptr<Run> run, QString transcript)
{
    // Decides whether the transcript is rewritten, and rewrites it. Every failure except a cancel
    // falls back to the raw transcript, so a broken provider does not cost the user the text; the
    // fallback is passed on to deliverFinal(), which keeps the recording on offer.
    const DictationRequest &request = run->request;
    const DictationSessionSettings &s = run->settings;
    bool skip = false;
    if (request.mode == DictationMode::dictate) {
        // Falling short of either limit is enough to skip. With limits of 2 seconds and 5
        // characters, 1.9 s of speech skips whatever was said, and 3 s with 4 characters skips
        // too; 2 s with 5 characters is rewritten.
        skip = !s.dictatePostProcessing || s.rawASRMode || run->duration < s.shortAudioSkipSeconds
            || UnicodeText::characterCount(transcript) < s.shortAudioSkipCharacters;
    } else {
        // Raw mode and the short-recording limits do not apply to translation; only its own switch
        // does, and the direct-injection rule below.
        skip = !s.translatePostProcessing;
    }
    if (s.directInjection && !s.hasVocabulary)
        skip = true;
    // Chosen, not failed: the transcript goes out as the final text, without an issue or the
    // fallback mark.
    if (skip)
        co_return co_await deliverFinal(run, transcript, std::nullopt, false);

    const auto localized = [this](const QString &key) { return m_deps.localize ? m_deps.localize(key) : key; };
    QString finalText = transcript;
    std::optional<QString> issue;
    bool usedRawFallback = false;
    std::optional<QString> fallbackReason;
    std::exception_ptr error;
    try {
        QString processed;
        if (request.postProcessingCapture && !request.postProcessingCapture->context.appName
            && request.execution == DictationRequest::Execution::interactive && request.pendingStartRead) {
            // The start's read of the front application waited for the keyboard focus
            // (it has mostly run by now): the rewriting names the application it finds.
            const std::shared_ptr<PendingAskContext> pending = std::move(run->request.pendingStartRead);
            auto settling = PendingAskContext::settled(pending);
            const DictationCapturedAskContext found = co_await std::move(settling);
            if (found.appName) {
                // A renamed copy replaces the shared capture, so others holding the old one see no
                // change.
                auto named = std::make_shared<CapturedDictationPostProcessing>(*request.postProcessingCapture);
                named->context.appName = found.appName;
                run->request.postProcessingCapture = std::move(named);
            }
            // The wait above may have been long enough for a cancel to arrive; it is honoured
            // before the provider is asked.
            check(*run, Point::afterSelectionCapture);
        }
        // Lives until the try block is left, so the hint covers the provider's whole answer time.
        const auto hint = startProviderWaitHint(run);
        if (request.postProcessingCapture)
            processed = co_await m_deps.processCaptured(transcript, request.mode, run->targetLanguage(), run->duration,
                                                        *request.postProcessingCapture);
        else
            processed = co_await m_deps.process(transcript, request.mode, run->targetLanguage(), run->duration);
        const QString trimmed = UnicodeText::trimmedWhitespaceExceptTab(processed);
        // A blank answer counts as a failed rewrite. finalText still holds the transcript and is
        // left as it is.
        if (trimmed.isEmpty()) {
            issue = QStringLiteral("后处理结果为空，已保留原始转写");
            usedRawFallback = true;
            fallbackReason = QStringLiteral("回答为空");
        } else {
            finalText = trimmed;
        }
    } catch (const CancellationError &) {
        // Must stand before the general handlers: a cancelled rewrite has to end the run, while
        // theirs would deliver the raw text.
        error = std::current_exception();
    } catch (const TextPostProcessorError &e) {
        // The record and the capsule say why the raw text went out.
        issue = localized(QStringLiteral("后处理失败：{0}。已保留原始转写")).replace(QStringLiteral("{0}"), e.cause());
        usedRawFallback = true;
        fallbackReason = e.shortCauseKey();
    } catch (...) {
        // Nothing short is known about this error, so fallbackReason stays empty and the recovery
        // shows its wording without a cause in brackets.
        issue = QStringLiteral("后处理失败，已保留原始转写");
        usedRawFallback = true;
    }
    if (error)
        co_return co_await failureExit(run, error, DictationStage::skill, true);
    co_return co_await deliverFinal(run, finalText, issue, usedRawFallback, fallbackReason);
}

// ---- Ask Anything: answer or agent ----

QCoro::Task<DictationResult> DictationSession::askAnything(std::shared_ptr<Run> run, QString transcript)
{
    // Puts the question together once per recording, then sends it to the agent or asks for an
    // answer to show. The question consists of the cleaned transcript, the selected text and the
    // application name.
    const DictationRequest &request = run->request;
    const bool interactive = request.execution == DictationRequest::Execution::interactive;
    DictationRecoveryPlanner planner(m_deps);
    std::exception_ptr error;
    DictationStage stage = DictationStage::skill;
    AskAnythingRequest ask;
    try {
        const QUuid sourceEventID = request.artifact.sourceEventID;
        // A retry of the same recording finds the question of the first attempt here, with the
        // selection and application of that time, and skips the cleaning. finish() drops the entry
        // once a result carries no recovery.
        auto existing = m_askRequestContexts.constFind(sourceEventID);
        if (existing != m_askRequestContexts.constEnd()) {
            ask = *existing;
        } else {
            QString instruction = transcript;
            const bool capture = static_cast<bool>(request.postProcessingCapture);
            // Raw mode leaves the spoken words as they are. Otherwise the captured rewriting is
            // preferred to the general preprocessing port.
            if (!run->settings.rawASRMode && (capture || m_deps.preprocessAskAnything)) {
                try {
                    check(*run, Point::beforeAskPreprocessing);
                    const auto hint = startProviderWaitHint(run);
                    QString cleaned;
                    if (capture)
                        cleaned = co_await m_deps.processCaptured(transcript, DictationMode::dictate,
                                                                  run->targetLanguage(), run->duration,
                                                                  *request.postProcessingCapture);
                    else
                        cleaned = co_await m_deps.preprocessAskAnything(transcript, run->duration);
                    // A blank cleaning result is passed over and the raw transcript stays the
                    // instruction.
                    if (!UnicodeText::trimmedWhitespaceExceptTab(cleaned).isEmpty())
                        instruction = cleaned;
                } catch (const CancellationError &) {
                    // Passed on, as the next handler would log the cancel and carry on with the
                    // raw transcript.
                    throw;
                } catch (const std::exception &e) {
                    // The error may quote what was said; mask it as answer errors are.
                    AskAnythingRequest spoken;
                    // ask is not filled in yet, so the words to mask are gathered in a temporary
                    // request.
                    spoken.instruction = transcript;
                    if (request.askContext) {
                        spoken.selectedText = request.askContext->selectedText;
                        spoken.appName = request.askContext->appName;
                    }
                    sessionLog().warning(QStringLiteral("Ask Anything preprocessing failed; using raw transcript: ")
                                         + safeAskErrorMessage(QString::fromUtf8(e.what()), &spoken));
                }
            }
            check(*run, Point::afterAskPreprocessing);
            if (interactive && request.askContext && request.askContext->pending) {
                // The start's selection read waited for the keyboard focus (it has
                // mostly run by now): what the user had selected is known once it has.
                const std::shared_ptr<PendingAskContext> pending = std::move(run->request.askContext->pending);
                auto settling = PendingAskContext::settled(pending);
                const DictationCapturedAskContext found = co_await std::move(settling);
                // Fills the context in place; the moved-out pending pointer is empty now, so this
                // wait happens once.
                run->request.askContext->selectedText = found.selectedText;
                run->request.askContext->appName = found.appName;
                // The rewriting captured at the start had no application to name then.
                if (found.appName && request.postProcessingCapture && !request.postProcessingCapture->context.appName) {
                    // The cleaning above has already run without the name; the answer further down
                    // is asked for with this copy and does get it.
                    auto named = std::make_shared<CapturedDictationPostProcessing>(*request.postProcessingCapture);
                    named->context.appName = found.appName;
                    run->request.postProcessingCapture = std::move(named);
                }
                check(*run, Point::afterAskPreprocessing);
            }
            std::optional<QString> selected;
            std::optional<QString> app;
            if (interactive) {
                // A captured context wins even when it holds no selection: reading the live
                // selection now could pick up something the user chose after speaking. A request
                // that is not interactive gets neither selection nor application.
                if (request.askContext)
                    selected = request.askContext->selectedText;
                else if (m_deps.selectedText)
                    selected = co_await m_deps.selectedText();
            }
            check(*run, Point::afterSelectionCapture);
            if (interactive) {
                if (request.askContext)
                    app = request.askContext->appName;
                else if (m_deps.appName)
                    app = m_deps.appName();
            }
            ask = AskAnythingRequest{instruction, selected, app};
            // Stored only after the last check, so a cancelled preparation leaves no half-made
            // question for a retry.
            m_askRequestContexts.insert(sourceEventID, ask);
        }

        if (run->settings.agentModeEnabled && interactive) {
            // Errors from here on are reported under the agent stage instead of the skill stage.
            stage = DictationStage::agent;
            check(*run, Point::beforeAgentDispatch);
            std::weak_ptr<int> alive = m_lifetime;
            // Agent output may come from another thread and after the run has ended. Each piece is
            // taken to the main thread and tested there for a living session, the same active run
            // and no cancel.
            auto output = [this, alive, run](const QString &text) {
                runOnMain([this, alive, run, text] {
                    if (alive.expired() || !m_activeID || *m_activeID != run->operationID || run->cancelled())
                        return;
                    if (run->onEvent)
                        run->onEvent(DictationEvent::agentOutput(text));
                });
            };
            const DictationAgentDispatch dispatch = co_await m_deps.dispatchAgent(ask, output);
            // A refusal is a failure of the run, with the agent's own text as the message when it
            // gave one.
            if (!dispatch.accepted)
                throw StageError(DictationStage::agent, dispatch.text.value_or(QStringLiteral("Agent 未接受请求")), true);
            const QString finalText = DictationRunMachine::agentDispatchText(dispatch.text, transcript);
            // The request is with the agent and cannot be taken back here, so no cancellation
            // check follows. Record and events still pass through processed and delivering, as for
            // delivered text.
            m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Processed{finalText}});
            emit(*run, DictationEvent::processed(finalText));
            m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Delivery{}});
            emit(*run, DictationEvent::delivering());
            m_deps.updateRecordIfPresent(
                run->recordID,
                DictationCheckpoint{DictationCheckpoint::Delivered{DictationDeliveryOutcome::dispatchAccepted}});
            emit(*run, DictationEvent::delivered(DictationDeliveryOutcome::dispatchAccepted), true);
            DictationCompleted done;
            done.text = finalText;
            done.recordID = run->recordID;
            done.sourceEventID = request.artifact.sourceEventID;
            done.delivery = DictationDeliveryOutcome::dispatchAccepted;
            done.agentOutput = DictationRunMachine::hasAgentOutput(dispatch.text);
            // Asked for even though the agent accepted, because acceptance does not show that the
            // work was done. While a recovery exists, finish() also keeps the stored question for
            // a retry.
            done.recovery = planner.makeRecovery(run->archived ? &*run->archived : nullptr, run->recordID, request,
                                                 std::nullopt);
            co_return DictationResult::completed(done);
        }

        QString answer;
        try {
            const auto hint = startProviderWaitHint(run);
            if (request.postProcessingCapture)
                answer = co_await m_deps.processAskCaptured(ask, run->duration, *request.postProcessingCapture);
            else
                answer = co_await m_deps.processAskAnything(ask, run->duration);
        } catch (const CancellationError &) {
            throw;
        } catch (const TextPostProcessorError &e) {
            // The short cause goes to the recovery's wording in failureExit(). The full message is
            // masked, since a provider's error may quote the question.
            run->answerFailureCause = e.shortCauseKey();
            throw StageError(DictationStage::skill, safeAskErrorMessage(e.cause(), &ask), true);
        } catch (const std::exception &e) {
            throw StageError(DictationStage::skill, safeAskErrorMessage(QString::fromUtf8(e.what()), &ask), true);
        }
        answer = UnicodeText::trimmedWhitespaceExceptTab(answer);
        // A blank answer ends as no content, not as a failure, and the recording can be tried
        // again.
        if (answer.isEmpty())
            co_return DictationResult::noContent(
                DictationNoContentReason::trivialTranscript,
                planner.makeRecovery(run->archived ? &*run->archived : nullptr, run->recordID, request, std::nullopt));

        check(*run, Point::afterSkillProcessing);
        m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Processed{answer}});
        emit(*run, DictationEvent::processed(answer));
        check(*run, Point::afterProcessedCheckpoint);
        m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Delivery{}});
        emit(*run, DictationEvent::delivering());
        // Last point at which a cancel stops the answer; past it the run is completed and its
        // delivered event goes out regardless.
        check(*run, Point::afterAskDeliveringCheckpoint);
        // Without a user at the screen nothing is shown, so the answer counts as unconfirmed and
        // gets a recovery below.
        const auto outcome = interactive ? DictationDeliveryOutcome::presented : DictationDeliveryOutcome::unconfirmedDelivery;
        m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Delivered{outcome}});
        if (run->recordID && interactive && m_deps.finalizeDelivery)
            m_deps.finalizeDelivery(*run->recordID, answer, DictationDeliveryOutcome::presented);
        emit(*run, DictationEvent::delivered(outcome), true);
        cleanupRetryRecoveryIfAllowed(*run, outcome);
        discardStagedArchiveIfAllowed(*run, outcome);
        DictationCompleted done;
        done.text = answer;
        done.recordID = run->recordID;
        done.sourceEventID = request.artifact.sourceEventID;
        done.delivery = outcome;
        if (!interactive)
            done.recovery = planner.makeRecovery(run->archived ? &*run->archived : nullptr, run->recordID, request,
                                                 std::nullopt);
        co_return DictationResult::completed(done);
    } catch (...) {
        error = std::current_exception();
    }
    // stage tells whether the question was being prepared and answered or was already on its way
    // to the agent.
    co_return co_await failureExit(run, error, stage, true);
}

// ---- checkpoint, delivery, record ----

QCoro::Task<DictationResult> DictationSession::deliverFinal(std::shared_ptr<Run> run, QString finalText,
                                                            std::optional<QString> issue, bool usedRawFallback,
                                                            std::optional<QString> fallbackReason)
{
    // Delivery has three parts. In the try block the run can still be cancelled or fail; then the
    // disposition is settled and written to the record and the checkpoint; last the result is
    // built with or without a recovery. The text is stored before it is delivered, so there is
    // something to offer again at each point between.
    if (run->request.deliveryAdmission && run->request.deliveryAdmission->pendingCapture) {
        // The start's capture waited for the keyboard focus: its target, or its
        // record of the front window (a password field's among them), is needed now.
        auto settling = PendingDeliveryCapture::settled(run->request.deliveryAdmission);
        run->request.deliveryAdmission = co_await std::move(settling);
        run->request.deliveryTarget = run->request.deliveryAdmission->target;
    }
    const DictationRequest &request = run->request;
    const bool interactive = request.execution == DictationRequest::Execution::interactive;
    const bool continuous = request.deliveryPolicy == DictationRequest::DeliveryPolicy::continuousSafe;
    const QUuid sourceEventID = request.artifact.sourceEventID;
    // Relies on execute() having archived the recording; no road leads here without an archive.
    const ArchivedAudio &archived = *run->archived;
    // The deliveries check the run's own cancellation at their named points.
    const std::function<bool()> isCancelled = [cancellation = run->cancellation] { return cancellation->isCancelled(); };
    std::exception_ptr error;
    DictationStage stage = DictationStage::skill;
    // The starting values are the cautious ones. A branch that finds nowhere to deliver leaves
    // them alone, and the run ends as unconfirmed and in need of attention.
    DictationDeliveryOutcome outcome = DictationDeliveryOutcome::unconfirmedDelivery;
    RecoveryDisposition reported = RecoveryDisposition::attention;
    std::optional<DictationClipboardReceipt> receipt;
    std::optional<QString> deliveryNote;
    std::optional<TerminalDeliveryResult> terminalResult;
    // A text confirmed in its target is no longer offered for recovery: its record says
    // delivered on disk first (the one mark a later start believes), then the checkpoint
    // goes. Done at the confirmation itself, before anything else is said of it, so a
    // process killed right after never offers a landed text again.
    bool acknowledged = false;
    bool ackFailed = false;
    bool landedMarked = false;
    // Can be called during the delivery and again after it, so landedMarked lets it work once.
    // acknowledged turns true only when the checkpoint's removal did not throw; that decides
    // further down whether a recovery is kept.
    const auto markLanded = [&] {
        if (landedMarked)
            return;
        landedMarked = true;
        m_deps.updateRecordIfPresent(run->recordID,
                                     DictationCheckpoint{DictationCheckpoint::Delivered{DictationDeliveryOutcome::confirmedDelivery}});
        try {
            m_deps.ackUndeliveredText(archived.folderURL);
            acknowledged = true;
        } catch (const std::exception &e) {
            sessionLog().warning(QStringLiteral("undelivered checkpoint ack failed; keeping recovery: ")
                                 + QString::fromUtf8(e.what()));
            ackFailed = true;
        } catch (...) {
            ackFailed = true;
        }
    };
    // From the clipboard write to the delivery's end (this frame's, or its error's).
    std::optional<DeliveryUnderway> underway;
    try {
        if (request.mode != DictationMode::askAnything && continuous) {
            try {
                // Saved before the clipboard or any target is touched. If saving fails nothing is
                // delivered, as a text lost on the way could not be offered again.
                m_deps.saveUndeliveredText(archived.folderURL, sourceEventID, request.mode, finalText);
            } catch (const CancellationError &) {
                throw;
            } catch (...) {
                throw StageError(DictationStage::delivery, QStringLiteral("最终文本未能保存，未执行投递；录音仍可恢复"), true);
            }
        }
        check(*run, Point::afterSkillProcessing);
        m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Processed{finalText}});
        emit(*run, DictationEvent::processed(finalText));
        check(*run, Point::afterProcessedCheckpoint);
        m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Delivery{}});
        emit(*run, DictationEvent::delivering());
        // Splits the blame: an error before this line is a skill failure, one after it a delivery
        // failure. A StageError thrown above names its stage itself.
        stage = DictationStage::delivery;
        // The last check made here. During the delivery a cancel is seen through isCancelled,
        // where the delivery asks for it.
        check(*run, Point::afterDeliveringCheckpoint);

        if (interactive)
            underway.emplace([&] {
                // A raw fallback stays offered whatever its delivery did.
                if (continuous && !usedRawFallback)
                    markLanded();
            });
        // The clipboard comes first, as each road of a continuous delivery needs the receipt.
        // Blank text is not copied and leaves the receipt empty.
        if (continuous && interactive && !UnicodeText::trimmedWhitespaceExceptTab(finalText).isEmpty()) {
            receipt = m_deps.copyLatestText ? m_deps.copyLatestText(finalText) : std::nullopt;
            if (!receipt) {
                sessionLog().warning(QStringLiteral("[CLIPBOARD-DIAG] copy failed sourceEventID=") + upperUuid(sourceEventID));
                const QString key = QStringLiteral("剪贴板更新失败；原稿和录音已保留");
                throw StageError(DictationStage::delivery, m_deps.localize ? m_deps.localize(key) : key, true);
            }
            sessionLog().info(QStringLiteral("[CLIPBOARD-DIAG] copied sourceEventID=") + upperUuid(sourceEventID));
        }

        if (!interactive) {
            outcome = DictationDeliveryOutcome::unconfirmedDelivery;
            reported = RecoveryDisposition::attention;
        } else if (continuous) {
            // This round's paste is a new delivery: a watch for corrections that an
            // earlier one armed on the same field ends before it, as the ladder's do.
            if (m_deps.endLearningWatch)
                co_await m_deps.endLearningWatch();
            // The first road that fits is taken and the others are not tried after it: captured
            // target, then terminal, then the compatibility road. When none fits the text stays on
            // the clipboard.
            if (request.deliveryTarget && receipt) {
                if (m_deps.keepUndeliveredTarget && request.mode != DictationMode::askAnything) {
                    try {
                        // Written before the paste, so a process that ends during it leaves the
                        // target beside the saved text.
                        m_deps.keepUndeliveredTarget(archived.folderURL, sourceEventID, request.deliveryTarget, finalText);
                    } catch (const std::exception &e) {
                        // Only a later start's look at the field goes: the text is still kept.
                        sessionLog().warning(QStringLiteral("paste target not kept beside the text: ")
                                             + QString::fromUtf8(e.what()));
                    }
                }
                const DictationDeliveryReport r = co_await m_deps.deliverContinuous(finalText, request.deliveryTarget, *receipt, isCancelled);
                outcome = r.outcome;
                reported = r.disposition;
                deliveryNote = r.note;
                terminalResult = r.terminalResult;
            } else if (request.deliveryTarget) {
                // A failed copy has thrown above, so a missing receipt here means that the text
                // was blank.
                sessionLog().info(QStringLiteral("[DELIVERY-DIAG] terminal reason=emptyText stage=session sourceEventID=")
                                  + upperUuid(sourceEventID));
            } else if (request.deliveryAdmission && request.deliveryAdmission->terminalTarget && receipt
                       && m_deps.deliverTerminal) {
                const DictationDeliveryReport r =
                    m_deps.deliverTerminal(finalText, *request.deliveryAdmission, *receipt, isCancelled);
                outcome = r.outcome;
                reported = r.disposition;
                deliveryNote = r.note;
                terminalResult = r.terminalResult;
            } else if (request.deliveryAdmission && receipt && m_deps.admissionAllowsCompatibility
                       && m_deps.admissionAllowsCompatibility(*request.deliveryAdmission)) {
                const DictationDeliveryReport r = m_deps.deliverCompatibility(finalText, *request.deliveryAdmission, *receipt, isCancelled);
                outcome = r.outcome;
                reported = r.disposition;
                // The compatibility road cannot confirm by itself. Only an unconfirmed report with
                // the background disposition is followed by a look at the field, and a positive
                // look raises the outcome to confirmed.
                if (outcome == DictationDeliveryOutcome::unconfirmedDelivery && reported == RecoveryDisposition::background
                    && m_deps.confirmCompatibility && co_await m_deps.confirmCompatibility(finalText, *request.deliveryAdmission))
                    outcome = DictationDeliveryOutcome::confirmedDelivery;
            } else {
                // The outcome keeps its starting value, so the user is still offered the text.
                sessionLog().info(QStringLiteral("[DELIVERY-DIAG] terminal reason=targetMissing stage=session sourceEventID=")
                                  + upperUuid(sourceEventID));
            }
        } else if (m_deps.deliverWithContextReporting) {
            // Interactive runs without the continuous policy come here. The ports are tried from
            // the one that takes and reports most to the plain one; where a port gives no
            // disposition, it is derived from the outcome.
            const DictationDeliveryReport r =
                co_await m_deps.deliverWithContextReporting(finalText, request.execution, request.mode, sourceEventID);
            outcome = r.outcome;
            reported = r.disposition;
        } else if (m_deps.deliverWithContext) {
            outcome = co_await m_deps.deliverWithContext(finalText, request.execution, request.mode, sourceEventID);
            reported = derivedDisposition(outcome);
        } else if (m_deps.deliverReporting) {
            const DictationDeliveryReport r = co_await m_deps.deliverReporting(finalText, request.execution);
            outcome = r.outcome;
            reported = r.disposition;
        } else {
            outcome = co_await m_deps.deliver(finalText, request.execution);
            reported = derivedDisposition(outcome);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Ended before failureExit() or the record writes, which are no longer part of the delivery.
    underway.reset();
    if (error)
        co_return co_await failureExit(run, error, stage, true);

    // From here on the run completes whatever happens to its cancellation.
    RecoveryDisposition disposition = reported;
    // A raw fallback needs attention even when it was pasted and confirmed, as the wanted rewrite
    // is missing. Otherwise attention is eased to background when the text is at least on the
    // clipboard: an unconfirmed paste with a receipt becomes background, the same without a
    // receipt stays attention.
    if (usedRawFallback)
        disposition = RecoveryDisposition::attention;
    else if (reported == RecoveryDisposition::attention && receipt
             && (outcome == DictationDeliveryOutcome::unconfirmedDelivery
                 || outcome == DictationDeliveryOutcome::clipboardAvailable))
        disposition = RecoveryDisposition::background;

    // A confirmation that did not come through the delivery's own read-back (the
    // compatibility road's look at our field) is marked here, before anything else.
    if (continuous && outcome == DictationDeliveryOutcome::confirmedDelivery && disposition == RecoveryDisposition::background)
        markLanded();

    // Only these runs have a disposition stored from before that must now be brought up to date.
    // The record is written first and the checkpoint second.
    if (interactive && (continuous || isRetry(request))) {
        bool recordFailed = false;
        if (run->recordID) {
            try {
                co_await m_deps.updateRecordDisposition(*run->recordID, disposition);
            } catch (...) {
                recordFailed = true;
            }
            if (recordFailed) {
                try {
                    // A second try, now with attention, so that a record that could not be marked
                    // as settled is not left looking so. Its own failure is swallowed: the text is
                    // already delivered and the run must still complete.
                    co_await m_deps.updateRecordDisposition(*run->recordID, RecoveryDisposition::attention);
                } catch (...) {
                }
                disposition = RecoveryDisposition::attention;
                issue = QStringLiteral("恢复状态写入失败；文本与录音已保留");
            }
        }
        // An acknowledged checkpoint is gone, so there is nothing to update.
        if (!recordFailed && !acknowledged && disposition == RecoveryDisposition::background) {
            bool checkpointFailed = false;
            try {
                m_deps.updateUndeliveredDisposition(archived.folderURL, sourceEventID, RecoveryDisposition::background);
            } catch (...) {
                checkpointFailed = true;
            }
            if (checkpointFailed) {
                if (run->recordID) {
                    try {
                        // The record was already set to background. It is turned back so that it
                        // does not claim more than the checkpoint, which could not be written.
                        co_await m_deps.updateRecordDisposition(*run->recordID, RecoveryDisposition::attention);
                    } catch (...) {
                    }
                }
                disposition = RecoveryDisposition::attention;
                issue = QStringLiteral("恢复检查点写入失败；文本与录音已保留");
            }
        }
    }

    // One state wins: an issue first, then attention, which leaves the record at delivering, and
    // only then delivered. After an acknowledged checkpoint markLanded() has written the delivered
    // state already, so nothing is added.
    if (issue)
        m_deps.updateRecordIfPresent(run->recordID,
                                     DictationCheckpoint{DictationCheckpoint::DeliveredWithIssue{outcome, *issue}});
    else if (disposition == RecoveryDisposition::attention)
        m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Delivery{}});
    else if (!acknowledged)
        m_deps.updateRecordIfPresent(run->recordID, DictationCheckpoint{DictationCheckpoint::Delivered{outcome, terminalResult}});

    // Only for outcomes in which the text has reached the user in some form; an unconfirmed paste
    // is not finalised.
    if (run->recordID && m_deps.finalizeDelivery
        && (outcome == DictationDeliveryOutcome::confirmedDelivery || outcome == DictationDeliveryOutcome::clipboardAvailable
            || outcome == DictationDeliveryOutcome::presented))
        m_deps.finalizeDelivery(*run->recordID, finalText, outcome);

    // Sent despite a cancel, because the delivery can no longer be undone.
    emit(*run, DictationEvent::delivered(outcome), true);

    bool keepRecovery = false;
    if (continuous) {
        // A continuous run gives up its recovery only when all four hold: checkpoint acknowledged,
        // no failed acknowledgement, a confirmed outcome and the background disposition.
        keepRecovery = !acknowledged || ackFailed || outcome != DictationDeliveryOutcome::confirmedDelivery
            || disposition != RecoveryDisposition::background;
    } else if (disposition == RecoveryDisposition::background) {
        // Both helpers test the outcome again before they delete a file.
        cleanupRetryRecoveryIfAllowed(*run, outcome);
        discardStagedArchiveIfAllowed(*run, outcome);
    }

    DictationCompleted done;
    done.text = finalText;
    done.recordID = run->recordID;
    done.sourceEventID = sourceEventID;
    done.delivery = outcome;
    done.usedRawFallback = usedRawFallback;
    done.fallbackReason = usedRawFallback ? fallbackReason : std::nullopt;
    done.recoveryDisposition = disposition;
    // Lets the caller explain why the text was not placed: the capture at the start had met a
    // password field. A confirmed delivery needs no such explanation.
    done.secureField = outcome != DictationDeliveryOutcome::confirmedDelivery && request.deliveryAdmission
                       && request.deliveryAdmission->captureFailureReason == AXCaptureFailureReason::secure;
    // Each condition alone is enough. A confirmed continuous paste of a raw fallback, for
    // instance, still gets a recovery, through its attention disposition.
    if (outcome == DictationDeliveryOutcome::unconfirmedDelivery || outcome == DictationDeliveryOutcome::dispatchAccepted
        || keepRecovery || disposition == RecoveryDisposition::attention)
        done.recovery = DictationRecoveryPlanner(m_deps).makeRecovery(&archived, run->recordID, request, disposition);
    done.deliveryNote = outcome == DictationDeliveryOutcome::confirmedDelivery ? std::nullopt : deliveryNote;
    done.terminalResult = outcome == DictationDeliveryOutcome::confirmedDelivery ? std::nullopt : terminalResult;
    // The record keeps the same words the HUD shows (a terminal pasted into without a
    // read-back, or refused with its reason).
    if (done.recovery && done.deliveryNote && !usedRawFallback && !done.recovery->reason)
        done.recovery->reason = done.deliveryNote;
    if (done.recovery && usedRawFallback) {
        // Kept because the rewrite or translation failed, not the transcription.
        // Kept as lookup keys: the list shows them in the interface language of the moment.
        const bool translate = request.mode == DictationMode::translate;
        // The placeholder stays in the reason and its cause travels beside it. A translation that
        // came back empty gives 翻译失败（{0}） with the cause 回答为空; an error without a short cause
        // gives 翻译失败 alone.
        done.recovery->reason = fallbackReason ? (translate ? QStringLiteral("翻译失败（{0}）") : QStringLiteral("改写失败（{0}）"))
                                               : (translate ? QStringLiteral("翻译失败") : QStringLiteral("改写失败"));
        done.recovery->reasonCause = fallbackReason;
    }
    co_return DictationResult::completed(done);
}

// ---- failure exit, finish, clean-up ----

QCoro::Task<DictationResult> DictationSession::failureExit(std::shared_ptr<Run> run, std::exception_ptr error,
                                                           DictationStage stage, bool recognitionEntry)
{
    // False for errors raised before the engine's context was set for this run. The later stages
    // pass true, and clearing it a second time is accepted.
    if (recognitionEntry)
        co_await clearContext();
    const DictationRequest &request = run->request;
    // The run's cancelled flag goes in with the error, so both decide whether this ends as a
    // cancel or as a failure. What follows up to the recovery is done for failures only.
    const auto outcome = DictationRunMachine::mapError(error, stage, run->cancelled());
    const bool failed = outcome.kind == DictationRunMachine::ErrorOutcome::Kind::failure;

    if (isRetry(request) && failed && m_deps.updateUndeliveredDisposition) {
        // Without an archive the checkpoint is looked for in the folder of the source file.
        const QString folder = run->archived ? run->archived->folderURL
                                             : QFileInfo(request.artifact.url).absolutePath();
        try {
            m_deps.updateUndeliveredDisposition(folder, request.artifact.sourceEventID, RecoveryDisposition::attention);
        } catch (...) {
        }
    }
    // A failed run without a record gets one now, so that its archived audio can be found again.
    // This holds for retries and continuous dictation.
    if (!run->recordID && failed
        && (isRetry(request) || request.deliveryPolicy == DictationRequest::DeliveryPolicy::continuousSafe)
        && run->archived && m_deps.createRecord) {
        if (auto id = m_deps.createRecord(*run->archived, run->model)) {
            run->recordID = id;
            // finish() falls back on this ID when the result carries none, and so writes the
            // terminal state to the new record.
            m_activeRecordID = id;
            try {
                co_await m_deps.updateRecordDisposition(*id, RecoveryDisposition::attention);
            } catch (...) {
            }
        }
    }

    std::optional<DictationRecovery> recovery;
    const std::optional<RecoveryDisposition> disposition =
        failed ? std::optional(RecoveryDisposition::attention) : std::nullopt;
    if (run->refusedBeforeArchive) {
        // The refused source is used as it is, provided it verifies; nothing is copied.
        const QString source = canonicalPath(request.artifact.url);
        if (verifiedDurableURL(source))
            recovery = DictationRecovery{source, request.mode, request.artifact.sourceEventID,
                                         isRetry(request) ? request.origin.recordID : std::nullopt, disposition};
    } else {
        recovery = DictationRecoveryPlanner(m_deps).makeRecovery(run->archived ? &*run->archived : nullptr,
                                                                 run->recordID, request, disposition);
    }
    if (!failed) {
        // A kept recording of a run that did not fail says how it ended, not "failed".
        if (recovery && !recovery->reason)
            recovery->reason = m_cancelledForQuit ? QStringLiteral("处理中断：应用已退出") : QStringLiteral("处理已取消");
        co_return DictationResult::cancelled(recovery);
    }
    const StageError &e = *outcome.failure;
    // The stage alone does not tell an answer from a rewrite, so the mode is tested too. With a
    // known cause the reason keeps its {0} and the cause is stored beside it.
    if (recovery && e.stage() == DictationStage::skill && request.mode == DictationMode::askAnything) {
        // The question was transcribed; its answer failed. Kept as lookup keys, as a
        // failed rewrite's are.
        recovery->reason = run->answerFailureCause ? QStringLiteral("Ask Anything 失败（{0}）")
                                                   : QStringLiteral("Ask Anything 失败");
        recovery->reasonCause = run->answerFailureCause;
    } else if (recovery && e.stage() == DictationStage::model && e.message() != QStringLiteral("模型已切换，请重新录音")) {
        // Nothing was transcribed because no speech model is there to do it.
        recovery->reason = QStringLiteral("语音识别模型不可用");
    }
    // The wording depends on whether a recovery exists, so the message is built after it.
    co_return DictationResult::failed(e.stage(), DictationRunMachine::actionableMessage(e.message(), recovery.has_value()),
                                      e.retryable(), recovery);
}

// Closes the run in a fixed order: record, recovery event, terminal event, fields, onRunFinished.
// A call for any run but the active one does nothing.
void DictationSession::finish(const QUuid &operationID, const DictationResult &result, const EventCallback &onEvent)
{
    if (!m_activeID || *m_activeID != operationID)
        return;
    // Lets the closing writes and events happen once per run; start() opens the gate again.
    if (!m_terminalGate.hasTerminated) {
        m_terminalGate.hasTerminated = true;
        const std::optional<QUuid> recordID = result.recordIDValue() ? result.recordIDValue() : m_activeRecordID;
        const std::optional<DictationRecovery> recovery = result.recoveryValue();
        if (recordID && m_deps.updateRecord) {
            // A prepared dictation that was cancelled or had no content, but can be recovered, is
            // recorded as kept audio instead of an ended run.
            DictationCheckpoint checkpoint{DictationCheckpoint::Terminal{result}};
            if (m_activePreparedDictation && recovery && result.isCancelled())
                checkpoint = {DictationCheckpoint::LiveRetainedWithRecovery{QStringLiteral("实验听写已取消；录音和原稿可恢复")}};
            else if (m_activePreparedDictation && recovery && result.as<DictationResult::NoContent>())
                checkpoint = {DictationCheckpoint::LiveRetainedWithRecovery{QStringLiteral("已验证全零音频；归档已保留")}};
            m_deps.updateRecord(*recordID, checkpoint);
        }
        if (recovery && m_activeID == operationID && onEvent)
            onEvent(DictationEvent::recovery(*recovery));
        // While a recovery exists the question stays stored, so that a retry asks it with the same
        // selection and application.
        if (m_activeSourceEventID && !recovery)
            m_askRequestContexts.remove(*m_activeSourceEventID);
        if (m_activeID == operationID && onEvent)
            onEvent(DictationEvent::terminal(result));
    }
    // Freed only after the events: a start() made from the terminal callback is still turned away.
    // onRunFinished comes last, when the session can take the next run.
    m_active = false;
    m_activeOperationID.reset();
    m_activePath.reset();
    m_activeID.reset();
    m_activeSourceEventID.reset();
    m_activeRecordID.reset();
    m_activePreparedDictation.reset();
    m_activeCancellation.reset();
    if (m_deps.activeRunCancellation)
        *m_deps.activeRunCancellation = CancellationToken{};
    m_pendingCancellationAfterArchive = false;
    m_archiveBarrierPassed = false;
    if (onRunFinished)
        onRunFinished();
}

// After a successful interactive retry the recording it was started from is no longer needed.
// Unconfirmed and dispatched outcomes keep it, as the user may want another try.
void DictationSession::cleanupRetryRecoveryIfAllowed(const Run &run, DictationDeliveryOutcome delivery)
{
    const DictationRequest &request = run.request;
    if (!isRetry(request) || request.execution != DictationRequest::Execution::interactive)
        return;
    if (delivery != DictationDeliveryOutcome::confirmedDelivery && delivery != DictationDeliveryOutcome::clipboardAvailable
        && delivery != DictationDeliveryOutcome::presented)
        return;
    if (!run.archived)
        return;
    // When the archive is the very file the retry came from, removing it would destroy the only
    // copy.
    if (canonicalPath(run.archived->url) != canonicalPath(request.artifact.url) && m_deps.removeRecovery)
        m_deps.removeRecovery(request.artifact.url);
}

// Removes a temporary recording once its text is out and the user does not keep audio. Whatever
// was archived directly, or ended without a known arrival, is left in place.
void DictationSession::discardStagedArchiveIfAllowed(const Run &run, DictationDeliveryOutcome delivery)
{
    const DictationRequest &request = run.request;
    if (run.settings.preserveAudio || request.artifact.directArchive || !run.archived
        || delivery == DictationDeliveryOutcome::unconfirmedDelivery || delivery == DictationDeliveryOutcome::dispatchAccepted)
        return;
    // The closing slash limits the match to files inside the folder: /tmp/ fits /tmp/a.wav but not
    // /tmp2/a.wav.
    const QString temp = canonicalPath(QDir::tempPath()) + QLatin1Char('/');
    const QString source = canonicalPath(request.artifact.url);
    // Both must hold: the file lies in the temporary folder, and it is not the archive itself.
    if (source.startsWith(temp) && source != canonicalPath(run.archived->url))
        QFile::remove(request.artifact.url);
}

// Masks what the user said, selected or worked in, as an error text may quote it and is logged or
// shown. Without a request there is nothing to compare with and the message comes back unchanged.
QString DictationSession::safeAskErrorMessage(const QString &message, const AskAnythingRequest *request)
{
    if (!request)
        return message;
    QString out = message;
    const QString ctx = QStringLiteral("[context]");
    std::vector<QString> values{request->instruction};
    if (request->selectedText)
        values.push_back(*request->selectedText);
    if (request->appName)
        values.push_back(*request->appName);
    for (const QString &v : values) {
        const QString t = UnicodeText::trimmedWhitespaceExceptTab(v);
        // Replacing an empty string would put the mask between all characters of the message.
        if (t.isEmpty())
            continue;
        // The value is looked for as it stands, then trimmed, as a provider may quote either form:
        // for "open mail\n" the second pass still finds "open mail" inside a sentence.
        out.replace(v, ctx);
        out.replace(t, ctx);
    }
    // The markers and the lead-in that may surround quoted selected text are taken out too.
    out.replace(QStringLiteral("<selected_text>"), ctx);
    out.remove(QStringLiteral("</selected_text>"));
    out.replace(QStringLiteral("以下是用户选中的文本"), ctx);
    return out;
}

} // namespace brintovale
