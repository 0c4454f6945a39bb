/*
 * Runs one dictation from captured audio to a single text. Capture fills the feed, consume lets
 * the pipeline read it, and handle passes each spoken sentence to the scheduler for refinement.
 * Finished sentences, refinement outcomes and the end of the audio each ask for a sidecar write,
 * and saveLoop calls recheck when the writes have drained, so written state is what moves the run
 * on. recheck prepares the result once the audio is covered and the texts are written, then saves
 * again before it resolves the waiters; terminate is the other way out. Run state has no lock and
 * belongs to the main thread.
 */
#include "Services/TwoStageDictation/Run/TwoStageDictationCoordinator.h"

#include "Platform/Core/ExceptionText.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Capture/DictationCaptureSession.h"
#include "Services/DictationState/RecordingArtifact.h"

#include <QStringList>
#include <qcoro/qcorofuture.h>

namespace brintovale {

namespace {

TwoStageSidecar::Samples samplesOf(const SampleRange &r) { return {r.lower, r.upper}; }

QString choiceText(TwoStageProcessorChoice choice) { return rawValue(choice); }

} // namespace

// Static inside the function, so the whole process shares one owner. No lock guards it, so read
// and change it on the main thread.
std::optional<QUuid> &TwoStageDictationCoordinator::decoderOwner()
{
    static std::optional<QUuid> owner;
    return owner;
}

// The scheduler's callback is set here and not in the constructor, because a weak pointer to the
// run exists only once a shared_ptr owns it.
std::shared_ptr<TwoStageDictationCoordinator> TwoStageDictationCoordinator::create(
    QUuid sessionID, QString archiveURL, QUuid sourceEventID, TwoStageProcessorChoice choice, TwoStageLimits limits,
    std::shared_ptr<TwoStageStreamingDecoding> decoder, std::shared_ptr<TwoStageSentencePCMStore> bank,
    std::shared_ptr<SentenceRefining> refiner, std::shared_ptr<TwoStageSidecarPersisting> writer, Deadline deadline,
    std::function<void()> onConsumerExit, std::function<void(const QString &)> onPreview)
{
    std::shared_ptr<TwoStageDictationCoordinator> c(new TwoStageDictationCoordinator(
        sessionID, std::move(archiveURL), sourceEventID, choice, limits, std::move(decoder), std::move(bank),
        std::move(refiner), std::move(writer), std::move(deadline), std::move(onConsumerExit), std::move(onPreview)));
    std::weak_ptr<TwoStageDictationCoordinator> weak = c;
    // Weak, since the run owns the scheduler: a strong capture would be a cycle that keeps both
    // alive.
    c->m_scheduler->onChange = [weak](const SentenceRefinementRecord &record) {
        if (auto self = weak.lock())
            self->recordChanged(record);
    };
    return c;
}

// Members are initialised in the order the header declares them, and the moves rely on it: the
// processor identifier is read before refiner moves into the scheduler, and the pipeline copies
// bank before m_bank takes it.
TwoStageDictationCoordinator::TwoStageDictationCoordinator(
    QUuid sessionID_, QString archiveURL_, QUuid sourceEventID_, TwoStageProcessorChoice choice, TwoStageLimits limits,
    std::shared_ptr<TwoStageStreamingDecoding> decoder, std::shared_ptr<TwoStageSentencePCMStore> bank,
    std::shared_ptr<SentenceRefining> refiner, std::shared_ptr<TwoStageSidecarPersisting> writer, Deadline deadline,
    std::function<void()> onConsumerExit, std::function<void(const QString &)> onPreview)
    : sessionID(sessionID_), sourceEventID(sourceEventID_), archiveURL(std::move(archiveURL_)),
      sidecarURL(TwoStageSidecar::urlFor(archiveURL)), m_choice(choice),
      m_processorID(refiner->processorIdentifier()), m_inbox(std::make_shared<TwoStagePCMFeed>(limits)),
      m_pipeline(std::make_shared<TwoStageDecoderPipeline>(
          sessionID, archiveURL, SentenceProcessorID{SentenceProcessorID::Kind::localAudio, m_processorID},
          std::move(decoder), bank, limits)),
      m_bank(std::move(bank)),
      m_scheduler(std::make_shared<SentenceRefinementScheduler>(std::move(refiner), std::max(1, limits.queueBlocks))),
      m_writer(std::move(writer)), m_onPreview(std::move(onPreview)), m_deadline(std::move(deadline)),
      m_onConsumerExit(std::move(onConsumerExit))
{
    m_scheduler->beginSession(sessionID);
}

TwoStageCaptureSink TwoStageDictationCoordinator::captureSink() const
{
    // Captures only the feed: the capture thread never touches the coordinator.
    std::shared_ptr<TwoStagePCMFeed> feed = m_inbox;
    TwoStageCaptureSink sink;
    sink.pcm = [feed](qint64 start, const std::vector<float> &samples) {
        feed->yield(TwoStageCaptureEvent::pcm(start, samples));
    };
    sink.ended = [feed](qint64 total, const std::optional<QString> &failure) {
        feed->yield(TwoStageCaptureEvent::ended(total, failure));
    };
    return sink;
}

void TwoStageDictationCoordinator::start()
{
    assertMainThread();
    if (!m_active)
        return;
    auto &owner = decoderOwner();
    // A run refused here never took the lease, so the release that follows terminate leaves the
    // other session's entry alone.
    if (owner && *owner != sessionID) {
        terminate(TwoStageDictationError::model(decoderBusy), true);
        return;
    }
    // Taken before consume is called, because a QCoro task runs at once up to its first suspension
    // and may reach the decoder within that call.
    owner = sessionID;
    m_ownsDecoderLease = true;
    auto self = shared_from_this();
    if (m_deadline) {
        m_timeout = std::make_shared<CancellationSource>();
        watchDeadline(self, m_timeout);
    }
    m_consumerRunning = true;
    consume(self);
    requestSave();
}

QCoro::Task<> TwoStageDictationCoordinator::watchDeadline(std::shared_ptr<TwoStageDictationCoordinator> self,
                                                          std::shared_ptr<CancellationSource> cancelled)
{
    // A live run is held here, so that its deadline ends it even when nobody else holds
    // it (it still owns the decoder). Once it has ended, which cancels the deadline, it is
    // let go: the run holds its deadline, so holding it here kept every ended run alive
    // until the deadline came, and for ever when the deadline never does.
    auto held = std::make_shared<std::shared_ptr<TwoStageDictationCoordinator>>(std::move(self));
    const std::weak_ptr<TwoStageDictationCoordinator> weak = *held;
    // The callback refers to held weakly, so the token's stored callback does not itself keep the
    // run alive.
    cancelled->token().onCancel([hold = std::weak_ptr(held)] {
        if (const auto h = hold.lock())
            h->reset();
    });
    try {
        auto waiting = (*held)->m_deadline();
        co_await std::move(waiting);
    } catch (...) {
        co_return; // a deadline that fails is no deadline
    }
    const auto run = weak.lock();
    held->reset();
    // Comparing m_timeout with this watcher's own source means a deadline that was cancelled or
    // replaced cannot end the run.
    if (!run || cancelled->isCancelled() || run->m_timeout != cancelled)
        co_return;
    run->m_timeout.reset();
    run->terminate(TwoStageDictationError(TwoStageDictationError::Kind::deadlineExceeded), true);
}

// Drives the first pass to its end. The self parameter lives in the coroutine's frame, so the run
// cannot be destroyed while the pipeline is reading.
QCoro::Task<> TwoStageDictationCoordinator::consume(std::shared_ptr<TwoStageDictationCoordinator> self)
{
    std::optional<TwoStageDictationError> error;
    try {
        std::weak_ptr<TwoStageDictationCoordinator> weak = self;
        auto running = self->m_pipeline->run(self->m_inbox, [weak](const TwoStagePipelineUpdate &update) {
            if (auto c = weak.lock())
                c->handle(update);
        });
        co_await std::move(running);
    } catch (const TwoStageDictationError &e) {
        error = e;
    } catch (...) {
        // An exception of another type becomes a feed error carrying its text, so terminate and
        // the waiters deal with one error type.
        error = TwoStageDictationError::feed(exceptionText(std::current_exception()));
    }
    self->m_consumerRunning = false;
    if (error)
        self->terminate(*error, true);
    else
        self->recheck(); // a feed that stopped or failed decides here
    // Called after the outcome has been acted on, so the owner sees the state that terminate or
    // recheck left. It also fires when the pipeline failed.
    if (self->m_onConsumerExit)
        self->m_onConsumerExit();
}

void TwoStageDictationCoordinator::handle(const TwoStagePipelineUpdate &update)
{
    if (!m_active)
        return;
    if (const auto *d = update.as<TwoStagePipelineUpdate::Draft>()) {
        m_liveDrafts[d->event.sentenceSequence] = d->event;
        publishPreview();
    } else if (const auto *s = update.as<TwoStagePipelineUpdate::Sentence>()) {
        // The finished sentence takes over from its draft. Leaving the draft would show the words
        // twice in the preview and list them as pending in the sidecar.
        m_liveDrafts.erase(s->event.sentenceSequence);
        m_entries.push_back({s->event, s->task});
        std::shared_ptr<const std::vector<float>> samples;
        try {
            samples = m_bank->samples(s->task.id);
        } catch (const std::exception &) {
            // Without audio from the bank the task is still submitted, with no samples, so the
            // sentence goes through the scheduler instead of ending the run here.
            samples = std::make_shared<const std::vector<float>>();
        }
        // Submitted before requestSave, because the snapshot taken there looks the task up in the
        // scheduler and writes "rejected" when it finds no record.
        m_scheduler->submit(s->task, std::move(samples));
        requestSave();
        publishPreview();
    } else if (const auto *z = update.as<TwoStagePipelineUpdate::Silence>()) {
        m_liveDrafts.erase(z->event.sentenceSequence);
        // Silence has no task and is not refined, but recheck needs its sample range to find the
        // audio covered without a gap.
        m_entries.push_back({z->event, std::nullopt});
        requestSave();
        publishPreview();
    } else if (const auto *e = update.as<TwoStagePipelineUpdate::Ended>()) {
        m_ended = e->totalSamples;
        requestSave();
        // Returns early while the save just requested is still going; saveLoop calls recheck again
        // when it is done.
        recheck();
    }
}

// Acts on settled records only. While a sentence is queued or being refined its audio stays in the
// bank; afterwards the audio is released and the new state saved, and the recheck follows from
// saveLoop.
void TwoStageDictationCoordinator::recordChanged(const SentenceRefinementRecord &record)
{
    if (record.is<SentenceRefinementRecord::Queued>() || record.is<SentenceRefinementRecord::Refining>())
        return;
    m_bank->release(record.task.id);
    requestSave();
}

// ---- termination and resolution ----

void TwoStageDictationCoordinator::terminate(const TwoStageDictationError &error, bool save)
{
    assertMainThread();
    // The first ending wins: a later call, such as a deadline after a cancel, changes neither the
    // failure nor the phase.
    if (!m_active)
        return;
    // Ending the run lets the deadline's watcher go of it: not while in here.
    const auto keep = shared_from_this();
    // Cleared before anything else is called, so that handle, recheck or terminate entered again
    // from below returns at once.
    m_active = false;
    // Makes snapshots taken before this point stale, so a write that finishes later marks nothing
    // as durable.
    m_generation += 1;
    m_failure = error;
    m_phase = QStringLiteral("failed");
    m_prepared.reset();
    m_scheduler->cancelSession();
    // Wakes a reader waiting on the feed with no event, and makes the feed ignore blocks that
    // capture still sends.
    m_inbox->stop();
    if (m_timeout) {
        m_timeout->cancel();
        m_timeout.reset();
    }
    AppLog(QStringLiteral("TwoStage")).info(QStringLiteral("Two-stage run ended: ") + error.textualForm());
    // Not awaited: the waiters get their error without waiting for the decoder, which stays leased
    // until its cancel has returned or thrown.
    cleanUp(shared_from_this());
    resolve(std::nullopt, error);
    if (save)
        requestSave();
}

QCoro::Task<> TwoStageDictationCoordinator::cleanUp(std::shared_ptr<TwoStageDictationCoordinator> self)
{
    try {
        auto cancelled = self->m_pipeline->decoder()->cancel(self->m_pipeline->sessionID);
        co_await std::move(cancelled);
    } catch (...) {
        // An idle or mismatched decoder has nothing to cancel.
    }
    // Giving the lease back any earlier would let another run start on a decoder that is still
    // being cancelled.
    self->releaseDecoderLease();
}

// Clears the owner only if this run took the lease and its session is still the one named, so a
// repeated call cannot take the decoder from a later run. Within this class only cleanUp calls it;
// a run that ends with a result keeps the lease until its owner calls this or terminates the run.
void TwoStageDictationCoordinator::releaseDecoderLease()
{
    auto &owner = decoderOwner();
    if (m_ownsDecoderLease && owner && *owner == sessionID)
        owner.reset();
    m_ownsDecoderLease = false;
}

void TwoStageDictationCoordinator::resolve(const std::optional<TwoStagePreparedResult> &success,
                                           const std::optional<TwoStageDictationError> &error)
{
    const auto keep = shared_from_this(); // as in terminate
    if (m_timeout) {
        m_timeout->cancel();
        m_timeout.reset();
    }
    // Emptied before the promises are finished, so a caller that asks again from a continuation
    // adds to a fresh map and does not disturb this loop.
    auto waiters = std::exchange(m_waiters, {});
    for (auto &[id, waiter] : waiters) {
        // One of the two arguments must be set: error is read unchecked when success is empty.
        if (success)
            waiter->addResult(*success);
        else
            waiter->setException(std::make_exception_ptr(*error));
        waiter->finish();
    }
}

// Each caller gets its own promise, so several may wait for the same outcome. An ended run throws
// at once, and the other callers wait for resolve unless the result is already saved.
QCoro::Task<TwoStagePreparedResult> TwoStageDictationCoordinator::result()
{
    assertMainThread();
    if (!m_active) {
        if (m_failure)
            throw *m_failure;
        throw TwoStageDictationError::cancelled();
    }
    // m_prepared alone is not enough: it is set before its own save, and that write can still fail
    // and end the run.
    if (m_prepared && m_sidecarClosed && !m_saving)
        co_return *m_prepared; // already resolved: the saved result
    auto waiter = std::make_shared<QPromise<TwoStagePreparedResult>>();
    waiter->start();
    QFuture<TwoStagePreparedResult> future = waiter->future();
    m_waiters.emplace(QUuid::createUuid(), std::move(waiter));
    co_return co_await future;
}

// The hand-off holds the run weakly and does not keep it alive. Once the run has gone, preparing
// throws cancelled and cancelling does nothing.
std::shared_ptr<TwoStageDictationHandoff>
TwoStageDictationCoordinator::makeHandoff(std::shared_ptr<PreparedDictationDeliveryTarget> deliveryTarget)
{
    std::weak_ptr<TwoStageDictationCoordinator> weak = shared_from_this();
    auto prepare = [weak](const RecordingArtifact &) -> QCoro::Task<TwoStagePreparedResult> {
        auto self = weak.lock();
        if (!self)
            throw TwoStageDictationError::cancelled();
        // self stays in this coroutine's frame, so the run lives at least until the wait is over.
        co_return co_await self->result();
    };
    auto cancel = [weak] {
        if (auto self = weak.lock())
            self->terminate(TwoStageDictationError::cancelled(), true);
    };
    return std::make_shared<TwoStageDictationHandoff>(sessionID, sourceEventID, archiveURL, std::move(deliveryTarget),
                                                      std::move(prepare), std::move(cancel));
}

// ---- preview ----

void TwoStageDictationCoordinator::publishPreview()
{
    if (!m_active || m_inbox->watermarks().failure)
        return;
    QStringList parts;
    // Finished sentences come first, then live drafts by sequence. Refined text is shown only once
    // it is written: with "Hi there." durable for the first sentence and a draft "how are" for the
    // second, the preview reads "Hi there. how are". Silence adds an empty part, which is removed
    // below so that joining leaves no double space.
    for (const Entry &entry : m_entries) {
        if (!entry.task) {
            parts << QString();
            continue;
        }
        const auto record = m_scheduler->record(entry.task->id);
        const auto adoptable = record ? record->adoptableText() : std::nullopt;
        if (m_durableResults.count(entry.task->id) && adoptable)
            parts << *adoptable;
        else
            parts << entry.event.text;
    }
    for (const auto &[sequence, draft] : m_liveDrafts)
        parts << draft.text;
    parts.removeIf([](const QString &t) { return t.isEmpty(); });
    if (m_onPreview)
        m_onPreview(parts.join(QLatin1Char(' ')));
}

// ---- recheck ----

void TwoStageDictationCoordinator::recheck()
{
    // Each step below ends the run, moves it on, or returns to wait for a later call, so recheck
    // can be called repeatedly without keeping track of where the run stands.
    if (!m_active)
        return;
    const TwoStagePCMFeed::Watermarks marks = m_inbox->watermarks();
    if (marks.failure) {
        terminate(TwoStageDictationError::feed(*marks.failure), true);
        return;
    }
    // Memory may be ahead of the sidecar while a write is outstanding. saveLoop calls back here
    // after the last one.
    if (m_saving || m_desired)
        return;
    // With no write outstanding, the sidecar carrying the prepared phase has been written, so the
    // result can go out.
    if (m_prepared) {
        resolve(m_prepared, std::nullopt);
        return;
    }
    // The pipeline's total and the feed's must both be present and agree; until then sentences may
    // still be on their way.
    if (!m_ended || !marks.ended || *marks.ended != *m_ended)
        return;

    std::vector<SentenceRefinementRecord> records;
    for (const Entry &entry : m_entries) {
        if (!entry.task)
            continue;
        if (auto record = m_scheduler->record(entry.task->id))
            records.push_back(std::move(*record));
    }
    for (const auto &record : records) {
        if (record.is<SentenceRefinementRecord::Candidate>() || record.is<SentenceRefinementRecord::PreservedOriginal>())
            continue;
        if (record.is<SentenceRefinementRecord::Queued>() || record.is<SentenceRefinementRecord::Refining>())
            return;
        // What is left, such as a failed record, is neither in work nor settled with a text, so
        // waiting longer would not help.
        terminate(TwoStageDictationError::refinement(pendingOrFailedAudio), true);
        return;
    }
    // A text not yet confirmed by a write, or a revoked one, holds the result back without ending
    // the run.
    for (const auto &record : records) {
        if (!m_durableResults.count(record.task.id) || !record.adoptableText()
            || record.delivery == SentenceRefinementRecord::Delivery::revoked)
            return;
    }
    // The ranges must join end to end from 0 to the total. With 0 to 16000, 16000 to 24000 and a
    // total of 24000, cursor goes 0, 16000, 24000 and passes. A second range starting at 16100
    // leaves a gap and one at 15900 overlaps; both end the run.
    qint64 cursor = 0;
    for (const Entry &entry : m_entries) {
        if (entry.event.sampleRange.lower != cursor) {
            terminate(TwoStageDictationError(TwoStageDictationError::Kind::coverage), true);
            return;
        }
        cursor = entry.event.sampleRange.upper;
    }
    // Catches a missing tail. With no entries cursor is still 0, so only a total of 0 passes.
    if (cursor != *m_ended) {
        terminate(TwoStageDictationError(TwoStageDictationError::Kind::coverage), true);
        return;
    }

    m_phase = QStringLiteral("prepared");
    TwoStagePreparedResult result;
    QStringList drafts, finals;
    for (const auto &record : records) {
        // Left out when empty, as it would put a double space into the joined text.
        if (!record.task.draft.isEmpty())
            drafts << record.task.draft;
        finals << *record.adoptableText();
    }
    result.draftText = drafts.join(QLatin1Char(' '));
    result.finalText = finals.join(QLatin1Char(' '));
    result.sentences = records;
    result.sourceSampleCount = *m_ended;
    for (const Entry &entry : m_entries)
        if (!entry.task)
            result.verifiedZeroRanges.push_back(entry.event.sampleRange);
    result.sidecarURL = sidecarURL;
    m_prepared = std::move(result);
    // The waiters are not resolved yet: saveLoop writes the prepared phase, closes the sidecar and
    // calls recheck, which then takes the m_prepared branch.
    requestSave();
}

// ---- sidecar ----

TwoStageSidecar TwoStageDictationCoordinator::snapshot()
{
    // A snapshot uses up a revision even if a newer one replaces it before it is written, so
    // written revisions rise but may skip numbers.
    m_revision += 1;
    const TwoStagePCMFeed::Watermarks marks = m_inbox->watermarks();
    // Until the end is known, the audio received so far serves as the total.
    const qint64 source = marks.ended ? *marks.ended : marks.received;

    TwoStageSidecar s;
    s.schema = 1;
    s.sessionID = sessionID;
    s.sourceEventID = sourceEventID;
    s.archiveURL = archiveURL;
    s.revision = m_revision;
    s.generation = m_generation;
    s.phase = m_phase;
    s.processorChoice = choiceText(m_choice);
    s.automaticallyAdoptsNonemptyCandidates = true;
    s.sourceSampleCount = source;
    s.endedWatermark = marks.ended;
    int index = 0;
    for (const Entry &entry : m_entries) {
        TwoStageSidecar::Sentence sentence;
        // Position among all entries, silence included. processorSequence below is the task's own
        // number, which markDurableResults needs, with the attempt, to find the record again.
        sentence.sequence = index++;
        sentence.samples = samplesOf(entry.event.sampleRange);
        sentence.draft = entry.event.text;
        sentence.processorID = m_processorID;
        if (!entry.task) {
            sentence.state = QStringLiteral("verifiedZero");
            s.verifiedZeroRanges.push_back(sentence.samples);
            s.sentences.push_back(std::move(sentence));
            continue;
        }
        sentence.processorSequence = entry.task->id.sequence;
        sentence.attempt = entry.task->id.attemptID;
        const auto record = m_scheduler->record(entry.task->id);
        if (!record) {
            sentence.state = QStringLiteral("rejected");
            s.unresolvedRanges.push_back(sentence.samples);
        } else {
            sentence.state = record->stateName();
            if (const auto *c = record->as<SentenceRefinementRecord::Candidate>())
                sentence.candidate = c->text;
            if (const auto *f = record->as<SentenceRefinementRecord::Failed>())
                sentence.error = f->message;
            if (const auto *p = record->as<SentenceRefinementRecord::PreservedOriginal>())
                sentence.error = p->reason;
            // recheck waits on the same two conditions, so a sentence that holds the result back
            // is listed as unresolved.
            if (!record->adoptableText() || record->delivery == SentenceRefinementRecord::Delivery::revoked)
                s.unresolvedRanges.push_back(sentence.samples);
        }
        s.sentences.push_back(std::move(sentence));
    }
    // With 48000 samples received and the last entry ending at 32000, the range 32000 to 48000 is
    // listed as unresolved. Gaps between entries are left to recheck.
    const qint64 coveredEnd = m_entries.empty() ? 0 : m_entries.back().event.sampleRange.upper;
    if (coveredEnd < source)
        s.unresolvedRanges.push_back({coveredEnd, source});
    for (const auto &[sequence, draft] : m_liveDrafts)
        s.pendingDrafts.push_back({sequence, draft.revision, draft.text, samplesOf(draft.sampleRange)});
    // The run's own failure goes first; the feed's is used while it has not yet ended the run.
    if (m_failure)
        s.error = m_failure->textualForm();
    else if (marks.failure)
        s.error = *marks.failure;
    return s;
}

void TwoStageDictationCoordinator::requestSave()
{
    if (m_sidecarClosed)
        return;
    // Only the newest state waits. If revision 3 is being written and two more requests come in,
    // revision 5 replaces 4 and is written next.
    m_desired = snapshot();
    if (m_saving)
        return;
    // Set before the call, because saveLoop starts at once and may already have cleared it when it
    // returns.
    m_saving = true;
    saveLoop(shared_from_this());
}

QCoro::Task<> TwoStageDictationCoordinator::saveLoop(std::shared_ptr<TwoStageDictationCoordinator> self)
{
    while (self->m_desired) {
        TwoStageSidecar next = std::move(*self->m_desired);
        // Cleared before the wait, so that a request made during the write counts as new work for
        // the loop condition.
        self->m_desired.reset();
        std::optional<QString> failure;
        try {
            auto saved = self->m_writer->save(next);
            co_await std::move(saved);
        } catch (const TwoStageDictationError &e) {
            failure = e.textualForm();
        } catch (...) {
            failure = exceptionText(std::current_exception());
        }
        // A failed write ends the run without asking for another. If the run had already ended,
        // terminate does nothing and only the closing remains.
        if (failure) {
            self->m_desired.reset();
            self->m_saving = false;
            self->terminate(TwoStageDictationError::persistence(*failure), false);
            auto closing = self->closeSidecarIfTerminal();
            co_await std::move(closing);
            co_return;
        }
        // A write that completes after the run has ended or the feed has failed confirms no text.
        if (self->m_active && next.generation == self->m_generation && !self->m_inbox->watermarks().failure) {
            self->markDurableResults(next);
            self->publishPreview();
        }
    }
    // Cleared first, because recheck returns while it is set. The closing is awaited before this
    // recheck resolves the waiters.
    self->m_saving = false;
    auto closing = self->closeSidecarIfTerminal();
    co_await std::move(closing);
    self->recheck();
}

// Compares what was written with what the record says now, since the record may have changed
// during the write. A candidate written as "Hi" whose record now reads "Hi there" stays unmarked
// until a later write agrees.
void TwoStageDictationCoordinator::markDurableResults(const TwoStageSidecar &written)
{
    for (const auto &sentence : written.sentences) {
        const bool candidate = sentence.state == QStringLiteral("candidate");
        const bool preserved = sentence.state == QStringLiteral("preservedOriginal");
        if (!(candidate || preserved) || !sentence.processorSequence || !sentence.attempt)
            continue;
        // The attempt is part of the ID, so a written result of one attempt does not vouch for
        // another.
        const SentenceRefinementTask::ID id{sessionID, *sentence.processorSequence, *sentence.attempt};
        const auto record = m_scheduler->record(id);
        if (!record || record->delivery == SentenceRefinementRecord::Delivery::revoked || !record->adoptableText())
            continue;
        bool agrees = false;
        if (candidate) {
            const auto *c = record->as<SentenceRefinementRecord::Candidate>();
            const std::optional<QString> recordCandidate = c ? std::optional<QString>(c->text) : std::nullopt;
            agrees = sentence.candidate == recordCandidate;
        } else {
            const auto *p = record->as<SentenceRefinementRecord::PreservedOriginal>();
            agrees = p && sentence.error.value_or(QString()) == p->reason;
        }
        if (agrees)
            m_durableResults.insert(id);
    }
}

QCoro::Task<> TwoStageDictationCoordinator::closeSidecarIfTerminal()
{
    if (m_sidecarClosed)
        co_return;
    // An active run without a prepared result still needs the writer.
    if (m_active && !m_prepared)
        co_return;
    // Set before the wait: it keeps requestSave from starting a write during finish, and a second
    // call from finishing twice.
    m_sidecarClosed = true;
    auto self = shared_from_this();
    try {
        auto finishing = m_writer->finish();
        co_await std::move(finishing);
    } catch (...) {
        // The lease is given back by the writer either way.
    }
}

} // namespace brintovale
