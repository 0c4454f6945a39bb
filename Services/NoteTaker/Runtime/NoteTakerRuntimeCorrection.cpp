// Speaker-named correction of the opened archive: after the ASR draft was applied, the
// draft is taken over by the speaker-named working transcript, saved together with the
// speaker-names record. The runtime decides when it may start, ties every step to the
// generation and commit authority current at the start, and refreshes the opened text.
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"

#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"

#include <qcoro/qcorofuture.h>

namespace brintovale {

namespace {

using DraftContext = NoteTakerVaultIO::DraftContext;
using Named = NoteTakerSpeakerNamedPublisher;
using Names = NoteTakerSpeakerNames;

} // namespace

std::shared_ptr<NoteTakerSpeakerNamedPublisher>
NoteTakerRuntime::semanticTakeoverPublisher(const DraftContext &context, std::shared_ptr<NoteTakerDocumentStore> store,
                                            const QUuid &generation)
{
    QPointer<NoteTakerRuntime> self(this);
    auto generationIsCurrent = [self, generation](quint64) {
        return self && self->m_transcriptionGeneration == generation;
    };
    const std::shared_ptr<NoteTakerVaultIO> io = m_io;
    const MeetingAudioFileIdentity identity = context.identity;
    // The read-back runs on the reader; this thread waits for it (the reader never
    // waits for this thread).
    Named::Verify verify = [io, identity](const QString &path, const Names &state,
                                          const NoteTakerDocumentStore::Snapshot &snapshot,
                                          const NoteTakerPublicationReceipt &receipt) {
        auto verifying = io->run<NoteTakerPublishedTranscript>([=](NoteTakerVaultIO &reader) {
            return reader.verifySemantic(path, state, snapshot, receipt, identity);
        });
        return verifying.result();
    };
    auto publisher = std::make_shared<Named>(context.transcriptURL, context.identity, std::move(store),
                                             generationIsCurrent, verify);
    publisher->setLoadState([io, identity](QString artifactURL, std::optional<QString> finalRecordURL)
                                -> QCoro::Task<Names> {
        auto loading = io->run<Names>([=](NoteTakerVaultIO &reader) {
            return reader.loadSemanticState(artifactURL, finalRecordURL, identity);
        });
        const Names loaded = co_await loading;
        co_return loaded;
    });
    return publisher;
}

QCoro::Task<> NoteTakerRuntime::prepareSelectedCorrection()
{
    co_await restoreSelectedTranscription();
    // Nothing to prepare, or a run or another correction holds the slot: no message.
    if (!m_opened || m_opened->kind != Opened::Kind::archive || !m_transcription || !m_draftStore
        || m_transcriptionTask || !m_transcription->record().applied)
        co_return;
    const QString path = m_opened->path;
    const QUuid generation = m_transcriptionGeneration;
    const std::shared_ptr<NoteTakerCommitAuthority> authority = m_transcriptionAuthority;
    const std::shared_ptr<NoteTakerDocumentStore> store = m_draftStore;
    const std::shared_ptr<Coordinator> coordinator = m_transcription;
    const std::shared_ptr<NoteTakerVaultIO> io = m_io;
    setTranscriptionIssue({});

    auto task = std::make_shared<NoteTakerRuntimeTask>();
    setTranscriptionTask(task);
    QPointer<NoteTakerRuntime> self(this);
    const CancellationToken token = task->token();
    auto current = [self, generation] { return self && self->m_transcriptionGeneration == generation; };

    std::function<QCoro::Task<>()> body = [=]() -> QCoro::Task<> {
        if (!current())
            throw CancellationError();
        auto reading = io->run<DraftContext>([path](NoteTakerVaultIO &reader) { return reader.draftContext(path); });
        const DraftContext context = co_await reading;
        if (!current())
            throw CancellationError();
        const auto publisher = self->semanticTakeoverPublisher(context, store, generation);
        // The record is copied on this thread just before the reader prepares from it.
        auto prepare = [coordinator, io, context, path]() -> QCoro::Task<Named::PreparedSemantic> {
            const Coordinator::Record record = coordinator->record();
            auto preparing = io->run<Named::PreparedSemantic>(
                [context, record, path](NoteTakerVaultIO &reader) { return reader.prepareSemantic(context, record, path); });
            const Named::PreparedSemantic prepared = co_await preparing;
            co_return prepared;
        };
        auto reload = [io, path]() -> QCoro::Task<std::optional<Names>> {
            auto rereading = io->run<DraftContext>([path](NoteTakerVaultIO &reader) { return reader.draftContext(path); });
            const DraftContext fresh = co_await rereading;
            co_return fresh.semanticState;
        };
        auto publishing = publisher->publishSemanticTakeover(path, coordinator.get(), 0, authority, prepare, reload, token);
        co_await publishing;
    };
    // The task keeps its coordinator alive even when a later load replaces it.
    [](std::shared_ptr<Coordinator> owner, std::shared_ptr<NoteTakerRuntimeTask> slot,
       std::function<QCoro::Task<>()> work) -> QCoro::Task<> {
        auto preparing = owner->prepareSemantic(work, slot->token());
        co_await preparing;
        slot->finish();
    }(coordinator, task, body);
    co_await NoteTakerRuntimeTask::wait(task);

    if (m_transcriptionTask)
        setTranscriptionTask({});
    if (generation != m_transcriptionGeneration)
        co_return;
    // A failure is shown from memory; the next restore rebuilds the state from disk.
    if (coordinator->record().error)
        m_transcriptionNeedsReload = true;
    co_await refreshArchive(path, generation);
}

} // namespace brintovale
