// Post-meeting transcription control of the runtime: the opened archive's coordinator,
// its load under a fresh generation and commit authority, start, run, restore and
// invalidation, and the transcript publisher bound to one draft context.
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"

#include "Models/L10n.h"
#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <qcoro/qcorofuture.h>

namespace brintovale {

namespace {

using DraftContext = NoteTakerVaultIO::DraftContext;

// Starts from the POSIX operations and replaces only read and digest, so those two go through the
// evidence package, as the vault reader's own file reads do.
PostMeetingFiles vaultFiles()
{
    PostMeetingFiles files = PostMeetingFiles::posix();
    files.read = [](const QString &file, const QString &root, qint64 limit) {
        return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
    };
    // The callback argument is ignored, and only the first part of what digest() returns is passed
    // on.
    files.digest = [](const QString &file, const QString &root, const std::function<bool()> &) {
        return NoteTakerLegacyEvidencePackage::digest(file, root).first;
    };
    return files;
}

// Rethrows the stored exception to recover its type. Only one kind gives true; other runtime
// failures and foreign exceptions give false. The pointer must hold an exception, because
// rethrowing a null one is undefined.
bool isExistingMaterial(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const NoteTakerRuntimeFailure &f) {
        return f.kind() == NoteTakerRuntimeFailureKind::existingTranscriptionMaterial;
    } catch (...) {
    }
    return false;
}

} // namespace

// The old coordinator is disconnected before it is let go: a run may still hold it, and its late
// changes must not look like the new one's. Null is allowed and leaves the runtime without a
// coordinator; both signals go out either way.
void NoteTakerRuntime::setTranscription(std::shared_ptr<Coordinator> coordinator)
{
    if (m_transcription)
        m_transcription->disconnect(this);
    m_transcription = std::move(coordinator);
    if (m_transcription)
        connect(m_transcription.get(), &Coordinator::changed, this, &NoteTakerRuntime::transcriptionStateChanged);
    Q_EMIT transcriptionChanged();
    Q_EMIT transcriptionStateChanged();
}

// Clearing also drops the unsupported flag, even when no issue was set. Setting an issue leaves
// the flag alone, so a caller that needs it must set it first. An equal issue emits nothing.
void NoteTakerRuntime::setTranscriptionIssue(std::optional<QString> issue)
{
    if (!issue)
        m_transcriptionIssueUnsupported = false;
    if (m_transcriptionIssue == issue)
        return;
    m_transcriptionIssue = std::move(issue);
    Q_EMIT transcriptionIssueChanged();
    Q_EMIT messageChanged();
}

// A null task empties the slot; startTranscription() takes a filled slot to mean that a run is
// active.
void NoteTakerRuntime::setTranscriptionTask(std::shared_ptr<NoteTakerRuntimeTask> task)
{
    m_transcriptionTask = std::move(task);
    Q_EMIT transcriptionTaskChanged();
    Q_EMIT transcriptionStateChanged();
}

// Retires the current load and run. The generation changes before anything is cancelled, so code
// woken by the cancel already finds itself out of date. The task stays in its slot:
// restoreSelectedTranscription() waits for it there before loading again.
void NoteTakerRuntime::invalidateTranscription()
{
    m_transcriptionNeedsReload = true;
    m_transcriptionGeneration = QUuid::createUuid();
    m_transcriptionAuthority->revoke();
    if (m_transcription)
        m_transcription->cancel();
    if (m_transcriptionTask)
        m_transcriptionTask->cancel();
}

void NoteTakerRuntime::reportLoadFailure(const QUuid &generation, std::exception_ptr error)
{
    // A retired load has no visible effect.
    if (m_transcriptionGeneration != generation)
        return;
    setTranscription({});
    // Set before the issue, because setTranscriptionIssue() emits and transcriptionIssue() reads
    // this flag. Existing material keeps its plain message; other failures get the unsupported
    // prefix.
    m_transcriptionIssueUnsupported = !isExistingMaterial(error);
    setTranscriptionIssue(describeDraftLoadError(error));
}

// Only externalChange gets its own text here. Other vault failures leave the try block normally
// and, like foreign exceptions, end in describeError().
QString NoteTakerRuntime::describeDraftLoadError(std::exception_ptr error)
{
    // A transcript changed by hand is not undone by a reload: the edit stands, the
    // draft stays off.
    try {
        std::rethrow_exception(error);
    } catch (const NoteTakerVaultFailure &f) {
        if (f.kind() == NoteTakerVaultFailure::Kind::externalChange)
            return L10n::translated(QStringLiteral("转录稿已在应用外修改；修改已保留，ASR 草稿不会覆盖它。"));
    } catch (...) {
    }
    return describeError(error);
}

// The prefix is put together at each call, so it follows the playback source count of that moment.
// With 2 sources and an unsupported failure, the text is the "can still be played" prefix, a space
// and the stored issue.
std::optional<QString> NoteTakerRuntime::transcriptionIssue() const
{
    if (!m_transcriptionIssue || !m_transcriptionIssueUnsupported)
        return m_transcriptionIssue;
    // Playing on is offered only where there is saved audio to play.
    const QString prefix = m_playbackSourceCount > 0
                               ? L10n::render(QStringLiteral("此归档暂不支持 ASR 草稿；原文件保留，可继续播放。"), {})
                               : L10n::translated(QStringLiteral("此归档暂不支持 ASR 草稿；原文件保留。"));
    return prefix + u' ' + *m_transcriptionIssue;
}

// The closure holds a guarded pointer and a copy of the generation. It turns false for good once
// the runtime is destroyed or another generation is set, since new generations are fresh UUIDs.
std::function<bool(quint64)> NoteTakerRuntime::generationCheck(const QUuid &generation)
{
    // The number handed in is ignored: this runtime's currency is its own generation.
    QPointer<NoteTakerRuntime> self(this);
    return [self, generation](quint64) { return self && self->m_transcriptionGeneration == generation; };
}

// The publisher is tied to the transcript path, file identity and generation of one context, so
// each load needs a new one.
NoteTakerTranscriptPublisher NoteTakerRuntime::draftPublisher(const DraftContext &context,
                                                              std::shared_ptr<NoteTakerDocumentStore> store,
                                                              const QUuid &generation)
{
    return NoteTakerTranscriptPublisher(context.transcriptURL, context.identity, std::move(store),
                                        generationCheck(generation));
}

std::shared_ptr<NoteTakerSpeakerNamedPublisher>
NoteTakerRuntime::semanticPublisher(const DraftContext &context, std::shared_ptr<NoteTakerDocumentStore> store,
                                    const QUuid &generation)
{
    // The proof reads the names file and the artifact: on the reader, with this thread
    // waiting for it (the reader never waits for this thread).
    std::shared_ptr<NoteTakerVaultIO> io = m_io;
    // Copied out so that the proof does not refer to the caller's context, which may be gone when
    // the proof runs.
    const MeetingAudioFileIdentity identity = context.identity;
    auto verify = [io, identity](const QString &path, const NoteTakerSpeakerNames &state,
                                 const NoteTakerDocumentStore::Snapshot &snapshot,
                                 const NoteTakerPublicationReceipt &receipt) {
        auto proving = io->run<NoteTakerPublishedTranscript>([=](NoteTakerVaultIO &reader) {
            reader.report(NoteTakerIOOperation::semantic);
            return NoteTakerSpeakerNamedPublisher::verifiedPublication(path, state, snapshot, receipt, identity);
        });
        return proving.result();
    };
    return std::make_shared<NoteTakerSpeakerNamedPublisher>(context.transcriptURL, context.identity, std::move(store),
                                                            generationCheck(generation), verify);
}

// Builds the closures through which a coordinator reaches the vault and this runtime. They own
// copies and shared pointers, and hold the runtime itself only through a guarded pointer, because
// a run can outlast the load that made it. The manager provider must be set; loadTranscription()
// checks that first.
NoteTakerRuntime::Coordinator::Dependencies
NoteTakerRuntime::transcriptionDependencies(const QString &path, const DraftContext &context, const QUuid &generation,
                                            std::shared_ptr<NoteTakerCommitAuthority> authority,
                                            std::shared_ptr<NoteTakerTranscriptPublisher> publisher)
{
    QPointer<NoteTakerRuntime> self(this);
    std::shared_ptr<NoteTakerVaultIO> io = m_io;
    const QString preimage = context.preimage;

    // The audio is prepared only while the transcript is still the one the load saw.
    auto prepare = [io, path, preimage]() -> QCoro::Task<MeetingPreparedAudio> {
        // A coroutine lambda reads its captures from the closure object even after a suspension,
        // so the holder of these dependencies must keep them until the coroutine ends.
        auto reading = io->run<DraftContext>([path](NoteTakerVaultIO &reader) { return reader.draftContext(path); });
        const DraftContext fresh = co_await reading;
        if (fresh.preimage != preimage)
            throw Failure::unavailable();
        auto preparing = io->prepareDraft(path);
        const NoteTakerContinuousAudio::Result result = co_await preparing;
        co_return NoteTakerPlaybackInventory::prepared(result);
    };

    // Always over the load's preimage: a transcript changed since is refused.
    auto apply = [self, io, path, preimage, authority, publisher](QString artifactURL,
                                                                  Coordinator *owner) -> QCoro::Task<> {
        // The publisher renders synchronously; the render itself runs on the reader and
        // this thread waits for it (the reader never waits for this thread).
        std::function<NoteTakerRenderedDraft()> render = [io, path, artifactURL, preimage] {
            auto rendering = io->run<NoteTakerRenderedDraft>([path, artifactURL, preimage](NoteTakerVaultIO &reader) {
                return reader.renderDraft(path, artifactURL, preimage);
            });
            return rendering.result();
        };
        // Read when the draft is applied, not when the closures are built, so it belongs to the
        // run now in the slot and a cancel from invalidateTranscription() reaches the publication.
        // Without a runtime or a task it is a default token.
        const CancellationToken cancel =
            self && self->m_transcriptionTask ? self->m_transcriptionTask->token() : CancellationToken();
        auto publishing = publisher->publishDraft(owner, preimage, 0, authority, render, cancel);
        co_await publishing;
    };

    auto isCurrent = [self, generation] { return self && self->m_transcriptionGeneration == generation; };
    // Returns the digest taken at load time rather than reading again. A new read would accept an
    // edit made since then as the starting point.
    auto capturePreimage = [preimage]() -> std::optional<QString> { return preimage; };

    TranscriptionJobManager *manager = m_managerProvider();
    return Coordinator::Dependencies::manager(manager, prepare, apply, isCurrent, capturePreimage);
}

// Clears the old state, takes a new generation, reads the context, builds the coordinator and then
// proves a recorded speaker-named publication. The reload flag is cleared only at the two
// successful ends; a failed or retired load leaves it as it was, so a pending reload stays
// pending.
QCoro::Task<> NoteTakerRuntime::loadTranscription(QString path)
{
    setTranscription({});
    setTranscriptionIssue({});
    if (!m_managerProvider)
        co_return;
    // This retires an earlier load that is still waiting. If load A awaits its context while load
    // B starts, A resumes, finds B's generation and returns without touching B's coordinator or
    // issue.
    const QUuid generation = QUuid::createUuid();
    m_transcriptionGeneration = generation;
    // Replaced, not revoked: leases of the previous load were revoked by its invalidation.
    const auto authority = NoteTakerCommitAuthority::make();
    m_transcriptionAuthority = authority;

    auto io = m_io;
    DraftContext context;
    try {
        auto reading = io->run<DraftContext>([path](NoteTakerVaultIO &reader) { return reader.draftContext(path); });
        context = co_await reading;
    } catch (...) {
        reportLoadFailure(generation, std::current_exception());
        co_return;
    }
    // The generation may have changed during the read. Nothing suspends between this check and
    // setTranscription(), so no waiting coroutine slips in between.
    if (m_transcriptionGeneration != generation)
        co_return;

    // The draft publisher and the speaker-named publisher below share this one store.
    auto store = m_makeStore();
    m_draftStore = store;
    auto publisher = std::make_shared<NoteTakerTranscriptPublisher>(draftPublisher(context, store, generation));
    auto dependencies = transcriptionDependencies(path, context, generation, authority, publisher);
    std::shared_ptr<Coordinator> coordinator;
    try {
        // The record is written only while the folders above the meeting are the ones
        // the context captured.
        coordinator = std::make_shared<Coordinator>(context.folder, dependencies, vaultFiles(),
                                                    std::optional<MeetingAudioFileIdentity>(context.identity));
    } catch (...) {
        reportLoadFailure(generation, std::current_exception());
        co_return;
    }
    // Installed before the speaker-named proof below. If that proof fails, reportLoadFailure()
    // takes the coordinator out again.
    setTranscription(coordinator);

    const auto publication = coordinator->record().draftPublication;
    // Without a receipt nothing is left to prove: draftContext() has already compared a plain
    // draft with the digests in the record.
    if (!publication || !publication->semanticReceipt) {
        m_transcriptionNeedsReload = false;
        co_return;
    }
    // A speaker-named publication was recorded: the transcript must still be exactly it.
    try {
        if (!context.semanticState)
            throw Failure::unavailable();
        auto named = semanticPublisher(context, store, generation);
        auto reading = named->readVerified(path, *context.semanticState, *publication->semanticReceipt, 0);
        // Only the absence of an exception matters; the transcript that was read is dropped.
        const NoteTakerPublishedTranscript verified = co_await reading;
        Q_UNUSED(verified)
        if (m_transcriptionGeneration != generation)
            co_return;
        auto lease = authority->admit();
        lease->finish();
        coordinator->validateSemanticParents(context.transcriptURL);
    } catch (...) {
        reportLoadFailure(generation, std::current_exception());
        co_return;
    }
    m_transcriptionNeedsReload = false;
}

// Does nothing unless a reload is pending. It lets a running task end first, so that the
// coordinator is not replaced under it, and then loads the archive that was open at the start.
QCoro::Task<> NoteTakerRuntime::restoreSelectedTranscription()
{
    if (!m_transcriptionNeedsReload)
        co_return;
    if (!m_opened || m_opened->kind != Opened::Kind::archive)
        co_return; // the reload stays pending
    // Path and generation are copied because the selection can change during the wait; both are
    // compared again before loading.
    const QString path = m_opened->path;
    const QUuid generation = m_transcriptionGeneration;
    if (auto running = m_transcriptionTask) {
        co_await NoteTakerRuntimeTask::wait(running);
        // startTranscription() waits for the same task and may already have emptied the slot; the
        // test avoids a second round of signals.
        if (m_transcriptionTask)
            setTranscriptionTask({});
    }
    if (generation == m_transcriptionGeneration && m_opened && m_opened->kind == Opened::Kind::archive
        && m_opened->path == path)
        co_await loadTranscription(path);
}

// Completes a pending reload, reads the context again so that the authorization carries the
// present preimage and warnings, and then starts the run. A failure on the way becomes the issue
// and no run starts.
QCoro::Task<> NoteTakerRuntime::startSelectedTranscription(bool retry)
{
    co_await restoreSelectedTranscription();
    if (!m_opened || m_opened->kind != Opened::Kind::archive || !m_transcription)
        co_return;
    const QString path = m_opened->path;
    const QUuid generation = m_transcriptionGeneration;
    // Own reference, so the coordinator survives the wait even if the runtime replaces it.
    const std::shared_ptr<Coordinator> coordinator = m_transcription;
    try {
        auto io = m_io;
        auto reading = io->run<DraftContext>([path](NoteTakerVaultIO &reader) { return reader.draftContext(path); });
        const DraftContext context = co_await reading;
        if (generation != m_transcriptionGeneration)
            throw CancellationError();
        // A record that already holds a draft publication is not authorized again.
        if (!coordinator->record().draftPublication)
            coordinator->authorizeDraft(context.preimage, context.warnings);
    } catch (...) {
        setTranscriptionIssue(describeError(std::current_exception()));
        co_return;
    }
    co_await startTranscription(retry);
}

QCoro::Task<> NoteTakerRuntime::startTranscription(bool retry)
{
    if (!m_transcription || m_transcriptionTask)
        co_return; // a second start while a run is active does nothing
    const QUuid generation = m_transcriptionGeneration;
    auto task = std::make_shared<NoteTakerRuntimeTask>();
    // The slot is filled before the run begins: a second start must find it taken, and the apply
    // closure reads its cancellation token from there.
    setTranscriptionTask(task);
    // The run keeps its coordinator alive even when a later load replaces it.
    [](std::shared_ptr<Coordinator> coordinator, std::shared_ptr<NoteTakerRuntimeTask> slot, bool again) -> QCoro::Task<> {
        // Everything comes in as parameters, which are copied into the coroutine frame. Captures
        // would be gone with the temporary closure after the first suspension.
        auto running = coordinator->run(again, slot->token());
        co_await running;
        slot->finish();
    }(m_transcription, task, retry);
    co_await NoteTakerRuntimeTask::wait(task);
    // Empties the slot only if it still holds this run's task; a waiting restore may have emptied
    // it, and a newer run may have filled it.
    if (m_transcriptionTask == task)
        setTranscriptionTask({});
    if (generation != m_transcriptionGeneration || !m_opened || m_opened->kind != Opened::Kind::archive)
        co_return;
    // Whatever the outcome, the page shows the transcript as it now is.
    co_await refreshArchive(m_opened->path, generation);
}

// Replaces the shown text after a run. A failed read leaves the page as it is and reports nothing.
QCoro::Task<> NoteTakerRuntime::refreshArchive(QString path, QUuid generation)
{
    auto io = m_io;
    ArchivedText text;
    try {
        auto reading = io->run<ArchivedText>([path](NoteTakerVaultIO &reader) { return reader.readArchive(path); });
        text = co_await reading;
    } catch (...) {
        co_return;
    }
    // Checked after the read, so the text of one archive cannot replace another that was opened
    // meanwhile.
    if (generation != m_transcriptionGeneration || !m_opened || m_opened->kind != Opened::Kind::archive
        || m_opened->path != path)
        co_return;
    // Cuts off the front matter, which readArchive() leaves in; a text without a complete header
    // is shown whole.
    const auto body = [](const QString &t) { return t.mid(NoteTakerVaultIO::frontMatterLength(t)); };
    setOpened(Opened{Opened::Kind::archive, path, ArchivedText{path, body(text.notes), body(text.transcript)}});
}

} // namespace brintovale
